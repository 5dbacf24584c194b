// The password slow-down: wrong answers counted per address, the waits and the one attempt at a time.
#include "app/launcher/guesses.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace tunnel {

namespace {

// Records are swept for expired runs once there are this many.
constexpr std::size_t sweep_size = 4096;

}  // namespace

// Text that does not parse as IPv6, plain IPv4 included, comes back unchanged. For other IPv6
// addresses the last 8 of the 16 bytes are zeroed, so all hosts of one network share a key.
std::string guess_source(std::string_view address) {
    const std::string text(address);
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;
    static constexpr std::array<unsigned char, 12> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mapped.begin(), mapped.end(), v6.s6_addr)) {
        char v4[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, v6.s6_addr + 12, v4, sizeof v4)) return v4;
    }
    std::memset(v6.s6_addr + 8, 0, 8);
    char network[INET6_ADDRSTRLEN];
    if (!inet_ntop(AF_INET6, &v6, network, sizeof network)) return text;
    return std::string(network) + "/64";
}

password_guesses::password_guesses(guess_limits limits, clock_function clock)
    : limits_(limits), clock_(std::move(clock)) {
    // With 0, wrong_answer would trim its list to nothing and then read the front of an empty
    // deque.
    if (limits_.free_failures < 1) limits_.free_failures = 1;
}

// Measured from the newest wrong answer, so each further one prolongs the run. Expiry also resets
// the doubling.
void password_guesses::expire(record& r, steady_time now) const {
    if (!r.wrong.empty() && now - r.wrong.back() >= limits_.window) {
        r.wrong.clear();
        r.delayed = 0;
        r.slowed = false;
    }
}

void password_guesses::forget_old(steady_time now) {
    // The sweep walks the whole map under the lock, hence at most once per window and only when
    // the map is large.
    if (sources_.size() < sweep_size || now - last_sweep_ < limits_.window) return;
    last_sweep_ = now;
    for (auto entry = sources_.begin(); entry != sources_.end();) {
        expire(entry->second, now);
        // A record with an attempt under way must stay, since finish looks there for the waiting
        // ones.
        if (entry->second.wrong.empty() && !entry->second.under_way) entry = sources_.erase(entry);
        else ++entry;
    }
}

std::chrono::milliseconds password_guesses::next_delay(record& r, steady_time now) {
    expire(r, now);
    // Kept for abandon, which must know whether this attempt raised the delayed count.
    r.under_way_delayed = r.slowed;
    if (!r.slowed) return std::chrono::milliseconds(0);
    // first_delay doubled once per attempt slowed down before, up to max_delay.
    std::chrono::milliseconds delay = limits_.first_delay;
    // With the default limits the waits are 1, 2, 4, 8 and 16 s, then 30 s, where 32 is cut to the
    // bound. Stopping at the bound also keeps the doubling from overflowing however large the
    // count grows.
    for (std::size_t i = 0; i < r.delayed && delay < limits_.max_delay; ++i) delay *= 2;
    ++r.delayed;
    return std::min(delay, limits_.max_delay);
}

std::uint64_t password_guesses::begin(const std::string& source, attempt_start start) {
    std::chrono::milliseconds delay;
    std::uint64_t ticket = 0;
    {
        const steady_time now = clock_();
        std::lock_guard guard(lock_);
        forget_old(now);
        record& r = sources_[source];
        if (r.under_way && r.waiting.size() >= limits_.queue_limit) return 0;
        // Incremented before use, so the first ticket is 1 and 0 stays free to mean refused.
        ticket = ++last_ticket_;
        if (r.under_way) {
            r.waiting.emplace_back(ticket, std::move(start));
            return ticket;
        }
        r.under_way = true;
        delay = next_delay(r, now);
    }
    // Called after the lock is released, because the callback may call back into this object and
    // the mutex is not recursive.
    start(delay);
    return ticket;
}

void password_guesses::abandon(const std::string& source) {
    {
        std::lock_guard guard(lock_);
        const auto found = sources_.find(source);
        // The count is taken back before finish, whose next_delay reads it for the next attempt
        // and overwrites under_way_delayed.
        if (found != sources_.end() && found->second.under_way_delayed && found->second.delayed > 0) {
            --found->second.delayed;
        }
    }
    finish(source);
}

bool password_guesses::withdraw(const std::string& source, std::uint64_t ticket) {
    attempt_start dropped;  // destroyed outside the lock
    std::lock_guard guard(lock_);
    const auto found = sources_.find(source);
    if (found == sources_.end()) return false;
    auto& waiting = found->second.waiting;
    const auto at = std::find_if(waiting.begin(), waiting.end(), [&](const auto& w) { return w.first == ticket; });
    if (at == waiting.end()) return false;
    dropped = std::move(at->second);
    waiting.erase(at);
    return true;
}

void password_guesses::finish(const std::string& source) {
    attempt_start next;
    std::chrono::milliseconds delay{0};
    {
        const steady_time now = clock_();
        std::lock_guard guard(lock_);
        const auto found = sources_.find(source);
        if (found == sources_.end()) return;
        record& r = found->second;
        if (r.waiting.empty()) {
            r.under_way = false;
            expire(r, now);
            // A record with recent wrong answers stays, so that the run goes on counting; one
            // without them has nothing left to remember.
            if (r.wrong.empty()) sources_.erase(found);
            return;
        }
        // under_way stays true through the hand-over, so an attempt that begins meanwhile joins
        // the queue instead of overtaking.
        next = std::move(r.waiting.front().second);
        r.waiting.pop_front();
        delay = next_delay(r, now);
    }
    next(delay);
}

void password_guesses::wrong_answer(const std::string& source) {
    const steady_time now = clock_();
    std::lock_guard guard(lock_);
    record& r = sources_[source];
    expire(r, now);
    r.wrong.push_back(now);
    while (r.wrong.size() > limits_.free_failures) r.wrong.pop_front();
    // The front is now the oldest of the last free_failures answers. With the defaults, the fifth
    // wrong answer starts the slow-down if the first of those five came at most 60 s before. Once
    // set, the flag holds until the run expires.
    if (r.wrong.size() == limits_.free_failures && now - r.wrong.front() <= limits_.window) r.slowed = true;
}

void password_guesses::drop_waiting() {
    // Declared before the guard, so the callbacks and whatever they own are destroyed after the
    // lock is released.
    std::deque<attempt_start> dropped;
    std::lock_guard guard(lock_);
    for (auto& [source, r] : sources_) {
        for (auto& [ticket, start] : r.waiting) dropped.push_back(std::move(start));
        r.waiting.clear();
    }
}

std::size_t password_guesses::attempts(const std::string& source) {
    std::lock_guard guard(lock_);
    const auto found = sources_.find(source);
    if (found == sources_.end()) return 0;
    return (found->second.under_way ? 1 : 0) + found->second.waiting.size();
}

}  // namespace tunnel
