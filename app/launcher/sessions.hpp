#pragma once
// Browser sessions: ids this server process handed out in a cookie, and the ones that have
// passed the access gate. One lock guards both, held for one look-up or change only.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace tunnel {

// 16 bytes from the operating system's random source as 32 lower-case hex digits.
std::string random_session_id();

// The value of the cookie "session" in a Cookie header, if there is one.
std::optional<std::string> session_cookie(std::string_view cookie_header);

// The Set-Cookie value that hands `id` to the browser.
std::string session_set_cookie(std::string_view id);

class session_registry {
public:
    // At most `limit` sessions outside the gate and `limit` inside are kept; beyond that
    // the oldest of the same kind is forgotten.
    explicit session_registry(std::size_t limit = 1'000'000);

    // A new session, already accepted when `accepted` is true.
    std::string issue(bool accepted = false);
    bool valid(std::string_view id) const;
    // Admits a valid session through the gate; false when the id was never issued.
    bool accept(std::string_view id);
    bool accepted(std::string_view id) const;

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
    using key_set = std::unordered_set<key, key_hash>;
    // The ids of one kind with their order of arrival; the order may still name ids that
    // have moved on (accepted ones), which are skipped when forgetting.
    struct generation {
        key_set ids;
        std::deque<key> order;
    };

    static std::optional<key> parse(std::string_view id);
    void add(generation& kind, const key& id);

    std::size_t limit_;
    mutable std::mutex lock_;
    generation waiting_;   // issued, not through the gate
    generation accepted_;  // through the gate
};

}  // namespace tunnel
