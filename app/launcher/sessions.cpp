// The session registry: ids issued, accepted at the gate and ended after idling, under one lock.
#include "app/launcher/sessions.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <fstream>

#include "mathmodel/error.hpp"

namespace tunnel {

namespace {

// Hands out random session ids, finds them again in a Cookie header and tracks which ones have
// passed the access gate. issue() puts an id in waiting_, or straight in accepted_, and accept()
// moves it from the first to the second. The look-ups turn the text into a two-number key, read
// the clock, take lock_ and go through seen(), which renews or drops the entry. add() and seen()
// take no lock themselves, so their callers must hold lock_.
constexpr std::string_view cookie_name = "session";
constexpr std::size_t id_bytes = 16;

std::array<unsigned char, id_bytes> random_bytes() {
    std::array<unsigned char, id_bytes> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // getrandom may give fewer bytes than asked, so the loop carries on from `filled`. EINTR
        // means a signal came first, and the same stretch is asked for again.
        const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    // After a failure the file read starts at the first byte again and replaces what getrandom had
    // filled. A short read throws, so a partly filled buffer does not become an id.
    if (filled == bytes.size()) return bytes;
    std::ifstream urandom("/dev/urandom", std::ios::binary);
    if (!urandom.read(reinterpret_cast<char*>(bytes.data()), bytes.size())) {
        throw error("no random source for session ids (getrandom and /dev/urandom both failed)");
    }
    return bytes;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::string random_session_id() {
    static constexpr char digits[] = "0123456789abcdef";
    std::string id;
    id.reserve(2 * id_bytes);
    for (unsigned char byte : random_bytes()) {
        id += digits[byte >> 4];
        id += digits[byte & 0x0f];
    }
    return id;
}

std::optional<std::string> session_cookie(std::string_view header) {
    while (!header.empty()) {
        const auto end = header.find(';');
        const std::string_view pair = trimmed(header.substr(0, end));
        // The header moves past this pair before the tests below, so `continue` cannot meet the
        // same text twice. In "a=1; session=x=y" the second round splits at its first '=' and
        // gives "x=y".
        header = end == std::string_view::npos ? std::string_view{} : header.substr(end + 1);
        const auto equals = pair.find('=');
        if (equals == std::string_view::npos) continue;
        if (trimmed(pair.substr(0, equals)) == cookie_name) return std::string(trimmed(pair.substr(equals + 1)));
    }
    return std::nullopt;
}

std::string session_set_cookie(std::string_view id, bool secure) {
    std::string cookie = std::string(cookie_name) + "=" + std::string(id) + "; Path=/; HttpOnly; SameSite=Strict";
    if (secure) cookie += "; Secure";
    return cookie;
}

session_registry::session_registry(std::size_t limit, std::chrono::milliseconds idle_limit, clock_function clock)
    : limit_(limit < 1 ? 1 : limit), idle_limit_(idle_limit), clock_(std::move(clock)) {}

std::optional<session_registry::key> session_registry::parse(std::string_view id) {
    if (id.size() != 2 * id_bytes) return std::nullopt;
    key parsed;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        std::uint64_t digit;
        if (c >= '0' && c <= '9') digit = static_cast<std::uint64_t>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<std::uint64_t>(c - 'a' + 10);
        else return std::nullopt;
        // Digits 0 to 15 fill high and 16 to 31 fill low, four bits each. Upper-case digits were
        // refused above, so a key has one spelling.
        std::uint64_t& half = i < id_bytes ? parsed.high : parsed.low;
        half = (half << 4) | digit;
    }
    return parsed;
}

void session_registry::add(generation& kind, const key& id, steady_time now) {
    // The front may name an id that has already left ids: erasing it changes nothing and the loop
    // goes on. Age is order of arrival, so a busy old session goes before an idle newer one.
    while (kind.ids.size() >= limit_ && !kind.order.empty()) {
        kind.ids.erase(kind.order.front());
        kind.order.pop_front();
    }
    kind.ids.emplace(id, now);
    kind.order.push_back(id);
    // Drop the names of ids that have moved on, and the idle ones, once the names
    // outnumber the live ids.
    if (kind.order.size() > 2 * limit_) {
        // With a limit of 3 this runs at the seventh name. At most 3 ids are live then, so the
        // rebuilt order is short and the next pass is at least 4 additions away.
        std::erase_if(kind.ids, [&](const auto& entry) { return now - entry.second > idle_limit_; });
        std::deque<key> live;
        for (const key& k : kind.order) {
            if (kind.ids.contains(k)) live.push_back(k);
        }
        kind.order = std::move(live);
    }
}

bool session_registry::seen(generation& kind, const key& id, steady_time now) {
    const auto found = kind.ids.find(id);
    if (found == kind.ids.end()) return false;
    if (now - found->second > idle_limit_) {
        kind.ids.erase(found);
        return false;
    }
    found->second = now;
    return true;
}

std::string session_registry::issue(bool accepted) {
    for (;;) {
        std::string id = random_session_id();
        const key parsed = *parse(id);
        const steady_time now = clock_();
        std::lock_guard guard(lock_);
        // `continue` leaves the scope and so releases the lock before a new id is drawn.
        if (waiting_.ids.contains(parsed) || accepted_.ids.contains(parsed)) continue;
        add(accepted ? accepted_ : waiting_, parsed, now);
        return id;
    }
}

bool session_registry::valid(std::string_view id) {
    const auto parsed = parse(id);
    if (!parsed) return false;
    // The clock is read before locking, so several threads may call it at once.
    const steady_time now = clock_();
    std::lock_guard guard(lock_);
    return seen(waiting_, *parsed, now) || seen(accepted_, *parsed, now);
}

bool session_registry::accept(std::string_view id) {
    const auto parsed = parse(id);
    if (!parsed) return false;
    const steady_time now = clock_();
    std::lock_guard guard(lock_);
    if (seen(accepted_, *parsed, now)) return true;
    if (!seen(waiting_, *parsed, now)) return false;
    // The name stays in waiting_.order, where add() later skips or clears it.
    waiting_.ids.erase(*parsed);
    add(accepted_, *parsed, now);
    return true;
}

bool session_registry::accepted(std::string_view id) {
    const auto parsed = parse(id);
    if (!parsed) return false;
    const steady_time now = clock_();
    std::lock_guard guard(lock_);
    return seen(accepted_, *parsed, now);
}

}  // namespace tunnel
