#pragma once
// The turns at the workspace lock for the requests that need it: they wait here in order of
// arrival, holding no thread, and go one at a time; a session has a few waiting at most.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tunnel {

class workspace_queue;

// A request's turn at the workspace: while it lasts no other request has one. Ends when it
// is destroyed (or end() is called), and the next waiting request gets the turn.
class workspace_turn {
public:
    workspace_turn() = default;
    explicit workspace_turn(workspace_queue& queue) : queue_(&queue) {}
    workspace_turn(workspace_turn&& other) noexcept : queue_(std::exchange(other.queue_, nullptr)) {}
    workspace_turn& operator=(workspace_turn&& other) noexcept {
        if (this != &other) {
            end();
            queue_ = std::exchange(other.queue_, nullptr);
        }
        return *this;
    }
    ~workspace_turn() { end(); }

    void end();
    bool held() const { return queue_ != nullptr; }

private:
    workspace_queue* queue_ = nullptr;
};

// Called when a request's turn comes, with the turn it then holds.
using turn_start = std::function<void(workspace_turn)>;

class workspace_queue {
public:
    // At most `per_session` requests of one session wait behind the turn under way.
    explicit workspace_queue(std::size_t per_session = 4) : per_session_(per_session) {}

    // A request of `session` asks for a turn: `start` is called at once (on this thread)
    // when no turn is under way, otherwise on the thread that ends the turn before it.
    // Gives the request's ticket, or 0, and `start` is never called, when `per_session`
    // requests of the session already wait.
    std::uint64_t join(std::string_view session, turn_start start);
    // Takes a waiting request out of the queue (its client has gone): true when it was
    // still waiting, and then its `start` is never called; false when its turn has come.
    bool withdraw(std::uint64_t ticket);
    // Forgets the requests that wait (when the server stops).
    void drop_waiting();

    // Whether a turn is under way.
    bool under_way() const;
    std::size_t waiting() const;
    std::size_t waiting(std::string_view session) const;

private:
    friend class workspace_turn;
    void finish();

    struct waiter {
        std::uint64_t ticket = 0;
        std::string session;
        turn_start start;
    };

    const std::size_t per_session_;
    mutable std::mutex lock_;
    bool under_way_ = false;
    std::deque<waiter> waiting_;
    std::unordered_map<std::string, std::size_t> per_session_count_;
    std::uint64_t last_ticket_ = 0;
};

}  // namespace tunnel
