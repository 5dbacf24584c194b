#include "app/launcher/server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string_view>
#include <utility>

#include "app/launcher/report.hpp"
#include "app/web/archive.hpp"
#include "app/web/gate.hpp"
#include "app/web/page.hpp"

namespace tunnel {

namespace {

using httplib::Request;
using httplib::Response;

constexpr const char* json_type = "application/json";

lato_fonts reported(lato_fonts fonts) {
    if (!fonts.regular || !fonts.bold) {
        std::cerr << "Lato fonts not found (" << lato_regular_path << ", " << lato_bold_path
                  << "): /css2 serves an empty stylesheet\n";
    }
    return fonts;
}

std::optional<std::string> request_session(const Request& request) {
    return session_cookie(request.get_header_value("Cookie"));
}

bool accepted(server_state& state, const Request& request) {
    const auto id = request_session(request);
    return id && state.sessions.accepted(*id);
}

// Binds a route to the state. Failures are answered by answer_failure.
template <class Body>
httplib::Server::Handler route(server_state& state, Body body) {
    return [&state, body](const Request& request, Response& response) { body(state, request, response); };
}

// A request that failed: a malformed body gets 400 and what is wrong with it, any other
// failure 500 and a report line on the console. The server goes on serving.
void answer_failure(const Request& request, Response& response, std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const bad_request& e) {
        response.status = 400;
        response.set_content(std::string(e.what()) + "\n", "text/plain; charset=utf-8");
    } catch (const unknown_upload&) {
        response.status = 409;
        response.set_content(encode_resend_answer(), json_type);
    } catch (...) {
        report_failure(request.method, request.path, failure);
        response.status = 500;
        response.set_content(failure_message(failure) + "\n", "text/plain; charset=utf-8");
    }
}

// JSON answers go out as they are. For a browser the library would otherwise compress
// them with Brotli at its slowest setting: seconds for the few megabytes of a chart set,
// where sending them uncompressed takes milliseconds. The pieces are sent one after
// another, never joined.
void answer_json(Response& response, answer_body body) {
    auto pieces = std::make_shared<const answer_body>(std::move(body));
    response.set_content_provider(
        pieces->size(), json_type, [pieces](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            const std::string_view parts[] = {pieces->head, pieces->middle ? *pieces->middle : std::string_view(),
                                               pieces->tail};
            for (const std::string_view part : parts) {
                if (offset < part.size()) return sink.write(part.data() + offset, std::min(length, part.size() - offset));
                offset -= part.size();
            }
            return false;
        });
}

void answer_json(Response& response, std::string body) { answer_json(response, answer_body{std::move(body), {}, {}}); }

void refuse(Response& response) {
    response.status = 403;
    response.set_content("the access password is needed: reload the page and enter it\n", "text/plain; charset=utf-8");
}

constexpr const char* update_path = "/reaction/pattern_func";
constexpr const char* archive_path = "/reaction/func";
constexpr const char* gate_path = "/reaction/check_password";
constexpr const char* toggle_path = "/reaction/show_list_func";
constexpr const char* progress_path = "/reaction/progress";
constexpr const char* stop_path = "/reaction/stop";
constexpr const char* sweep_path = "/reaction/sweep";
constexpr const char* sweep_progress_path = "/reaction/sweep_progress";
constexpr const char* sweep_stop_path = "/reaction/sweep_stop";

// Runs on the request line and headers, before the library reads the body: it reads a whole
// body (up to payload_max_length) before any route runs, and applies that limit only to a
// declared length, not to a chunked body or one that lasts until the connection closes.
httplib::Server::HandlerResponse screen(server_state& state, const Request& request, Response& response) {
    using enum httplib::Server::HandlerResponse;
    const auto answer = [&response](int status, const char* text) {
        response.status = status;
        response.set_content(text, "text/plain; charset=utf-8");
        return Handled;
    };
    if (request.method == "GET" || request.method == "HEAD" || request.method == "OPTIONS") return Unhandled;
    const std::string& path = request.path;
    const bool guarded_small = path == progress_path || path == stop_path || path == sweep_path ||
                               path == sweep_progress_path || path == sweep_stop_path;
    const bool guarded = path == update_path || path == archive_path || guarded_small;
    const bool open = path == gate_path || path == toggle_path || guarded_small;
    if (request.method != "POST" || (!guarded && !open)) return answer(404, "");
    if (guarded && !accepted(state, request)) {
        refuse(response);
        return Handled;
    }
    if (request.has_header("Transfer-Encoding") || !request.has_header("Content-Length")) {
        return answer(411, "send the request body with a Content-Length\n");
    }
    if (open && request.get_header_value<std::uint64_t>("Content-Length") > state.settings.small_payload_max_length) {
        return answer(413, "the request body is too large\n");
    }
    return Unhandled;
}

// ---- the page and its files ----------------------------------------------------------------

void serve_page(server_state& state, const Request& request, Response& response) {
    const auto id = request_session(request);
    if (!id || !state.sessions.valid(*id)) response.set_header("Set-Cookie", session_set_cookie(state.sessions.issue()));
    response.set_header("Cache-Control", "no-store");
    response.set_content(state.page, "text/html; charset=utf-8");
}

void serve_page_script(server_state&, const Request&, Response& response) {
    response.set_header("Cache-Control", "no-cache");
    response.set_content(page_js().data(), page_js().size(), "application/javascript; charset=utf-8");
}

void serve_chart_library(server_state&, const Request&, Response& response) {
    response.set_header("Cache-Control", "no-cache");
    response.set_content(chart_umd_js().data(), chart_umd_js().size(), "application/javascript; charset=utf-8");
}

void serve_font_stylesheet(server_state& state, const Request&, Response& response) {
    response.set_content(state.font_stylesheet, "text/css; charset=utf-8");
}

void serve_font(const std::optional<std::string>& face, Response& response) {
    if (!face) {
        response.status = 404;
        return;
    }
    response.set_header("Cache-Control", "max-age=86400");
    response.set_content(*face, "font/ttf");
}

// ---- the reactions ------------------------------------------------------------------------

void check_password(server_state& state, const Request& request, Response& response) {
    const auto text = decode_gate_request(request.body);
    const bool right = password_matches(state.settings.access_password, text.value_or(""));
    if (right) {
        const auto id = request_session(request);
        // A page from before a restart carries an id this process never issued: it gets a
        // new one, already through the gate.
        if (!id || !state.sessions.accept(*id)) {
            response.set_header("Set-Cookie", session_set_cookie(state.sessions.issue(true)));
        }
    }
    answer_json(response, encode_gate_answer(gate_styles(right)));
}

void list_toggle(server_state&, const Request& request, Response& response) {
    answer_json(response, encode_toggle_answer(show_list_func(decode_click_request(request.body))));
}

void main_update(server_state& state, const Request& request, Response& response) {
    if (!accepted(state, request)) return refuse(response);
    // The uploads stay where they stand in the body, which the workspace may keep.
    auto body = std::make_shared<const std::string>(std::move(const_cast<Request&>(request).body));
    const update_call call = decode_update_call(std::move(body));
    const update_answer answer = pattern_func(state.workspace, call.request);
    answer_json(response, encode_update_answer(answer, state.chart_cache, call.shown_charts, call.shown_numbering));
}

// Neither takes the workspace lock: they are asked while a calculation holds it.
void progress(server_state& state, const Request& request, Response& response) {
    if (!accepted(state, request)) return refuse(response);
    reaction_inputs(request.body, 0);
    answer_json(response, encode_progress_answer(calculation_progress_report(state.workspace)));
}

void calculation_stop(server_state& state, const Request& request, Response& response) {
    if (!accepted(state, request)) return refuse(response);
    reaction_inputs(request.body, 0);
    answer_json(response, encode_stop_answer(stop_calculation(state.workspace)));
}

// Explore eps: the workspace lock is held only while the values are copied.
void eps_sweep(server_state& state, const Request& request, Response& response) {
    if (!accepted(state, request)) return refuse(response);
    answer_json(response, encode_sweep_answer(state.sweeps.run(state.workspace, decode_sweep_request(request.body))));
}

void eps_sweep_progress(server_state& state, const Request& request, Response& response) {
    if (!accepted(state, request)) return refuse(response);
    reaction_inputs(request.body, 0);
    answer_json(response, encode_progress_answer(state.sweeps.progress()));
}

void eps_sweep_stop(server_state& state, const Request& request, Response& response) {
    if (!accepted(state, request)) return refuse(response);
    reaction_inputs(request.body, 0);
    answer_json(response, encode_stop_answer(state.sweeps.stop()));
}

void chart_archive(server_state& state, const Request& request, Response& response) {
    if (!accepted(state, request)) return refuse(response);
    decode_click_request(request.body);  // the count plays no part, but must be one
    const std::string archive = func(state.workspace);
    response.set_header("Content-Disposition", "attachment; filename=\"charts.zip\"");
    response.set_content(archive, "application/zip");
}

}  // namespace

