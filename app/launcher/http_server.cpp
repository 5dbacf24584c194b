// The HTTP layer on Boost.Beast: connections, their deadlines and rates, and the hand-over to the routes.
#include "app/launcher/http_server.hpp"

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "app/workspace/free_memory.hpp"
#include "mathmodel/error.hpp"

namespace tunnel {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

// A response body as one to three buffers, written without joining or copying them.
struct wire_body {
    using value_type = response_body;

    static std::uint64_t size(const value_type& body) { return body_size(body); }

    class writer {
    public:
        using const_buffers_type = std::array<net::const_buffer, 3>;

        template <bool is_request, class Fields>
        writer(const http::header<is_request, Fields>&, const value_type& body) : body_(body) {}

        void init(beast::error_code& ec) { ec = {}; }

        boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
            ec = {};
            if (sent_ || body_size(body_) == 0) return boost::none;
            sent_ = true;
            return std::make_pair(buffers(), false);
        }

    private:
        const_buffers_type buffers() const {
            if (const auto* pieces = std::get_if<answer_body>(&body_)) {
                return {net::buffer(pieces->head),
                        pieces->middle ? net::buffer(*pieces->middle) : net::const_buffer(),
                        net::buffer(pieces->tail)};
            }
            if (const auto* text = std::get_if<std::string>(&body_)) return {net::buffer(*text), {}, {}};
            const std::string_view kept = std::get<std::string_view>(body_);
            return {net::const_buffer(kept.data(), kept.size()), {}, {}};
        }

        const value_type& body_;
        bool sent_ = false;
    };
};

// Frees the attempt slot of a password source when the attempt is over.
class guess_attempt {
public:
    guess_attempt() = default;
    guess_attempt(password_guesses& guesses, std::string source) : guesses_(&guesses), source_(std::move(source)) {}
    guess_attempt(guess_attempt&& other) noexcept
        : guesses_(std::exchange(other.guesses_, nullptr)), source_(std::move(other.source_)) {}
    guess_attempt& operator=(guess_attempt&& other) noexcept {
        if (this != &other) {
            end();
            guesses_ = std::exchange(other.guesses_, nullptr);
            source_ = std::move(other.source_);
        }
        return *this;
    }
    ~guess_attempt() { end(); }

    void end() {
        if (guesses_) std::exchange(guesses_, nullptr)->finish(source_);
    }
    // Ends the attempt without its password checked: its client has gone.
    void abandon() {
        if (guesses_) std::exchange(guesses_, nullptr)->abandon(source_);
    }

private:
    password_guesses* guesses_ = nullptr;
    std::string source_;
};

// Free room in a connection's buffer while it reads a body.
constexpr std::size_t read_room = std::size_t{64} << 10;

// A body beyond read_room is read straight into its string, this much at a time at most.
constexpr std::size_t large_read = std::size_t{1} << 20;

// Asks for the large pages of the memory reserved for `text`: a body of hundreds of MiB
// would otherwise cost a page fault every 4 KiB, more than all its other work together.
// Only a hint; the pages still come as the body fills them.
void prefer_large_pages(const std::string& text) {
    constexpr std::size_t large_page = std::size_t{2} << 20;
    if (text.capacity() < 2 * large_page) return;
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto from = (reinterpret_cast<std::uintptr_t>(text.data()) + page - 1) / page * page;
    const auto to = reinterpret_cast<std::uintptr_t>(text.data()) + text.capacity();
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

// Bytes of a streamed answer that may wait to be sent before its route waits for room.
constexpr std::size_t stream_window = std::size_t{8} << 20;

// A streamed answer between the route that makes it (on a worker) and the connection that
// sends it (on its strand).
struct stream_channel {
    std::mutex lock;
    std::condition_variable room;
    std::optional<http_response> head;  // from the route's first send
    std::deque<std::string> parts;       // waiting to be sent
    std::size_t waiting_bytes = 0;       // in parts and in the write under way
    bool writing = false;                // the connection sends, or is about to
    bool gone = false;                   // the client has gone: sends fail from now on
    std::optional<bool> ended;           // the route is over: whole, or cut short
};

bool is_http_error(const beast::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category();
}

}  // namespace

