#pragma once
// A workbench server in the test process, on an ephemeral loopback port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/launcher/http_server.hpp"
#include "tests/support/data_url.hpp"

namespace test {

inline constexpr const char* password = "qwertyuiopasdfg";

// Three objects A, B and C: A and B close together, C far away.
inline const std::string small_csv = "Object,a,b,c\nA,0.1,0.5,0.9\nB,0.12,0.52,0.88\nC,0.8,0.1,0.3\n";

inline tunnel::server_settings settings_with(std::optional<std::string> access_password) {
    tunnel::server_settings settings;
    settings.access_password = std::move(access_password);
    return settings;
}

// A clock the test moves forward by hand; copies share the same time.
struct fake_clock {
    std::shared_ptr<std::atomic<std::int64_t>> ahead_ms = std::make_shared<std::atomic<std::int64_t>>(0);

    tunnel::steady_time operator()() const { return tunnel::steady_now() + std::chrono::milliseconds(ahead_ms->load()); }
    void advance(std::chrono::milliseconds by) const { *ahead_ms += by.count(); }
};

struct server {
    explicit server(tunnel::server_settings settings = settings_with(password))
        : state(workspace, std::move(settings)), http(state, "127.0.0.1", 0), port(http.port()) {}

    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(60, 0);
        return c;
    }

    tunnel::Workspace workspace;
    tunnel::server_state state;
    tunnel::http_server http;
    int port = 0;
};

// One browser: keeps the session cookie that the page hands out.
struct browser {
    explicit browser(const server& s) : http(s.client()) {}

    httplib::Result get(const std::string& path) {
        auto result = http.Get(path.c_str(), headers());
        if (result && result->has_header("Set-Cookie")) {
            const std::string cookie = result->get_header_value("Set-Cookie");
            session = cookie.substr(0, cookie.find(';'));
        }
        return result;
    }
    httplib::Result post(const std::string& reaction, const nlohmann::json& inputs) {
        return post_body(reaction, nlohmann::json{{"inputs", inputs}}.dump());
    }
    httplib::Result post_body(const std::string& reaction, const std::string& body) {
        auto result = http.Post(("/reaction/" + reaction).c_str(), headers(), body, "application/json");
        if (result && result->has_header("Set-Cookie")) {
            const std::string cookie = result->get_header_value("Set-Cookie");
            session = cookie.substr(0, cookie.find(';'));
        }
        return result;
    }
    // Loads the page and passes the gate.
    void enter(const std::string& text = password) {
        get("/");
        post("check_password", {text});
    }
    httplib::Headers headers() const {
        if (session.empty()) return {};
        return {{"Cookie", session}};
    }

    httplib::Client http;
    std::string session;  // "session=<id>"
};

// What came back over a raw connection.
struct raw_answer {
    int status = 0;  // 0: the connection ended before a status line
    std::string head;
    std::string body;
};

// A client connection that sends bytes as they are, for requests no client library sends.
// `from` names the loopback address it comes from (127.0.0.1 by default).
struct raw_connection {
    explicit raw_connection(int port, int timeout_seconds = 60, const char* from = nullptr) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (from) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, from, &local.sin_addr);
            ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval timeout{timeout_seconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~raw_connection() { ::close(fd); }
    raw_connection(const raw_connection&) = delete;
    raw_connection& operator=(const raw_connection&) = delete;

    // False once the server no longer takes the bytes.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads one answer: the status line, the headers and a body of the announced length.
    raw_answer read_answer() {
        raw_answer answer;
        std::size_t head_end = std::string::npos;
        std::size_t body_length = 0;
        char buffer[4096];
        for (;;) {
            if (head_end == std::string::npos && (head_end = received.find("\r\n\r\n")) != std::string::npos) {
                answer.head = received.substr(0, head_end);
                const auto length = answer.head.find("Content-Length: ");
                if (length != std::string::npos) body_length = std::strtoull(answer.head.c_str() + length + 16, nullptr, 10);
            }
            if (head_end != std::string::npos && received.size() >= head_end + 4 + body_length) break;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            received.append(buffer, static_cast<std::size_t>(n));
        }
        if (head_end == std::string::npos || !received.starts_with("HTTP/1.1 ")) return answer;
        answer.status = std::atoi(received.c_str() + 9);
        answer.body = received.substr(head_end + 4, body_length);
        received.erase(0, std::min(received.size(), head_end + 4 + body_length));
        return answer;
    }

    // True when the server ends the connection (end of stream or reset) before the receive
    // timeout; anything it still sends is kept in `received`.
    bool closed_by_server() {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n == 0) return true;
            if (n < 0) return errno == ECONNRESET;
            received.append(buffer, static_cast<std::size_t>(n));
        }
    }

    int fd = -1;
    bool connected = false;
    std::string received;  // read but not yet taken as an answer
};

// Sends `bytes` as they are over a new connection, which stays open for writing, and reads
// the answer. A server that waits for bytes not sent answers only when its read timeout
// ends its wait.
inline raw_answer raw_exchange(int port, const std::string& bytes) {
    raw_connection connection(port);
    if (!connection.connected || !connection.send(bytes)) return {};
    return connection.read_answer();
}

// The head of a POST that announces a body of `announced` bytes.
inline std::string post_head(const std::string& path, std::size_t announced, const std::string& cookie = "") {
    std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    head += "Content-Length: " + std::to_string(announced) + "\r\n";
    if (!cookie.empty()) head += "Cookie: " + cookie + "\r\n";
    return head + "\r\n";
}

using tunnel::testing_support::data_url;

// The twelve update inputs with the page's initial values.
inline nlohmann::json update_inputs(nlohmann::json load_data = nullptr) {
    return {std::move(load_data), nullptr, nullptr, nullptr, 0, "0.1", "0.0", "100", "abs", "fixed", 0, 0};
}

}  // namespace test
