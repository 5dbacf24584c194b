// The route table and its handlers: each reads its request, does its work and encodes the answer.
#include "app/launcher/routes.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <iostream>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/launcher/hosts.hpp"
#include "app/launcher/report.hpp"
#include "app/web/archive.hpp"
#include "app/web/gate.hpp"
#include "app/web/page.hpp"
#include "app/web/request_reader.hpp"
#include "app/workspace/table_files.hpp"
#include "app/workspace/update.hpp"

namespace tunnel {

namespace {

constexpr const char* json_type = "application/json";
constexpr const char* text_type = "text/plain; charset=utf-8";

lato_fonts reported(lato_fonts fonts) {
    if (!fonts.regular || !fonts.bold) {
        std::cerr << "Lato fonts not found (" << lato_regular_path << ", " << lato_bold_path
                  << "): /css2 serves an empty stylesheet\n";
    }
    return fonts;
}

std::vector<std::string> answered_host_names(const server_settings& settings) {
    std::vector<std::string> names = machine_host_names();
    for (const std::string& name : settings.allowed_hosts) {
        for (std::string& listed : host_list(name)) names.push_back(std::move(listed));
    }
    return names;
}

bool accepted(server_state& state, std::string_view cookie) {
    const auto id = session_cookie(cookie);
    return id && state.sessions.accepted(*id);
}

std::string set_cookie(server_state& state, std::string_view id) {
    return session_set_cookie(id, !state.settings.tls_cert.empty());
}

constexpr const char* outside_gate = "the access password is needed: reload the page and enter it\n";

void refuse_outside_gate(http_response& response) { response.set_text(403, outside_gate); }

// JSON answers go out uncompressed: for a few megabytes of chart cards, sending them takes
// milliseconds on any network where compressing them would take longer.
void answer_json(http_response& response, answer_body body) {
    response.content_type = json_type;
    response.body = std::move(body);
}

void answer_json(http_response& response, std::string body) {
    response.content_type = json_type;
    response.body = std::move(body);
}

// ---- the page and its files ----------------------------------------------------------------

void serve_page(server_state& state, http_request& request, http_response& response) {
    const auto id = session_cookie(request.cookie);
    if (!id || !state.sessions.valid(*id)) response.headers.emplace_back("Set-Cookie", set_cookie(state, state.sessions.issue()));
    response.headers.emplace_back("Cache-Control", "no-store");
    response.content_type = "text/html; charset=utf-8";
    response.body = std::string_view(state.page);
}

// page.js and the modules it imports: one route answers every path page_scripts() lists, so
// that a new module is served without a route of its own; any other path is refused by the
// screening as no route.
bool is_page_script(std::string_view path) { return find_page_script(path) != nullptr; }

void serve_page_script(server_state&, http_request& request, http_response& response) {
    const page_script* script = find_page_script(request.path);
    if (!script) {
        response.status = 404;
        return;
    }
    response.headers.emplace_back("Cache-Control", "no-cache");
    response.content_type = "application/javascript; charset=utf-8";
    response.body = script->text();
}

void serve_chart_library(server_state&, http_request&, http_response& response) {
    response.headers.emplace_back("Cache-Control", "no-cache");
    response.content_type = "application/javascript; charset=utf-8";
    response.body = chart_umd_js();
}

void serve_font_stylesheet(server_state& state, http_request&, http_response& response) {
    response.content_type = "text/css; charset=utf-8";
    response.body = std::string_view(state.font_stylesheet);
}

void serve_font(const std::optional<std::string>& face, http_response& response) {
    if (!face) {
        response.status = 404;
        return;
    }
    response.headers.emplace_back("Cache-Control", "max-age=86400");
    response.content_type = "font/ttf";
    response.body = std::string_view(*face);
}

void serve_regular_font(server_state& state, http_request&, http_response& response) {
    serve_font(state.fonts.regular, response);
}

void serve_bold_font(server_state& state, http_request&, http_response& response) {
    serve_font(state.fonts.bold, response);
}

void serve_no_icon(server_state&, http_request&, http_response& response) { response.status = 204; }

// ---- the reactions ------------------------------------------------------------------------

void check_password(server_state& state, http_request& request, http_response& response) {
    const auto text = decode_gate_request(request.body);
    const bool right = password_matches(state.settings.access_password, text.value_or(""));
    if (right) {
        const auto id = session_cookie(request.cookie);
        // A page from before a restart carries an id this process never issued: it gets a
        // new one, already through the gate.
        if (!id || !state.sessions.accept(*id)) {
            response.headers.emplace_back("Set-Cookie", set_cookie(state, state.sessions.issue(true)));
        }
    } else {
        state.guesses.wrong_answer(guess_source(request.client_address));
    }
    answer_json(response, encode_gate_answer(gate_styles(right)));
}

void list_toggle(server_state&, http_request& request, http_response& response) {
    answer_json(response, encode_toggle_answer(show_list_func(decode_click_request(request.body))));
}

void main_update(server_state& state, http_request& request, http_response& response) {
    // The uploads stay where they stand in the body, which the workspace may keep.
    update_call call = decode_update_call(std::make_shared<const std::string>(std::move(request.body)));
    state.uploads.take_into(call.request);
    const update_answer answer = pattern_func(state.workspace, call.request);
    answer_json(response, encode_update_answer(answer, state.chart_cache, call.shown_charts, call.shown_numbering));
}

// The sessions a page that passed the gate may restore, or the work in force it may show.
void session_list(server_state& state, http_request& request, http_response& response) {
    reaction_inputs(request.body, 0);
    answer_json(response, encode_sessions_answer(offered_sessions(state.workspace)));
}

// A file chosen in an upload area, sent as it is, as the whole body: kept until the update
// that names its token takes it up, so it is read at the speed of the disk and the parser
// rather than of a text encoding.
void upload_file(server_state& state, http_request& request, http_response& response, upload_area area) {
    const std::string token = state.uploads.put(area, std::make_shared<const std::string>(std::move(request.body)));
    answer_json(response, encode_upload_answer(token));
}

void upload_data(server_state& state, http_request& request, http_response& response) {
    upload_file(state, request, response, upload_area::data);
}

void upload_patterns(server_state& state, http_request& request, http_response& response) {
    upload_file(state, request, response, upload_area::patterns);
}

// The values of the chart cards of the set named, as raw little-endian doubles; 404 once
// another set has replaced it (the page then gets the new set with its next answer).
void chart_values(server_state& state, http_request& request, http_response& response) {
    const auto values = state.chart_cache.values(decode_chart_values_request(request.body));
    if (!values) {
        response.set_text(404, "these charts have been replaced; draw them again\n");
        return;
    }
    response.content_type = "application/octet-stream";
    response.body = answer_body{{}, values, {}};
}

// The archive goes out as it is drawn. Without a stream to send it on (a caller of the
// routes other than the HTTP layer), it is answered whole.
void send_archive(server_state& state, http_request& request, http_response& response) {
    response.headers.emplace_back("Content-Disposition", "attachment; filename=\"charts.zip\"");
    response.content_type = "application/zip";
    if (!request.stream) {
        response.body = func(state.workspace);
        return;
    }
    answer_stream& stream = *request.stream;
    func(state.workspace, [&](std::string&& bytes) { stream.send(response, std::move(bytes)); });
}

// {"inputs":[count]} answers the archive itself; with "link": true, a link that the page
// opens as a download of the browser's own, which writes the file as it arrives: the
// inputs are checked first, so that what cannot be drawn fails here, with its reason.
void chart_archive(server_state& state, http_request& request, http_response& response) {
    const archive_request asked = decode_archive_request(request.body);  // the count plays no part
    if (!asked.link) return send_archive(state, request, response);
    check_archive_inputs(state.workspace);
    const std::string ticket = state.archive_downloads.issue(session_cookie(request.cookie).value_or(""));
    answer_json(response, "{\"href\":\"/charts.zip?ticket=" + ticket + "\"}");
}

std::string_view query_value(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const std::string_view pair = query.substr(0, query.find('&'));
        query.remove_prefix(std::min(query.size(), pair.size() + 1));
        if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
            return pair.substr(name.size() + 1);
        }
    }
    return {};
}