struct http_server::engine {
    engine(server_state& state, const std::string& address, std::uint16_t port);

    void accept();
    void start_connection(tcp::socket socket);
    // Counts a connection from `source`; false, and nothing counted, at the per-client cap.
    bool admit(const std::string& source);
    void release(const std::string& source);

    server_state& state;
    const server_settings& settings;
    std::optional<ssl::context> tls;
    // Serves an admitted client over the kind of stream that `tls` calls for, chosen here once.
    void (*const serve)(engine&, tcp::socket socket, std::string client, std::string source);
    net::io_context io;
    net::thread_pool workers;
    tcp::acceptor acceptor;
    net::steady_timer accept_pause;
    std::atomic<std::size_t> connections{0};
    std::mutex clients_lock;
    std::unordered_map<std::string, std::size_t> clients;  // open connections per source
    std::uint16_t port = 0;

    std::atomic<bool> stopping{false};  // streamed answers end at their next part

    std::vector<std::thread> io_threads;
    std::mutex stop_lock;
    std::condition_variable stopped_signal;
    bool stopped = false;
};

namespace {

using plain_stream = beast::tcp_stream;
using tls_stream = beast::ssl_stream<beast::tcp_stream>;

// What a kind of stream does its own way; the connection is one path for both. `open` makes
// the stream of an accepted socket, `handshake` readies it for the first request, and
// `leaving` tells whether the first byte waiting from the client shows it closing.
template <class Stream>
struct stream_kind;

template <>
struct stream_kind<plain_stream> {
    static plain_stream open(tcp::socket socket, http_server::engine&) { return plain_stream(std::move(socket)); }

    template <class Then>
    static void handshake(plain_stream&, Then&& then) {
        std::forward<Then>(then)(beast::error_code());
    }

    static bool leaving(unsigned char) { return false; }
};

template <>
struct stream_kind<tls_stream> {
    static tls_stream open(tcp::socket socket, http_server::engine& engine) {
        return tls_stream(std::move(socket), *engine.tls);
    }

    template <class Then>
    static void handshake(tls_stream& stream, Then&& then) {
        stream.async_handshake(ssl::stream_base::server, std::forward<Then>(then));
    }

    // A closing client sends an alert record first.
    static bool leaving(unsigned char first) {
        constexpr unsigned char alert = 21;
        return first == alert;
    }
};

// One client connection: reads a request's head, screens it, reads its body, hands it to a
// worker, writes the answer, and waits for the next request. Every step that waits on the
// client has a deadline; nothing that waits on the client holds a worker.
template <class Stream>
class connection : public std::enable_shared_from_this<connection<Stream>> {
public:
    // `source` has been admitted for this connection, which releases it at its end.
    connection(http_server::engine& engine, tcp::socket socket, std::string client, std::string source)
        : engine_(engine),
          settings_(engine.settings),
          stream_(stream_kind<Stream>::open(std::move(socket), engine)),
          buffer_(settings_.header_limit + read_room),
          client_(std::move(client)),
          source_(std::move(source)),
          wait_(stream_.get_executor()) {
        ++engine_.connections;
    }
    ~connection() {
        --engine_.connections;
        engine_.release(source_);
    }

    void start() {
        tcp().expires_after(settings_.header_timeout);  // the TLS handshake and the first head
        stream_kind<Stream>::handshake(stream_, [self = this->shared_from_this()](beast::error_code ec) {
            if (!ec) self->read_head();
        });
    }

private:
    beast::tcp_stream& tcp() { return beast::get_lowest_layer(stream_); }

    template <class Member>
    auto bound(Member member) {
        return beast::bind_front_handler(member, this->shared_from_this());
    }

