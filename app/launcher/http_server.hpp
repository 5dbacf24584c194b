#pragma once
// The HTTP (or HTTPS) server: event-driven connections on a few I/O threads, the routes of
// routes.hpp on a pool of workers. A connection gets a deadline for its request head, a
// minimum rate for its body and its answer, and a deadline while it idles between requests;
// a request refused on its head is answered and its connection closed unread.
#include <cstdint>
#include <memory>
#include <string>

#include "app/launcher/routes.hpp"

namespace tunnel {

class http_server {
public:
    // Listens on `address`:`port` (0: any free port) and starts serving at once. Throws
    // tunnel::error when the port cannot be taken or the TLS files cannot be read.
    http_server(server_state& state, const std::string& address, std::uint16_t port);
    // Stops serving: open connections are closed, running routes are waited for.
    ~http_server();

    http_server(const http_server&) = delete;
    http_server& operator=(const http_server&) = delete;

    std::uint16_t port() const;
    // Blocks until the server is stopped (from another thread).
    void wait();
    void stop();

    struct engine;

private:
    std::unique_ptr<engine> engine_;
};

}  // namespace tunnel