// The download that a link opens: once per ticket, from the session that asked for it.
// How it ended is kept for archive_outcome, since the page does not see this answer.
void chart_archive_download(server_state& state, http_request& request, http_response& response) {
    const std::string ticket(query_value(request.query, "ticket"));
    if (!state.archive_downloads.take(ticket, session_cookie(request.cookie).value_or(""))) {
        response.set_text(404, "this archive link has been used or has expired\n");
        return;
    }
    try {
        send_archive(state, request, response);
        state.archive_downloads.finish(ticket, std::nullopt);
    } catch (...) {
        state.archive_downloads.finish(ticket, failure_message(std::current_exception()));
        throw;
    }
}

// How the download of a link ended: {"done": false} while it runs (or has not started),
// {"done": true, "failure": null or the reason}.
void chart_archive_outcome(server_state& state, http_request& request, http_response& response) {
    const auto inputs = reaction_inputs(request.body, 1);
    const auto seen = state.archive_downloads.look(inputs[0].text(), session_cookie(request.cookie).value_or(""));
    if (!seen) {
        response.set_text(404, "no such archive link\n");
        return;
    }
    using state_t = archive_links::state;
    nlohmann::json answer{{"done", seen->now == state_t::done || seen->now == state_t::failed}, {"failure", nullptr}};
    if (seen->now == state_t::failed) answer["failure"] = seen->failure;
    answer_json(response, answer.dump());
}