    void read_head() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(settings_.header_limit));
        // The body's bound depends on the route, known once the head is screened.
        // (Not boost::none: this Beast compares a declared length with it as with a value.)
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        http::async_read_header(stream_, buffer_, *parser_, bound(&connection::on_head));
    }

    void on_head(beast::error_code ec, std::size_t) {
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
            return refuse(431, "the request head is too large\n");
        }
        if (ec == http::error::end_of_stream || ec == http::error::partial_message) return;
        if (ec && is_http_error(ec)) return refuse(400, "the request is malformed\n");
        if (ec) return;  // timed out, reset, or the server is stopping

        const auto& message = parser_->get();
        version_ = message.version();
        head_only_ = message.method() == http::verb::head;
        request_head head;
        head.method = view(message.method_string());
        head.target = view(message.target());
        head.host_count = message.count(http::field::host);
        head.host = view(message[http::field::host]);
        head.cookie = view(message[http::field::cookie]);
        if (const auto length = parser_->content_length()) head.content_length = *length;
        head.transfer_encoding = message.count(http::field::transfer_encoding) > 0;

        screening screened = screen(engine_.state, head);
        if (screened.refusal) return write(std::move(*screened.refusal), true);
        route_ = screened.to;
        parser_->body_limit(route_->body == body_limit::large ? settings_.payload_max_length
                                                                : settings_.small_payload_max_length);

        tcp().expires_after(settings_.transfer_interval);
        interval_bytes_ = 0;
        if (!parser_->is_done() && beast::iequals(message[http::field::expect], "100-continue")) {
            static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
            return net::async_write(stream_, net::buffer(go_on.data(), go_on.size()),
                                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                                        if (!ec) self->start_body();
                                    });
        }
        start_body();
    }

    // A body of up to read_room goes through the parser; a larger one, whose length the
    // screening has bounded, goes straight into its string in large reads.
    void start_body() {
        const auto length = parser_->content_length();
        const std::size_t limit =
            route_->body == body_limit::large ? settings_.payload_max_length : settings_.small_payload_max_length;
        if (parser_->is_done() || !length || *length <= read_room || *length > limit) return read_body();
        large_body_.emplace();
        large_body_->reserve(static_cast<std::size_t>(*length));
        prefer_large_pages(*large_body_);
        // What came with the head comes first; anything after the body is the next request's.
        const std::size_t early = std::min<std::size_t>(buffer_.size(), *length);
        large_body_->append(static_cast<const char*>(buffer_.data().data()), early);
        buffer_.consume(early);
        large_length_ = static_cast<std::size_t>(*length);
        large_taken_ = early;
        read_large_body();
    }

    void read_body() {
        if (parser_->is_done()) return body_done();
        // Beast reads as much as the buffer has room for, up to 64 KiB at a time; a fresh
        // buffer would take a large body in steps of 512 bytes.
        if (buffer_.capacity() - buffer_.size() < read_room) buffer_.reserve(buffer_.size() + read_room);
        http::async_read_some(stream_, buffer_, *parser_, bound(&connection::on_body));
    }

    void on_body(beast::error_code ec, std::size_t bytes) {
        if (ec == http::error::body_limit) return refuse(413, "the request body is too large\n");
        if (ec) return;  // too slow, cut off, or malformed: the connection ends
        // Each interval must bring transfer_min_bytes, or the deadline ends the connection.
        interval_bytes_ += bytes;
        if (interval_bytes_ >= settings_.transfer_min_bytes) {
            interval_bytes_ = 0;
            tcp().expires_after(settings_.transfer_interval);
        }
        read_body();
    }

    // The string grows by at most large_read ahead of the bytes received, so that a body
    // announced but not sent takes no more memory than it brought.
    void read_large_body() {
        if (large_taken_ == large_length_) return body_done();
        std::string& body = *large_body_;
        if (large_taken_ == body.size()) body.resize(large_taken_ + std::min(large_read, large_length_ - large_taken_));
        stream_.async_read_some(net::buffer(body.data() + large_taken_, body.size() - large_taken_),
                                bound(&connection::on_large_body));
    }

    void on_large_body(beast::error_code ec, std::size_t bytes) {
        if (ec) return;  // too slow, cut off, or gone: the connection ends
        large_taken_ += bytes;
        interval_bytes_ += bytes;
        if (interval_bytes_ >= settings_.transfer_min_bytes) {
            interval_bytes_ = 0;
            tcp().expires_after(settings_.transfer_interval);
        }
        read_large_body();
    }

    void body_done() {
        tcp().expires_never();
        if (buffer_.capacity() > read_room) buffer_.shrink_to_fit();  // idle connections keep little
        auto message = parser_->release();
        parser_.reset();
        keep_alive_ = message.keep_alive();
        http_request request;
        request.method = std::string(view(message.method_string()));
        const std::string_view target = view(message.target());
        const std::size_t question = target.find('?');
        request.path = std::string(target.substr(0, question));
        if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
        request.cookie = std::string(view(message[http::field::cookie]));
        request.client_address = client_;
        request.arrived_ns = steady_ns_now();
        if (large_body_) {
            request.body = std::move(*large_body_);
            large_body_.reset();
        } else {
            request.body = std::move(message.body());
        }

        if (route_->takes_workspace) return wait_for_workspace(std::move(request));
        if (!route_->password_attempt) return run(std::move(request), guess_attempt());
        // A password attempt waits for its turn among those from the same address, and then
        // for as long as wrong answers from there call for.
        // While it waits, a client that goes away takes its attempt with it.
        pending_ = std::move(request);
        started_ = false;
        gone_ = false;
        waiting_for_ = wait_kind::password;
        const std::string& source = source_;
        ticket_ = engine_.state.guesses.begin(
            source, [self = this->shared_from_this()](std::chrono::milliseconds delay) {
                net::post(self->stream_.get_executor(), [self, delay] { self->attempt_after(delay); });
            });
        if (ticket_ == 0) {
            pending_ = http_request();
            http_response busy;
            busy.set_text(429, "too many password attempts from this address are waiting\n");
            return write(std::move(busy), false);
        }
        watch_client();
    }

    // A request that works on the Workspace waits in the queue for its turn, holding no
    // worker; its client may leave meanwhile, and then it leaves the queue unanswered.
    void wait_for_workspace(http_request request) {
        const std::string session = session_cookie(request.cookie).value_or("");
        pending_ = std::move(request);
        started_ = false;
        gone_ = false;
        waiting_for_ = wait_kind::workspace;
        ticket_ = engine_.state.workspace_turns.join(session, [self = this->shared_from_this()](workspace_turn turn) {
            net::post(self->stream_.get_executor(),
                      [self, turn = std::move(turn)]() mutable { self->turn_came(std::move(turn)); });
        });
        if (ticket_ == 0) {
            pending_ = http_request();
            http_response busy;
            busy.set_text(429, "this session has too many requests waiting for the workspace; try again once they are answered\n");
            return write(std::move(busy), false);
        }
        watch_client();
    }

    void turn_came(workspace_turn turn) {
        started_ = true;
        if (gone_) return;  // the turn passes on as it ends here
        http_request request = std::move(pending_);
        request.turn = std::move(turn);
        run(std::move(request), guess_attempt());
    }

    void attempt_after(std::chrono::milliseconds delay) {
        started_ = true;
        guess_attempt attempt(engine_.state.guesses, source_);
        if (gone_) return attempt.abandon();
        if (delay.count() == 0) return run(std::move(pending_), std::move(attempt));
        wait_.expires_after(delay);
        wait_.async_wait([self = this->shared_from_this(), attempt = std::move(attempt)](beast::error_code) mutable {
            if (self->gone_) return attempt.abandon();
            self->run(std::move(self->pending_), std::move(attempt));
        });
    }

    // Waits for the client to close its side while its password attempt waits: a waiting
    // attempt leaves the queue, a slowed one ends unchecked. Anything else it sends
    // meanwhile (a pipelined request) shows that it is still there.
    void watch_client() {
        watching_ = true;
        tcp().socket().async_wait(tcp::socket::wait_read, [self = this->shared_from_this()](beast::error_code ec) {
            if (ec || !self->watching_) return;
            self->watching_ = false;
            if (!self->client_left()) return;
            self->gone_ = true;
            if (!self->started_) {
                // Withdrawn before its turn: the queue lets go of this connection.
                const bool withdrawn = self->waiting_for_ == wait_kind::workspace
                                           ? self->engine_.state.workspace_turns.withdraw(self->ticket_)
                                           : self->engine_.state.guesses.withdraw(self->source_, self->ticket_);
                if (withdrawn) self->pending_ = http_request();
                return;  // or its start is on the way, and finds it gone
            }
            self->wait_.cancel();
        });
    }

    // Whether the readable socket shows the end of the client's side: the end of the
    // stream, a reset, or over TLS an alert (which a closing client sends).
    bool client_left() {
        unsigned char first = 0;
        const ssize_t got = ::recv(tcp().socket().native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got == 0) return true;
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                watch_client();
                return false;
            }
            return true;
        }
        return stream_kind<Stream>::leaving(first);
    }

    // The route runs on a worker; its answer comes back to this connection's strand.
    void run(http_request request, guess_attempt attempt) {
        gives_back_memory_ = route_->gives_back_memory;
        if (watching_) {
            watching_ = false;
            beast::error_code ignored;
            tcp().socket().cancel(ignored);
        }
        channel_ = std::make_shared<stream_channel>();
        net::post(engine_.workers, [self = this->shared_from_this(), channel = channel_, request = std::move(request),
                                    attempt = std::move(attempt)]() mutable {
            stream_sender sender(self, channel);
            request.stream = &sender;
            http_response response = run_route(self->engine_.state, *self->route_, request);
            // Before the answer goes out, so that the next attempt finds the slot free and the
            // next request its turn at the workspace. A client that has left meanwhile finds
            // the work done, and its answer is dropped with the connection.
            request.turn.end();
            attempt.end();
            if (sender.end(response.status < 400)) return;  // its head went out with the first part
            net::post(self->stream_.get_executor(), [self, response = std::move(response)]() mutable {
                self->write(std::move(response), false);
            });
        });
    }

    // The answer_stream of one request: each part waits in the channel, and the connection
    // is woken to send it.
    class stream_sender final : public answer_stream {
    public:
        stream_sender(std::shared_ptr<connection> owner, std::shared_ptr<stream_channel> channel)
            : owner_(std::move(owner)), channel_(std::move(channel)) {}

        void send(const http_response& head, std::string&& bytes) override {
            std::unique_lock hold(channel_->lock);
            if (!channel_->head) {
                http_response& kept = channel_->head.emplace();
                kept.status = head.status;
                kept.content_type = head.content_type;
                kept.headers = head.headers;
            }
            if (channel_->gone) throw error("the client has gone");
            if (!bytes.empty()) {
                channel_->waiting_bytes += bytes.size();
                channel_->parts.push_back(std::move(bytes));
            }
            wake(hold);
            while (channel_->waiting_bytes > stream_window && !channel_->gone) {
                if (owner_->engine_.stopping) throw error("the server is stopping");
                channel_->room.wait_for(hold, std::chrono::milliseconds(100));
            }
            if (channel_->gone) throw error("the client has gone");
        }

        // The route is over. False when it sent nothing: its answer is then written whole.
        bool end(bool whole) {
            std::unique_lock hold(channel_->lock);
            if (!channel_->head) return false;
            channel_->ended = whole;
            wake(hold);
            return true;
        }

    private:
        void wake(std::unique_lock<std::mutex>&) {
            if (channel_->writing || channel_->gone) return;
            channel_->writing = true;
            net::post(owner_->stream_.get_executor(), [owner = owner_] { owner->pump(); });
        }

        std::shared_ptr<connection> owner_;
        std::shared_ptr<stream_channel> channel_;
    };

    // Sends what the streamed answer has ready: its head, its parts in order (chunked over
    // HTTP/1.1), its end.
    void pump() {
        std::unique_lock hold(channel_->lock);
        if (channel_->gone) return;
        if (!stream_head_) {
            http_response head = std::move(*channel_->head);
            hold.unlock();
            return write_stream_head(std::move(head));
        }
        if (!channel_->parts.empty()) {
            part_ = std::move(channel_->parts.front());
            channel_->parts.pop_front();
            hold.unlock();
            expect_transfer(part_.size());
            if (head_only_) return net::post(stream_.get_executor(), bound_written(part_.size()));
            if (chunked_) return net::async_write(stream_, http::make_chunk(net::buffer(part_)), bound_written(part_.size()));
            return net::async_write(stream_, net::buffer(part_), bound_written(part_.size()));
        }
        if (channel_->ended) {
            const bool whole = *channel_->ended;
            hold.unlock();
            return end_stream(whole);
        }
        channel_->writing = false;
    }

    auto bound_written(std::size_t size) {
        return [self = this->shared_from_this(), size](beast::error_code ec = {}, std::size_t = 0) {
            self->on_stream_written(ec, size);
        };
    }

    // A write of `size` bytes must keep up the least rate that every answer keeps.
    void expect_transfer(std::size_t size) {
        const auto intervals = std::max<std::size_t>(1, (size + settings_.transfer_min_bytes - 1) / settings_.transfer_min_bytes);
        tcp().expires_after(settings_.transfer_interval * static_cast<long>(intervals));
    }

    void write_stream_head(http_response head) {
        auto& message = stream_head_.emplace();
        message.version(version_ == 10 ? 10 : 11);
        message.result(static_cast<unsigned>(head.status));
        if (!head.content_type.empty()) message.set(http::field::content_type, head.content_type);
        for (const auto& [name, value] : head.headers) message.insert(name, value);
        // The length is known only at the end: chunks over HTTP/1.1, the end of the
        // connection over HTTP/1.0.
        chunked_ = version_ != 10;
        if (chunked_) {
            message.chunked(true);
        } else {
            keep_alive_ = false;
        }
        closing_ = !keep_alive_;
        message.keep_alive(!closing_);
        stream_serializer_.emplace(message);
        expect_transfer(1);
        http::async_write_header(stream_, *stream_serializer_, bound_written(0));
    }

    void on_stream_written(beast::error_code ec, std::size_t size) {
        std::unique_lock hold(channel_->lock);
        if (ec) {
            // The client has gone or reads too slowly: the route ends at its next part.
            channel_->gone = true;
            channel_->parts.clear();
            channel_->waiting_bytes = 0;
            channel_->writing = false;
            channel_->room.notify_all();
            hold.unlock();
            beast::error_code ignored;
            tcp().socket().close(ignored);
            return;
        }
        channel_->waiting_bytes -= size;
        channel_->room.notify_all();
        hold.unlock();
        pump();
    }

    void end_stream(bool whole) {
        part_ = std::string();
        if (!whole) {
            // Cut short: the client sees an answer without its end.
            beast::error_code ignored;
            tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
            tcp().socket().close(ignored);
            return;
        }
        if (chunked_ && !head_only_) {
            expect_transfer(1);
            return net::async_write(stream_, http::make_chunk_last(),
                                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                                        if (!ec) self->stream_done();
                                    });
        }
        stream_done();
    }

    void stream_done() {
        stream_serializer_.reset();
        stream_head_.reset();
        channel_.reset();
        if (std::exchange(gives_back_memory_, false)) net::post(engine_.workers, [] { release_free_memory(); });
        head_only_ = false;
        if (closing_) return linger();
        tcp().expires_after(settings_.keep_alive_timeout);
        read_head();
    }

    // A refusal after a request head: answered, and the connection closed without reading
    // anything more as a request.
    void refuse(int status, std::string text) {
        http_response response;
        response.set_text(status, std::move(text));
        write(std::move(response), true);
    }

    void write(http_response answer, bool close) {
        closing_ = close || !keep_alive_;
        auto& message = response_.emplace();
        message.version(version_ == 10 ? 10 : 11);
        message.result(static_cast<unsigned>(answer.status));
        if (!answer.content_type.empty()) message.set(http::field::content_type, answer.content_type);
        for (const auto& [name, value] : answer.headers) message.insert(name, value);
        const std::size_t size = body_size(answer.body);
        if (!head_only_) message.body() = std::move(answer.body);
        if (answer.status >= 200 && answer.status != 204 && answer.status != 304) {
            message.set(http::field::content_length, std::to_string(size));
        }
        message.keep_alive(!closing_);
        serializer_.emplace(message);
        tcp().expires_after(settings_.transfer_interval);
        interval_bytes_ = 0;
        write_some();
    }

    void write_some() { http::async_write_some(stream_, *serializer_, bound(&connection::on_written)); }

    void on_written(beast::error_code ec, std::size_t bytes) {
        if (ec) return;  // the client went away or reads too slowly
        interval_bytes_ += bytes;
        if (interval_bytes_ >= settings_.transfer_min_bytes) {
            interval_bytes_ = 0;
            tcp().expires_after(settings_.transfer_interval);
        }
        if (!serializer_->is_done()) return write_some();
        serializer_.reset();
        response_.reset();
        if (std::exchange(gives_back_memory_, false)) net::post(engine_.workers, [] { release_free_memory(); });
        head_only_ = false;
        if (closing_) return linger();
        tcp().expires_after(settings_.keep_alive_timeout);
        read_head();
    }

    // Closes the sending side and throws away what the client still sends until it stops or
    // the linger time is over, so that the answer is not lost to a reset.
    void linger() {
        beast::error_code ignored;
        tcp().socket().shutdown(tcp::socket::shutdown_send, ignored);
        tcp().expires_after(settings_.linger_timeout);
        drain_ = std::make_unique<std::array<char, 16384>>();
        drain();
    }

    void drain() {
        tcp().async_read_some(net::buffer(*drain_), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            if (!ec) self->drain();
        });
    }

    http_server::engine& engine_;
    const server_settings& settings_;
    Stream stream_;
    beast::flat_buffer buffer_;
    std::string client_;
    std::string source_;  // the client's address as the per-client counts key it
    net::steady_timer wait_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<std::string> large_body_;  // a body read past the parser
    std::size_t large_length_ = 0;
    std::size_t large_taken_ = 0;
    const route* route_ = nullptr;
    http_request pending_;  // a password attempt or a request for the workspace waiting for its turn
    enum class wait_kind { password, workspace };
    wait_kind waiting_for_ = wait_kind::password;
    std::uint64_t ticket_ = 0;
    bool started_ = false;   // the attempt's turn has come
    bool watching_ = false;  // for the client to leave while its attempt waits
    bool gone_ = false;      // it left
    bool gives_back_memory_ = false;  // once the answer under way is out
    std::shared_ptr<stream_channel> channel_;  // of the request whose route runs
    std::optional<http::response<http::empty_body>> stream_head_;
    std::optional<http::response_serializer<http::empty_body>> stream_serializer_;
    std::string part_;     // the part of a streamed answer being sent
    bool chunked_ = false;
    std::optional<http::response<wire_body>> response_;
    std::optional<http::serializer<false, wire_body>> serializer_;
    std::unique_ptr<std::array<char, 16384>> drain_;
    std::size_t interval_bytes_ = 0;
    unsigned version_ = 11;
    bool keep_alive_ = false;
    bool head_only_ = false;
    bool closing_ = false;
};

