#pragma once
// A workbench server in the test process, on an ephemeral loopback port.
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/launcher/server.hpp"
#include "tests/support/data_url.hpp"

namespace test {

inline constexpr const char* password = "qwertyuiopasdfg";

inline tunnel::server_settings settings_with(std::optional<std::string> access_password) {
    tunnel::server_settings settings;
    settings.access_password = std::move(access_password);
    return settings;
}

struct server {
    explicit server(tunnel::server_settings settings = settings_with(password)) : state(workspace, std::move(settings)) {
        tunnel::set_up_server(http, state);
        port = http.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { http.listen_after_bind(); });
        while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~server() {
        http.stop();
        thread.join();
    }

    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(60, 0);
        return c;
    }

    tunnel::Workspace workspace;
    tunnel::server_state state;
    httplib::Server http;
    int port = 0;
    std::thread thread;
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

using tunnel::testing_support::data_url;

// The twelve update inputs with the page's initial values.
inline nlohmann::json update_inputs(nlohmann::json load_data = nullptr) {
    return {std::move(load_data), nullptr, nullptr, nullptr, 0, "0.1", "0.0", "100", "abs", "fixed", 0, 0};
}

}  // namespace test