// Neither takes the workspace lock: they are asked while a calculation holds it.
void report_progress(server_state& state, http_request& request, http_response& response) {
    reaction_inputs(request.body, 0);
    answer_json(response, encode_progress_answer(calculation_progress_report(state.workspace)));
}

// Stops the work that was running when the Stop came in, never work that started later.
void calculation_stop(server_state& state, http_request& request, http_response& response) {
    reaction_inputs(request.body, 0);
    answer_json(response, encode_stop_answer(stop_calculation(state.workspace, request.arrived_ns)));
}

// Explore eps: the turn at the workspace is held only while the values are copied.
void eps_sweep(server_state& state, http_request& request, http_response& response) {
    const eps_sweep_request fields = decode_sweep_request(request.body);
    try {
        eps_sweep_values(fields);
    } catch (const error& e) {
        throw bad_request(e.what());
    }
    answer_json(response, encode_sweep_answer(state.sweeps.run(state.workspace, fields, [&] { request.turn.end(); })));
}

void eps_sweep_progress(server_state& state, http_request& request, http_response& response) {
    reaction_inputs(request.body, 0);
    answer_json(response, encode_progress_answer(state.sweeps.progress()));
}

void eps_sweep_stop(server_state& state, http_request& request, http_response& response) {
    reaction_inputs(request.body, 0);
    answer_json(response, encode_stop_answer(state.sweeps.stop(request.arrived_ns)));
}

constexpr auto route_table = std::to_array<route>({
    // method  path                        gate   body                 handler  password  gives back memory
    // (and, named, whether it takes the workspace)
    {"GET", "/", false, body_limit::none, serve_page},
    {.method = "GET", .path = "/page*.js", .needs_gate = false, .body = body_limit::none,
     .handler = serve_page_script, .serves = is_page_script},
    {"GET", "/chart.umd.js", false, body_limit::none, serve_chart_library},
    {"GET", "/css2", false, body_limit::none, serve_font_stylesheet},
    {"GET", "/fonts/lato-400.ttf", false, body_limit::none, serve_regular_font},
    {"GET", "/fonts/lato-700.ttf", false, body_limit::none, serve_bold_font},
    {"GET", "/favicon.ico", false, body_limit::none, serve_no_icon},
    {"POST", "/reaction/check_password", false, body_limit::small, check_password, true},
    {"POST", "/reaction/show_list_func", false, body_limit::small, list_toggle},
    {.method = "POST", .path = "/reaction/pattern_func", .needs_gate = true, .body = body_limit::large,
     .handler = main_update, .gives_back_memory = true, .takes_workspace = true},
    {"POST", "/reaction/upload_data", true, body_limit::large, upload_data},
    {"POST", "/reaction/upload_patterns", true, body_limit::large, upload_patterns},
    {.method = "POST", .path = "/reaction/func", .needs_gate = true, .body = body_limit::small,
     .handler = chart_archive, .gives_back_memory = true, .takes_workspace = true},
    {.method = "GET", .path = "/charts.zip", .needs_gate = true, .body = body_limit::none,
     .handler = chart_archive_download, .gives_back_memory = true, .takes_workspace = true},
    {"POST", "/reaction/archive_outcome", true, body_limit::small, chart_archive_outcome},
    {"POST", "/reaction/chart_values", true, body_limit::small, chart_values, false, true},
    {"POST", "/reaction/progress", true, body_limit::small, report_progress},
    {"POST", "/reaction/stop", true, body_limit::small, calculation_stop},
    {.method = "POST", .path = "/reaction/sweep", .needs_gate = true, .body = body_limit::small,
     .handler = eps_sweep, .gives_back_memory = true, .takes_workspace = true},
    {"POST", "/reaction/sweep_progress", true, body_limit::small, eps_sweep_progress},
    {"POST", "/reaction/sweep_stop", true, body_limit::small, eps_sweep_stop},
    {"POST", "/reaction/sessions", true, body_limit::small, session_list},
});