template <class Stream>
void serve_over(http_server::engine& engine, tcp::socket socket, std::string client, std::string source) {
    std::make_shared<connection<Stream>>(engine, std::move(socket), std::move(client), std::move(source))->start();
}

std::optional<ssl::context> tls_context(const server_settings& settings) {
    if (settings.tls_cert.empty() && settings.tls_key.empty()) return std::nullopt;
    if (settings.tls_cert.empty() || settings.tls_key.empty()) {
        throw error("TLS_CERT and TLS_KEY go together: set both for HTTPS, or neither");
    }
    ssl::context context(ssl::context::tls_server);
    context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    beast::error_code ec;
    context.use_certificate_chain_file(settings.tls_cert, ec);
    if (ec) throw error("cannot use the TLS certificate " + settings.tls_cert + ": " + ec.message());
    context.use_private_key_file(settings.tls_key, ssl::context::pem, ec);
    if (ec) throw error("cannot use the TLS key " + settings.tls_key + " with the certificate: " + ec.message());
    return context;
}

}  // namespace

http_server::engine::engine(server_state& state_, const std::string& address, std::uint16_t port_)
    : state(state_),
      settings(state_.settings),
      tls(tls_context(settings)),
      serve(tls ? &serve_over<tls_stream> : &serve_over<plain_stream>),
      io(static_cast<int>(std::max<std::size_t>(settings.io_threads, 1))),
      workers(std::max<std::size_t>(settings.worker_threads, 1)),
      acceptor(net::make_strand(io)),
      accept_pause(acceptor.get_executor()) {
    const auto where = [&] { return address + ":" + std::to_string(port_); };
    beast::error_code ec;
    const auto ip = net::ip::make_address(address, ec);
    if (ec) throw error("cannot listen on " + where() + ": not an IP address");
    const tcp::endpoint endpoint(ip, port_);
    acceptor.open(endpoint.protocol(), ec);
    // Only the quick restart after TIME_WAIT; a port that another socket listens on stays
    // taken (no SO_REUSEPORT).
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) throw error("cannot listen on " + where() + ": " + ec.message() + " (is another program using it?)");
    port = acceptor.local_endpoint().port();
}

