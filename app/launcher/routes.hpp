#pragma once
// The workbench's routes: the page and its files, and the reactions, as plain
// functions over plain request and response records. The HTTP layer (http_server.hpp)
// reads requests into these records and writes the responses out.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/launcher/archive_links.hpp"
#include "app/launcher/clock.hpp"
#include "app/launcher/guesses.hpp"
#include "app/launcher/sessions.hpp"
#include "app/launcher/workspace_queue.hpp"
#include "app/web/answer_bodies.hpp"
#include "app/web/chart_cards_json.hpp"
#include "app/web/fonts.hpp"
#include "app/workspace/eps_sweep.hpp"
#include "app/workspace/staged_uploads.hpp"
#include "app/workspace/workspace_state.hpp"

namespace tunnel {

inline constexpr const char* listen_address = "0.0.0.0";
inline constexpr int listen_port = 8050;

struct server_settings {
    std::optional<std::string> access_password;  // absent or empty: nobody passes the gate
    std::string font_service_url;                // empty: this server serves the stylesheet
    // Admits a 256 MiB file as a Base64 data URL, twice over, in one update request.
    std::size_t payload_max_length = std::size_t{768} << 20;
    // The access gate and the list toggle carry a password or a click count.
    std::size_t small_payload_max_length = std::size_t{64} << 10;
    std::size_t worker_threads = 16;  // run the routes
    std::size_t io_threads = 2;       // read and write the connections
    std::size_t max_connections = 4096;
    // Open connections from one client address (IPv6: one /64 network); beyond them a new
    // connection from there is closed at once.
    std::size_t max_connections_per_client = 256;
    std::size_t session_limit = 1'000'000;
    // Accepted (and issued) sessions end after this long without a request.
    std::chrono::milliseconds session_idle_limit = std::chrono::hours(12);

    // Host names answered besides IP literals, localhost and the machine's own names.
    std::vector<std::string> allowed_hosts;
    // PEM files of the certificate (chain) and its private key: both set, the server
    // speaks HTTPS on its port and the session cookie is Secure.
    std::string tls_cert;
    std::string tls_key;

