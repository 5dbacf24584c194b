#pragma once
// Slows down password guessing: after a run of wrong answers from one address, every
// further attempt from it, right or wrong, waits before it is checked, twice as long each
// time up to a bound; and one address has at most one attempt under way, the others wait
// their turn.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "app/launcher/clock.hpp"

namespace tunnel {

struct guess_limits {
    std::size_t free_failures = 5;               // wrong answers within `window` before the slow-down
    std::chrono::milliseconds window{60'000};    // also: the slow-down ends this long after the last wrong answer
    std::chrono::milliseconds first_delay{1'000};
    std::chrono::milliseconds max_delay{30'000};
    std::size_t queue_limit = 16;  // attempts from one address waiting behind the one under way
};

// The key under which attempts (and connections) from `address` (an IP address as text)
// are counted: IPv4 addresses as they are, IPv6 addresses by their /64 network, which one
// machine usually has to itself; an IPv4 address inside IPv6 as the IPv4 address.
std::string guess_source(std::string_view address);

// Called when an attempt may go ahead, with how long it is to wait before the password is
// checked.
using attempt_start = std::function<void(std::chrono::milliseconds delay)>;

class password_guesses {
public:
    explicit password_guesses(guess_limits limits = {}, clock_function clock = steady_now);

    // An attempt from `source`: `start` is called when it may go ahead, at once (on this
    // thread) when no attempt from `source` is under way, otherwise (on the thread that
    // calls finish() or abandon()) when those before it have finished. Gives the attempt's
    // ticket, or 0, and `start` is never called, when queue_limit attempts from `source`
    // already wait. Every attempt that started must be ended by finish() or abandon().
    std::uint64_t begin(const std::string& source, attempt_start start);
    // The attempt under way from `source` has ended; the next waiting one starts.
    void finish(const std::string& source);
    // The attempt under way from `source` ends without its password checked (its client
    // has gone): its wait is not counted as a slowed attempt, and the next one starts.
    void abandon(const std::string& source);
    // Takes a waiting attempt out of the queue (its client has gone): true when it was
    // still waiting, and then its `start` is never called; false when it has started.
    bool withdraw(const std::string& source, std::uint64_t ticket);
    // A wrong answer was given to `source`.
    void wrong_answer(const std::string& source);
    // Forgets the attempts that wait (when the server stops).
    void drop_waiting();
    // The attempts from `source` under way or waiting.
    std::size_t attempts(const std::string& source);

private:
    struct record {
        std::deque<steady_time> wrong;  // the last free_failures wrong answers
        std::size_t delayed = 0;        // attempts slowed down so far
        bool slowed = false;
        bool under_way = false;
        bool under_way_delayed = false;  // the attempt under way was slowed down
        std::deque<std::pair<std::uint64_t, attempt_start>> waiting;
    };
    // Forgets a run of wrong answers that ended a window ago.
    void expire(record& r, steady_time now) const;
    void forget_old(steady_time now);
    // The wait of an attempt that starts now.
    std::chrono::milliseconds next_delay(record& r, steady_time now);

    guess_limits limits_;
    clock_function clock_;
    std::mutex lock_;
    std::unordered_map<std::string, record> sources_;
    steady_time last_sweep_{};
    std::uint64_t last_ticket_ = 0;
};

}  // namespace tunnel