void http_server::engine::accept() {
    acceptor.async_accept(net::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
        if (ec) {
            // Out of file descriptors or the like: try again shortly instead of spinning.
            accept_pause.expires_after(std::chrono::milliseconds(100));
            accept_pause.async_wait([this](beast::error_code wait_ec) {
                if (!wait_ec) accept();
            });
            return;
        }
        if (connections.load() < settings.max_connections) start_connection(std::move(socket));
        accept();
    });
}

bool http_server::engine::admit(const std::string& source) {
    std::scoped_lock hold(clients_lock);
    std::size_t& count = clients[source];
    if (count >= settings.max_connections_per_client) {
        if (count == 0) clients.erase(source);
        return false;
    }
    ++count;
    return true;
}

void http_server::engine::release(const std::string& source) {
    std::scoped_lock hold(clients_lock);
    const auto found = clients.find(source);
    if (found != clients.end() && --found->second == 0) clients.erase(found);
}

void http_server::engine::start_connection(tcp::socket socket) {
    beast::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (ec) return;
    std::string client = peer.address().to_string();
    // Beyond its cap a client's new connection is closed at once, before anything is read.
    std::string source = guess_source(client);
    if (!admit(source)) return;
    socket.set_option(tcp::no_delay(true), ec);
    serve(*this, std::move(socket), std::move(client), std::move(source));
}

