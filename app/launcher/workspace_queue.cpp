// The queue of turns at the workspace: join, withdraw, and the hand-over when a turn ends.
#include "app/launcher/workspace_queue.hpp"

#include <algorithm>
#include <vector>

namespace tunnel {

// Passes one turn along a line of requests. join() starts a request at once or queues it, and when
// its workspace_turn ends, finish() takes the next waiter and calls its start with a new turn.
// lock_ guards the shared state but is released before a start is called, since that start may end
// its turn and come back into finish().
void workspace_turn::end() {
    if (queue_) std::exchange(queue_, nullptr)->finish();
}

std::uint64_t workspace_queue::join(std::string_view session, turn_start start) {
    std::uint64_t ticket = 0;
    {
        std::scoped_lock hold(lock_);
        ticket = ++last_ticket_;
        if (under_way_) {
            const auto found = per_session_count_.find(std::string(session));
            // The count covers waiting requests, not the turn under way: with a limit of 4, a
            // session holding the turn can have 4 more behind it. Tickets begin at 1, which leaves
            // 0 free for a refusal.
            if (found != per_session_count_.end() && found->second >= per_session_) return 0;
            ++per_session_count_[std::string(session)];
            waiting_.push_back({ticket, std::string(session), std::move(start)});
            return ticket;
        }
        under_way_ = true;
    }
    start(workspace_turn(*this));
    return ticket;
}

bool workspace_queue::withdraw(std::uint64_t ticket) {
    turn_start dropped;  // destroyed outside the lock: it may hold the last reference to its request
    std::scoped_lock hold(lock_);
    const auto found = std::find_if(waiting_.begin(), waiting_.end(), [&](const waiter& w) { return w.ticket == ticket; });
    if (found == waiting_.end()) return false;
    const auto count = per_session_count_.find(found->session);
    // An entry goes when its count reaches 0, so the map holds just the sessions that wait.
    if (--count->second == 0) per_session_count_.erase(count);
    dropped = std::move(found->start);
    waiting_.erase(found);
    return true;
}

void workspace_queue::finish() {
    turn_start next;
    {
        std::scoped_lock hold(lock_);
        if (waiting_.empty()) {
            under_way_ = false;
            return;
        }
        // under_way_ stays true through the hand-over, so a request joining before `next` runs
        // queues up instead of starting beside it.
        waiter& first = waiting_.front();
        const auto count = per_session_count_.find(first.session);
        if (--count->second == 0) per_session_count_.erase(count);
        next = std::move(first.start);
        waiting_.pop_front();
    }
    next(workspace_turn(*this));
}

void workspace_queue::drop_waiting() {
    // Declared before the lock, so the starts are destroyed after it is released. The turn under
    // way is left alone.
    std::deque<waiter> dropped;
    std::scoped_lock hold(lock_);
    dropped.swap(waiting_);
    per_session_count_.clear();
}

bool workspace_queue::under_way() const {
    std::scoped_lock hold(lock_);
    return under_way_;
}

std::size_t workspace_queue::waiting() const {
    std::scoped_lock hold(lock_);
    return waiting_.size();
}

std::size_t workspace_queue::waiting(std::string_view session) const {
    std::scoped_lock hold(lock_);
    const auto found = per_session_count_.find(std::string(session));
    return found == per_session_count_.end() ? 0 : found->second;
}

}  // namespace tunnel