http_response refusal(int status, std::string text) {
    http_response response;
    response.set_text(status, std::move(text));
    return response;
}

}  // namespace

void http_response::set_text(int status_, std::string text) {
    status = status_;
    content_type = text_type;
    body = std::move(text);
}

std::size_t body_size(const response_body& body) {
    return std::visit([](const auto& b) -> std::size_t { return b.size(); }, body);
}

std::span<const route> routes() { return route_table; }

server_state::server_state(Workspace& workspace_, server_settings settings_, lato_fonts fonts_)
    : workspace(workspace_),
      settings(std::move(settings_)),
      sessions(settings.session_limit, settings.session_idle_limit, settings.clock),
      guesses(settings.guessing, settings.clock),
      workspace_turns(settings.workspace_waiting_per_session),
      host_names(answered_host_names(settings)),
      page(build_page(settings.font_service_url)),
      fonts(reported(std::move(fonts_))),
      font_stylesheet(lato_stylesheet(fonts)),
      archive_downloads(settings.clock) {}

screening screen(server_state& state, const request_head& head) {
    if (head.host_count != 1 || !host_allowed(head.host, state.host_names)) {
        return {nullptr, refusal(403, "this server does not answer for that host name\n")};
    }
    if (head.target.size() > state.settings.request_line_limit) {
        return {nullptr, refusal(414, "the request target is too long\n")};
    }
    const std::string_view path = head.target.substr(0, head.target.find('?'));
    const std::string_view method = head.method == "HEAD" ? std::string_view("GET") : head.method;
    const auto found = std::find_if(route_table.begin(), route_table.end(), [&](const route& r) {
        return r.method == method && (r.serves ? r.serves(path) : r.path == path);
    });
    if (found == route_table.end()) return {nullptr, refusal(404, "")};
    if (found->needs_gate && !accepted(state, head.cookie)) {
        return {nullptr, refusal(403, outside_gate)};
    }
    const bool has_body = head.transfer_encoding || head.content_length.value_or(0) > 0;
    if (found->body == body_limit::none) {
        if (has_body) return {nullptr, refusal(413, "this request takes no body\n")};
        return {&*found, std::nullopt};
    }
    if (head.transfer_encoding || !head.content_length) {
        return {nullptr, refusal(411, "send the request body with a Content-Length\n")};
    }
    const std::size_t limit = found->body == body_limit::small ? state.settings.small_payload_max_length
                                                               : state.settings.payload_max_length;
    if (*head.content_length > limit) return {nullptr, refusal(413, "the request body is too large\n")};
    return {&*found, std::nullopt};
}

http_response run_route(server_state& state, const route& to, http_request& request) {
    http_response response;
    try {
        // The session may have ended while the body came in.
        if (to.needs_gate && !accepted(state, request.cookie)) {
            refuse_outside_gate(response);
            return response;
        }
        to.handler(state, request, response);
    } catch (const bad_request& e) {
        response = http_response{};
        response.set_text(400, std::string(e.what()) + "\n");
    } catch (const malformed_upload& e) {
        response = http_response{};
        response.set_text(400, std::string(e.what()) + "\n");
    } catch (const unknown_upload&) {
        response = http_response{};
        response.content_type = json_type;
        response.status = 409;
        response.body = encode_resend_answer();
    } catch (...) {
        // The console gets the whole report, the page the message without the place.
        report_failure(request.method, request.path, std::current_exception());
        response = http_response{};
        response.set_text(500, failure_message(std::current_exception()) + "\n");
    }
    return response;
}

}  // namespace tunnel
