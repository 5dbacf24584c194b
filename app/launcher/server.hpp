#pragma once
// The HTTP server of the workbench: the page and its files, and the four reactions.
#include <cstddef>
#include <optional>
#include <string>

#include <httplib.h>

#include "app/launcher/sessions.hpp"
#include "app/web/fonts.hpp"
#include "app/web/wire.hpp"
#include "app/workspace/workspace.hpp"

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
    std::size_t worker_threads = 16;
    std::size_t session_limit = 1'000'000;
};

// Everything the routes work with. Lives as long as the server that uses it.
struct server_state {
    server_state(Workspace& workspace, server_settings settings, lato_fonts fonts = load_lato_fonts());

    Workspace& workspace;
    const server_settings settings;
    session_registry sessions;
    const std::string page;
    const lato_fonts fonts;
    const std::string font_stylesheet;
    chart_json_cache chart_cache;
    eps_sweeps sweeps;
};

// Sets the worker pool and the body limits and registers every route. Requests are screened
// on their headers before any body is read: the main update and the chart archive need a
// session that passed the gate, the gate and the toggle a small body, every body a declared
// length; a body for anything else gets 404.
void set_up_server(httplib::Server& http, server_state& state);

}  // namespace tunnel