    // Slow and oversized requests.
    std::size_t request_line_limit = std::size_t{8} << 10;
    std::size_t header_limit = std::size_t{64} << 10;        // request line and header lines in all
    std::chrono::milliseconds header_timeout{10'000};        // to send the request line and headers
    std::chrono::milliseconds keep_alive_timeout{10'000};    // for the next request on a connection
    // Bodies in and answers out move at least transfer_min_bytes per transfer_interval.
    std::chrono::milliseconds transfer_interval{10'000};
    std::size_t transfer_min_bytes = std::size_t{64} << 10;
    // After a refusal the connection is closed once the client stops sending or after this
    // long, whichever comes first; what it sends meanwhile is thrown away.
    std::chrono::milliseconds linger_timeout{2'000};

    // Wrong passwords slow down further attempts from the same address.
    guess_limits guessing;
    // Requests of one session waiting for their turn at the workspace; beyond them, 429.
    std::size_t workspace_waiting_per_session = 4;

    // The clock of session idle times and of the password slow-down.
    clock_function clock = steady_now;
};

// Everything the routes work with. Lives as long as the server that uses it.
struct server_state {
    server_state(Workspace& workspace, server_settings settings, lato_fonts fonts = load_lato_fonts());

    Workspace& workspace;
    const server_settings settings;
    session_registry sessions;
    password_guesses guesses;
    workspace_queue workspace_turns;
    const std::vector<std::string> host_names;  // the machine's names and allowed_hosts
    const std::string page;
    const lato_fonts fonts;
    const std::string font_stylesheet;
    chart_json_cache chart_cache;
    staged_uploads uploads;  // files sent ahead of their update
    eps_sweeps sweeps;
    archive_links archive_downloads;
};

// ---- requests, responses and routes ---------------------------------------------------------

struct http_response;

// An answer whose body the route sends as it makes it, after its head has gone out. The
// HTTP layer offers one to every route through http_request::stream.
class answer_stream {
public:
    virtual ~answer_stream() = default;
    // The first call sends the head of `head` (status, type and headers; its body is not
    // used), every call then `bytes` as the next part of the body. Blocks while the bytes
    // not yet sent pass a bound; throws tunnel::error once the client has gone (or the
    // server stops), so that the work ends with it. Once the head is out, a failure of the
    // route cuts the answer short instead of answering with an error.
    virtual void send(const http_response& head, std::string&& bytes) = 0;
};

// A request that passed the screening of its head, with its whole body.
struct http_request {
    std::string method;
    std::string path;            // the target up to any '?'
    std::string query;           // the target after the '?', if any
    std::string cookie;          // the Cookie header
    std::string client_address;  // the peer's IP address as text
    std::string body;            // the handler may move from it
    answer_stream* stream = nullptr;  // for an answer sent as it is made
    std::int64_t arrived_ns = 0;  // steady clock, once the whole request was in
    // Held by a route that takes the workspace: its turn, which ends when the request does;
    // a route may end it sooner, once it no longer needs the Workspace.
    workspace_turn turn;
};

// A response body: a text of its own, a text that outlives the server (the page, the
// embedded scripts, the fonts), or an answer in pieces sent one after another.
using response_body = std::variant<std::string, std::string_view, answer_body>;

struct http_response {
    int status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    response_body body;

    void set_text(int status, std::string text);  // text/plain; charset=utf-8
};

std::size_t body_size(const response_body& body);

using route_handler = void (*)(server_state&, http_request&, http_response&);

// How large a body a route takes: none, up to small_payload_max_length, or up to
// payload_max_length. A body must come with a Content-Length.
enum class body_limit { none, small, large };

struct route {
    std::string_view method;  // a GET route answers HEAD too
    std::string_view path;
    bool needs_gate;          // only sessions that passed the access gate
    body_limit body;
    route_handler handler;
    // Password attempts: one at a time from an address, slowed down after wrong answers.
    bool password_attempt = false;
    // Work with large transient buffers: once its answer is out, the memory they took is
    // given back to the system.
    bool gives_back_memory = false;
    // A route for a family of paths: when given, it tells which paths the route answers,
    // and `path` only names them.
    bool (*serves)(std::string_view path) = nullptr;
    // Works on the Workspace under its lock: the request waits for its turn in
    // state.workspace_turns, holding no worker, and runs with request.turn held. A session
    // has at most workspace_waiting_per_session such requests waiting; beyond them it gets
    // 429 at once. A waiting request whose client leaves is dropped unanswered.
    bool takes_workspace = false;
};

// Every route of the server, in one table.
std::span<const route> routes();

// What the HTTP layer knows of a request once its head is read.
struct request_head {
    std::string_view method;
    std::string_view target;
    std::size_t host_count = 0;  // Host headers
    std::string_view host;
    std::string_view cookie;
    std::optional<std::uint64_t> content_length;
    bool transfer_encoding = false;  // any Transfer-Encoding header
};

// The route a request goes to, or the response that refuses it before its body is read:
// 403 for a Host name the server does not answer for, 414 for an overlong target, 404 for
// no route, 403 for a route behind the gate without an accepted session, 411 for a body
// without a Content-Length, 413 for a body beyond the route's limit. (429 for a route that
// takes the workspace comes when the request joins the queue, in the HTTP layer.)
struct screening {
    const route* to = nullptr;
    std::optional<http_response> refusal;
};
screening screen(server_state& state, const request_head& head);

// Runs the route on a request that passed screen(): a malformed body, an upload that is not
// a data URL or a field out of its bounds is answered 400 with what is wrong with it, any
// other failure 500 with a report line on the console.
http_response run_route(server_state& state, const route& to, http_request& request);

}  // namespace tunnel
