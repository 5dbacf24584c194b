#pragma once
// Slows down password guessing: after a run of wrong answers from one address, every
// further attempt from it, right or wrong, waits before it is checked, twice as long each
// time up to a bound; and one address has at most one attempt under way.
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/launcher/clock.hpp"

namespace tunnel {

struct guess_limits {
    std::size_t free_failures = 5;               // wrong answers within `window` before the slow-down
    std::chrono::milliseconds window{60'000};    // also: the slow-down ends this long after the last wrong answer
    std::chrono::milliseconds first_delay{1'000};
    std::chrono::milliseconds max_delay{30'000};
};

// The key under which attempts from `address` (an IP address as text) are counted: IPv4
// addresses as they are, IPv6 addresses by their /64 network, which one machine usually
// has to itself; an IPv4 address inside IPv6 as the IPv4 address.
std::string guess_source(std::string_view address);

class password_guesses {
public:
    explicit password_guesses(guess_limits limits = {});

    // An attempt from `source` is to start at `now`: how long it waits before the password
    // is checked, or nothing when an attempt from the same source is still under way (the
    // new one is then refused). Every attempt that got a wait must be ended by finish().
    std::optional<std::chrono::milliseconds> begin(const std::string& source, steady_time now);
    // The attempt that begin() let start has ended.
    void finish(const std::string& source);
    // A wrong answer was given to `source` at `now`.
    void wrong_answer(const std::string& source, steady_time now);

private:
    struct record {
        std::deque<steady_time> wrong;  // the last free_failures wrong answers
        std::size_t delayed = 0;        // attempts slowed down so far
        bool slowed = false;
        bool under_way = false;
    };
    // Forgets a run of wrong answers that ended a window ago.
    void expire(record& r, steady_time now) const;
    void forget_old(steady_time now);

    guess_limits limits_;
    std::mutex lock_;
    std::unordered_map<std::string, record> sources_;
    steady_time last_sweep_{};
};

}  // namespace tunnel