http_server::http_server(server_state& state, const std::string& address, std::uint16_t port)
    : engine_(std::make_unique<engine>(state, address, port)) {
    engine_->accept();
    for (std::size_t i = 0; i < std::max<std::size_t>(engine_->settings.io_threads, 1); ++i) {
        engine_->io_threads.emplace_back([this] { engine_->io.run(); });
    }
}

http_server::~http_server() { stop(); }

std::uint16_t http_server::port() const { return engine_->port; }

void http_server::wait() {
    std::unique_lock guard(engine_->stop_lock);
    engine_->stopped_signal.wait(guard, [this] { return engine_->stopped; });
}

void http_server::stop() {
    std::unique_lock guard(engine_->stop_lock);
    if (engine_->stopped) return;
    engine_->stopping = true;
    net::post(engine_->acceptor.get_executor(), [this] {
        beast::error_code ignored;
        engine_->acceptor.close(ignored);
        engine_->accept_pause.cancel();
    });
    engine_->io.stop();
    for (std::thread& thread : engine_->io_threads) thread.join();
    engine_->workers.stop();
    engine_->workers.join();
    // Attempts and requests still waiting for their turn hold their connections.
    engine_->state.guesses.drop_waiting();
    engine_->state.workspace_turns.drop_waiting();
    engine_->stopped = true;
    engine_->stopped_signal.notify_all();
}

}  // namespace tunnel