server_state::server_state(Workspace& workspace_, server_settings settings_, lato_fonts fonts_)
    : workspace(workspace_),
      settings(std::move(settings_)),
      sessions(settings.session_limit),
      page(build_page(settings.font_service_url)),
      fonts(reported(std::move(fonts_))),
      font_stylesheet(lato_stylesheet(fonts)) {}

void set_up_server(httplib::Server& http, server_state& state) {
    const std::size_t workers = state.settings.worker_threads;
    http.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    http.set_payload_max_length(state.settings.payload_max_length);
    // The library's default also sets SO_REUSEPORT, which lets a second server share a port
    // that is taken instead of failing. Only the quick restart after TIME_WAIT is wanted.
    http.set_socket_options([](socket_t socket) {
        int yes = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    http.set_exception_handler(answer_failure);
    http.set_pre_routing_handler([&state](const Request& request, Response& response) {
        return screen(state, request, response);
    });

    http.Get("/", route(state, serve_page));
    http.Get("/page.js", route(state, serve_page_script));
    http.Get("/chart.umd.js", route(state, serve_chart_library));
    http.Get("/css2", route(state, serve_font_stylesheet));
    http.Get("/fonts/lato-400.ttf", route(state, [](server_state& s, const Request&, Response& r) {
        serve_font(s.fonts.regular, r);
    }));
    http.Get("/fonts/lato-700.ttf", route(state, [](server_state& s, const Request&, Response& r) {
        serve_font(s.fonts.bold, r);
    }));

    http.Get("/favicon.ico", [](const Request&, Response& r) { r.status = 204; });

    http.Post(gate_path, route(state, check_password));
    http.Post(toggle_path, route(state, list_toggle));
    http.Post(update_path, route(state, main_update));
    http.Post(archive_path, route(state, chart_archive));
    http.Post(progress_path, route(state, progress));
    http.Post(stop_path, route(state, calculation_stop));
    http.Post(sweep_path, route(state, eps_sweep));
    http.Post(sweep_progress_path, route(state, eps_sweep_progress));
    http.Post(sweep_stop_path, route(state, eps_sweep_stop));
}

}  // namespace tunnel
