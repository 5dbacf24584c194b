// The archive download tickets: made from the system's random source, kept few, each taken once.
#include "app/launcher/archive_links.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>

#include "mathmodel/error.hpp"

namespace tunnel {

namespace {

// Keeps a queue of one-time tickets, oldest first, each going from issued through running to done
// or failed. issue draws a random ticket and appends it with its session and time, take claims it
// before the build, finish records how the build ended, and look reports that. These four hold
// lock_ while they use links_; find takes no lock and counts on its caller for it.
std::string random_ticket() {
    std::array<unsigned char, 16> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        // getrandom may give fewer bytes than asked for, so each round asks only for the rest,
        // after those already got.
        const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw error("archive link: no random bytes from the system");
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string ticket;
    for (unsigned char byte : bytes) {
        ticket += digits[byte >> 4];
        ticket += digits[byte & 0x0f];
    }
    return ticket;
}

}  // namespace

std::string archive_links::issue(std::string_view session) {
    std::string ticket = random_ticket();
    std::scoped_lock hold(lock_);
    links_.push_back({ticket, std::string(session), clock_(), {}});
    while (links_.size() > kept_) links_.pop_front();
    return ticket;
}

// The pointer leads into links_, so it is good only while the caller holds lock_. Another
// session's ticket looks the same as an unknown one.
archive_links::link* archive_links::find(std::string_view ticket, std::string_view session) {
    for (link& l : links_) {
        if (l.ticket == ticket) return l.session == session ? &l : nullptr;
    }
    return nullptr;
}

bool archive_links::take(std::string_view ticket, std::string_view session) {
    std::scoped_lock hold(lock_);
    link* l = find(ticket, session);
    if (!l || l->result.now != state::issued || clock_() - l->issued > unused_limit_) return false;
    // Checked and marked under one lock, so of two simultaneous takes just one succeeds.
    l->result.now = state::running;
    return true;
}

void archive_links::finish(std::string_view ticket, std::optional<std::string> failure) {
    std::scoped_lock hold(lock_);
    for (link& l : links_) {
        if (l.ticket != ticket) continue;
        l.result.now = failure ? state::failed : state::done;
        l.result.failure = failure.value_or("");
    }
}

std::optional<archive_links::outcome> archive_links::look(std::string_view ticket, std::string_view session) {
    std::scoped_lock hold(lock_);
    link* l = find(ticket, session);
    if (!l) return std::nullopt;
    outcome seen = l->result;
    // A ticket that nobody took in its time will never be.
    if (seen.now == state::issued && clock_() - l->issued > unused_limit_) {
        // Only the copy changes; the stored link stays issued, and take refuses it by the same
        // limit.
        seen = {state::failed, "the download of the archive did not start"};
    }
    return seen;
}

}  // namespace tunnel
