#pragma once
// Browser sessions: ids this server process handed out in a cookie, and the ones that have
// passed the access gate. One lock guards both, held for one look-up or change only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/launcher/clock.hpp"

namespace tunnel {

// 16 bytes from the operating system's random source as 32 lower-case hex digits.
std::string random_session_id();

// The value of the cookie "session" in a Cookie header, if there is one.
std::optional<std::string> session_cookie(std::string_view cookie_header);

// The Set-Cookie value that hands `id` to the browser; `secure` when the server speaks HTTPS.
std::string session_set_cookie(std::string_view id, bool secure = false);

class session_registry {
public:
    // At most `limit` sessions outside the gate and `limit` inside are kept; beyond that
    // the oldest of the same kind is forgotten. A session that has not been seen for
    // `idle_limit` is forgotten too.
    explicit session_registry(std::size_t limit = 1'000'000,
                              std::chrono::milliseconds idle_limit = std::chrono::hours(12),
                              clock_function clock = steady_now);

    // A new session, already accepted when `accepted` is true.
    std::string issue(bool accepted = false);
    // The look-ups below count as a request of the session: they start its idle time anew.
    bool valid(std::string_view id);
    // Admits a valid session through the gate; false when the id was never issued.
    bool accept(std::string_view id);
    bool accepted(std::string_view id);

private:
    struct key {
        std::uint64_t high = 0;
        std::uint64_t low = 0;
        bool operator==(const key&) const = default;
    };
    struct key_hash {
        std::size_t operator()(const key& k) const noexcept {
            return std::hash<std::uint64_t>{}(k.high ^ (k.low * 0x9e3779b97f4a7c15ull));
        }
    };
    // Each id with the time it was last seen.
    using key_map = std::unordered_map<key, steady_time, key_hash>;
    // The ids of one kind with their order of arrival; the order may still name ids that
    // have moved on (accepted or idle ones), which are skipped when forgetting.
    struct generation {
        key_map ids;
        std::deque<key> order;
    };

    static std::optional<key> parse(std::string_view id);
    void add(generation& kind, const key& id, steady_time now);
    // True when `id` is in `kind` and was seen within the idle limit; it is seen now.
    // An idle one is forgotten.
    bool seen(generation& kind, const key& id, steady_time now);

    std::size_t limit_;
    std::chrono::milliseconds idle_limit_;
    clock_function clock_;
    std::mutex lock_;
    generation waiting_;   // issued, not through the gate
    generation accepted_;  // through the gate
};

}  // namespace tunnel
