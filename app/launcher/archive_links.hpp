#pragma once
// The links that let the browser receive a chart archive as a download of its own: one-time tickets bound to a session, and how each build ended.
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/launcher/clock.hpp"

namespace tunnel {

class archive_links {
public:
    // How the build of a ticket stands.
    enum class state { issued, running, done, failed };
    struct outcome {
        state now = state::issued;
        std::string failure;  // what went wrong, when failed
    };

    explicit archive_links(clock_function clock = steady_now, std::size_t kept = 64,
                           std::chrono::milliseconds unused_limit = std::chrono::minutes(1))
        : clock_(std::move(clock)), kept_(kept), unused_limit_(unused_limit) {}

    // A new ticket for `session`: 32 random hex digits. The oldest tickets beyond the
    // `kept` newest are forgotten.
    std::string issue(std::string_view session);
    // Takes an issued ticket of `session` for its build; false for a ticket that is
    // unknown, of another session, already taken or left unused past its time.
    bool take(std::string_view ticket, std::string_view session);
    void finish(std::string_view ticket, std::optional<std::string> failure);
    // How the ticket of `session` stands; nothing for one it does not know.
    std::optional<outcome> look(std::string_view ticket, std::string_view session);

private:
    struct link {
        std::string ticket;
        std::string session;
        steady_time issued;
        outcome result;
    };
    link* find(std::string_view ticket, std::string_view session);

    clock_function clock_;
    std::size_t kept_;
    std::chrono::milliseconds unused_limit_;
    std::mutex lock_;
    std::deque<link> links_;
};

}  // namespace tunnel
