// The workbench server in-process: the page and its files, the gate, the reactions and
// their failures, the body limit, large bodies, and serving while an update holds the
// workspace.
#include <gtest/gtest.h>

#include <netinet/tcp.h>

#include <cstring>
#include <future>
#include <iostream>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>

#include "app/web/page.hpp"
#include "mathmodel/error.hpp"
#include "test_server.hpp"

namespace {

using nlohmann::json;


// Takes the "outputs" array out of a reaction's JSON answer. The caller must hold a received
// response whose body is JSON: a Result without a response has nothing to dereference, and a
// plain-text error makes json::parse throw. So check the status first wherever a failure is
// likely.
json outputs(const httplib::Result& result) { return json::parse(result->body)["outputs"]; }

// The style that both upload outputs are expected to carry once the gate opens. It is compared as
// parsed JSON, so the order of the keys written here does not matter.
json upload_style() {
    return json::parse(R"({"width":"100%","height":"60px","lineHeight":"60px","borderWidth":"1px",
        "borderStyle":"dashed","borderRadius":"5px","textAlign":"center","margin":"10px"})");
}

// Collects what is written to std::cerr while it lives.
struct captured_cerr {
    // Swaps the buffer of std::cerr and keeps the one it had. The members are initialised in the
    // order they are declared, so text must stay above old: its buffer has to exist before
    // std::cerr is pointed at it.
    captured_cerr() : old(std::cerr.rdbuf(text.rdbuf())) {}
    // Runs before text is destroyed, so std::cerr is back on its own buffer by the time the
    // captured one goes away.
    ~captured_cerr() { std::cerr.rdbuf(old); }
    std::ostringstream text;
    std::streambuf* old;
};

// Follows the session cookie through three visits: a first one without a cookie, a second with the
// cookie just received, and one with a well-formed id from elsewhere. The test browser takes a new
// cookie over into its session field, which the last check relies on.
TEST(ServerPage, page_hands_out_a_session_once) {
    test::server server;
    test::browser browser(server);
    const auto first = browser.get("/");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(first->body, tunnel::build_page(""));
    const std::string cookie = first->get_header_value("Set-Cookie");
    // regex_match has to cover the whole header, so an attribute added, dropped or reordered fails
    // here, as does an id that is not exactly 32 lowercase hex digits.
    EXPECT_TRUE(std::regex_match(cookie, std::regex("session=[0-9a-f]{32}; Path=/; HttpOnly; SameSite=Strict"))) << cookie;

    const auto again = browser.get("/");
    EXPECT_FALSE(again->has_header("Set-Cookie")) << "a known session keeps its cookie";

    test::browser stranger(server);
    stranger.session = "session=0123456789abcdef0123456789abcdef";
    const auto foreign = stranger.get("/");
    EXPECT_TRUE(foreign->has_header("Set-Cookie")) << "an id this process never issued is replaced";
    EXPECT_NE(stranger.session, "session=0123456789abcdef0123456789abcdef");
}

// Asks through a bare client that sends no session cookie, so the test also holds that the
// scripts, the stylesheet and the fonts are answered ahead of the password.
TEST(ServerPage, browser_files_are_served_from_memory) {
    test::server server;
    auto client = server.client();
    struct row {
        const char* path;
        const char* type;
        std::string_view body;
    };
    std::vector<row> rows{{"/chart.umd.js", "application/javascript; charset=utf-8", tunnel::chart_umd_js()}};
    for (const auto& script : tunnel::page_scripts()) {
        // The row keeps a pointer and a view, not copies, so the script's path and text must
        // outlive rows. The path is also read as a C string and needs its terminating null.
        rows.push_back({script.path.data(), "application/javascript; charset=utf-8", script.text()});
    }
    for (const row& r : rows) {
        const auto result = client.Get(r.path);
        ASSERT_TRUE(result) << r.path;
        EXPECT_EQ(result->status, 200) << r.path;
        EXPECT_EQ(result->get_header_value("Content-Type"), r.type) << r.path;
        EXPECT_EQ(result->body, r.body) << r.path;
    }
    // The loop compares the served text with the same embedded text, so an empty embed would match
    // itself. This floor on the size catches that case.
    EXPECT_GT(tunnel::chart_umd_js().size(), 100000u);

    const auto css = client.Get("/css2?family=Lato:wght@400;700&display=swap");
    EXPECT_EQ(css->status, 200);
    EXPECT_EQ(css->get_header_value("Content-Type"), "text/css; charset=utf-8");
    EXPECT_EQ(css->body, server.state.font_stylesheet);
    // The regular font may be absent on the machine that runs the test; its route is then not
    // checked, while the stylesheet above still has to equal what the state holds.
    if (server.state.fonts.regular) {
        const auto font = client.Get("/fonts/lato-400.ttf");
        EXPECT_EQ(font->status, 200);
        EXPECT_EQ(font->get_header_value("Content-Type"), "font/ttf");
        EXPECT_EQ(font->body, *server.state.fonts.regular);
    }
}

// Builds the state directly with no fonts in it, so the outcome does not depend on those
// installed. The capture is declared before the state because the message is expected while the
// state is being constructed.
TEST(ServerPage, missing_fonts_leave_an_empty_stylesheet_and_say_so) {
    tunnel::Workspace workspace;
    captured_cerr cerr;
    tunnel::server_state state(workspace, test::settings_with(test::password), tunnel::lato_fonts{});
    EXPECT_EQ(state.font_stylesheet, "");
    EXPECT_NE(cerr.text.str().find("/css2 serves an empty stylesheet"), std::string::npos);
}

TEST(ServerPage, font_service_address_goes_into_the_link) {
    auto settings = test::settings_with(test::password);
    settings.font_service_url = "https://fonts.example.org";
    test::server server(settings);
    const auto page = server.client().Get("/");
    // The address is set without a trailing slash and the page appends the path. The ampersand of
    // the query stands as &amp; because the link is an HTML attribute; the browser turns it back
    // before it asks.
    EXPECT_NE(page->body.find(R"(<link rel="stylesheet" href="https://fonts.example.org/css2?family=Lato:wght@400;700&amp;display=swap">)"),
              std::string::npos);
}

// Passes the gate and then proves the admission by an update with the same cookie: the styles in
// the answer merely change what the page shows, while the 200 at the end shows that the server
// remembers the session.
TEST(ServerGate, right_password_opens_the_gate_and_admits_the_session) {
    test::server server;
    test::browser browser(server);
    browser.get("/");
    const std::string session = browser.session;
    const auto answer = browser.post("check_password", {test::password});
    ASSERT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(outputs(answer), json::array({json{{"display", "none"}}, upload_style(), upload_style()}));
    EXPECT_EQ(browser.session, session) << "the session that passed keeps its id";
    EXPECT_EQ(browser.post("pattern_func", test::update_inputs())->status, 200);
}

// Checks each refusal twice: in the answer, which keeps the gate visible and both uploads hidden,
// and in an update that must still get 403. A wrong password is an ordinary answer with status
// 200, not an HTTP error.
TEST(ServerGate, other_texts_and_an_empty_setting_let_nobody_through) {
    struct row {
        std::optional<std::string> setting;
        json text;
    };
    // The first five rows are texts that differ from a password that is set. In the sixth, setting
    // and text are both empty and so equal, yet equality must not admit. The last two leave the
    // setting out altogether, where neither an empty text nor the usual password may pass.
    const std::vector<row> rows = {
        {test::password, "QWERTYUIOPASDFG"},
        {test::password, std::string(test::password) + " "},
        {test::password, ""},
        {test::password, nullptr},
        {test::password, "qwertyuiopasdf"},
        {std::string(), ""},
        {std::nullopt, ""},
        {std::nullopt, test::password},
    };
    const json refused = json::array({json{{"display", "block"}}, json{{"display", "none"}}, json{{"display", "none"}}});
    for (const auto& r : rows) {
        // A new server for each row, so that no session or admission carries over from the row
        // before.
        test::server server(test::settings_with(r.setting));
        test::browser browser(server);
        browser.get("/");
        // The array is spelled out because braces round a single json value may copy that value
        // instead of wrapping it in a list.
        const auto answer = browser.post("check_password", json::array({r.text}));
        ASSERT_EQ(answer->status, 200);
        EXPECT_EQ(outputs(answer), refused) << r.text;
        EXPECT_EQ(browser.post("pattern_func", test::update_inputs())->status, 403) << r.text;
    }
}

// The browser posts the password without loading the page first, under an id this server does not
// know. One answer has to do both things: issue a new cookie and admit the session behind it,
// since the update that follows uses that cookie at once.
TEST(ServerGate, a_page_from_before_a_restart_gets_a_new_admitted_session) {
    test::server server;
    test::browser browser(server);
    browser.session = "session=0123456789abcdef0123456789abcdef";  // never issued here
    const auto answer = browser.post("check_password", {test::password});
    ASSERT_TRUE(answer->has_header("Set-Cookie"));
    EXPECT_NE(browser.session, "session=0123456789abcdef0123456789abcdef");
    EXPECT_EQ(browser.post("pattern_func", test::update_inputs())->status, 200);
}

// Pins the answer of an update position by position, since the page finds each output by its
// index. It runs three updates on one server, the load, the draw and the same draw repeated, and
// their order matters: the later checks compare chart set ids from the earlier answers.
TEST(ServerReactions, update_answer_wire_format) {
    test::server server;
    test::browser browser(server);
    browser.enter();

    const auto loaded = browser.post("pattern_func", test::update_inputs(test::data_url(test::small_csv)));
    ASSERT_EQ(loaded->status, 200) << loaded->body;
    EXPECT_EQ(loaded->get_header_value("Content-Type"), "application/json");
    const json out = outputs(loaded);
    ASSERT_EQ(out.size(), 14u);
    const json shown = {{"display", "block"}};
    for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 8}) EXPECT_EQ(out[i], shown) << "output " << i;

    const json& status = out[9];
    ASSERT_EQ(status.size(), 3u);
    EXPECT_EQ(status[0]["type"], "text");
    EXPECT_EQ(status[0]["text"],
              "Clustering will be applied to the entire sample with epsilon = 0.1, h = 0.0, type of values for "
              "classtering: absolute values, type of tube = fixed, clustering will be carried out 100 times");
    // The extra parentheses keep the commas inside the braces from being read as further arguments
    // of the macro.
    EXPECT_EQ(status[1], (json{{"type", "br"}}));
    EXPECT_EQ(status[2]["type"], "a");
    EXPECT_EQ(status[2]["text"], "Download numbers of patterns");
    EXPECT_EQ(status[2]["attributes"]["id"], "download-link");
    EXPECT_EQ(status[2]["attributes"]["download"], "number_of_patterns.csv");
    EXPECT_EQ(status[2]["attributes"]["target"], "_blank");
    EXPECT_TRUE(status[2]["attributes"]["href"].get<std::string>().starts_with("data:text/csv;charset=utf-8,"));

    // With the default inputs all three objects of the small table fall into pattern 0, which is
    // why one line with a count of 3 is expected here and a single card after the draw.
    EXPECT_EQ(out[10], json::array({"Patern number 0: number of paterns 3"}));
    EXPECT_EQ(out[11]["cards"], json::array());
    // The chart set has an id even while it holds no cards, so a page can name what it shows from
    // the first answer on.
    EXPECT_TRUE(out[11]["id"].is_number_unsigned());
    EXPECT_EQ(out[12], nullptr);
    EXPECT_EQ(out[13], nullptr);

    // Draw: one card with three member traces and the mean, as a new set of cards.
    json inputs = test::update_inputs(test::data_url(test::small_csv));
    // Input 11 is the click count of the draw button. Raising it to 1 is what makes this update
    // draw; the data and the other inputs stay as they were.
    inputs[11] = 1;
    const json drawn = outputs(browser.post("pattern_func", inputs))[11];
    EXPECT_NE(drawn["id"], out[11]["id"]);
    const json& cards = drawn["cards"];
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0]["title"], "pattern 0");
    EXPECT_EQ(drawn["categories"], json::array({"a", "b", "c"})) << "the indicator names once for all cards";
    EXPECT_FALSE(cards[0].contains("categories"));
    // The traces in columns: names, runs of colour, and all values one trace after another.
    EXPECT_EQ(cards[0]["names"], json::array({"A", "B", "C", "pattern"}));
    // Colours are run lengths in the order of the names: three traces in the first colour, then
    // one in the second, which adds up to the four names above.
    EXPECT_EQ(cards[0]["colours"], json::parse(R"([["LightSkyBlue",3],["MediumPurple",1]])"));
    // Their values come apart, as raw doubles, for the set named.
    const auto values = browser.post("chart_values", json::array({drawn["id"]}));
    ASSERT_EQ(values->status, 200);
    EXPECT_EQ(values->get_header_value("Content-Type"), "application/octet-stream");
    // Four traces of three indicators make 12 doubles, 96 bytes, with no header or separator
    // between them.
    ASSERT_EQ(values->body.size(), 12 * sizeof(double));
    std::vector<double> first(3);
    // Copied out because the bytes of a string need not be aligned for double. The first three
    // values are object A's trace, and they can be compared exactly because they were not turned
    // into text on the way.
    std::memcpy(first.data(), values->body.data(), 3 * sizeof(double));
    EXPECT_EQ(first, (std::vector<double>{0.1, 0.5, 0.9}));
    EXPECT_EQ(browser.post("chart_values", json::array({out[11]["id"]}))->status, 404) << "a set replaced is gone";
    // Style keys and node fields keep their order on the wire.
    const auto unchanged = browser.post("pattern_func", inputs);
    // Searches the raw text, since json::parse into this json type sorts the keys of an object and
    // would hide their order on the wire.
    EXPECT_NE(unchanged->body.find(R"("categories":["a","b","c"],"cards":[{"title":"pattern 0","names":["A",)"), std::string::npos);
    EXPECT_EQ(outputs(unchanged)[11]["id"], drawn["id"]) << "the cards unchanged since the draw keep their number";
}

TEST(ServerReactions, answers_go_out_uncompressed) {
    // Browsers accept Brotli, which the library applies at its slowest setting.
    test::server server;
    test::browser browser(server);
    browser.enter();
    json inputs = test::update_inputs(test::data_url(test::small_csv));
    inputs[11] = 1;
    auto client = server.client();
    // Keeps the client from unpacking the body on its own, so the parse at the end reads the bytes
    // as they were sent and would fail on compressed ones.
    client.set_decompress(false);
    auto headers = browser.headers();
    headers.emplace("Accept-Encoding", "gzip, deflate, br");
    const auto answer = client.Post("/reaction/pattern_func", headers, json{{"inputs", inputs}}.dump(), "application/json");
    ASSERT_EQ(answer->status, 200);
    EXPECT_FALSE(answer->has_header("Content-Encoding"));
    EXPECT_EQ(json::parse(answer->body)["outputs"].size(), 14u);
}

// Tries two kinds of caller, one with a session that did not pass the gate and one with no cookie
// at all. Both send a file with the update, so the checks at the end can tell a refusal made up
// front from one made after the data was loaded.
TEST(ServerReactions, refused_without_the_gate_and_workspace_untouched) {
    test::server server;
    test::browser outsider(server);
    outsider.get("/");
    const auto update = outsider.post("pattern_func", test::update_inputs(test::data_url(test::small_csv)));
    EXPECT_EQ(update->status, 403);
    EXPECT_EQ(outsider.post("func", {1})->status, 403);

    test::browser no_cookie(server);
    EXPECT_EQ(no_cookie.post("pattern_func", test::update_inputs(test::data_url(test::small_csv)))->status, 403);
    EXPECT_EQ(no_cookie.post("func", {1})->status, 403);
    EXPECT_NE(update->body.find("password is needed"), std::string::npos);
    EXPECT_EQ(outsider.post("sweep", {"0.01", "0.5", "3"})->status, 403);
    for (const char* watch : {"progress", "stop", "sweep_progress", "sweep_stop"}) {
        EXPECT_EQ(outsider.post(watch, json::array())->status, 403) << watch;
        EXPECT_EQ(no_cookie.post(watch, json::array())->status, 403) << watch;
    }

    // The workspace is shared with the server's threads, so it is read under its lock. The lock is
    // taken after the last request, so that no request can wait on this test.
    std::lock_guard guard(server.workspace.lock);
    EXPECT_FALSE(server.workspace.load_data_prev);
    EXPECT_TRUE(server.workspace.index.empty());
}

TEST(ServerReactions, uploads_travel_once_and_an_unknown_token_asks_for_the_content) {
    test::server server;
    test::browser page(server);
    page.enter();
    const std::string content = test::data_url(test::small_csv);
    const auto first = json::parse(page.post("pattern_func", test::update_inputs(content))->body);
    const std::string token = first["tokens"][0];
    EXPECT_EQ(first["tokens"][1], nullptr);

    // Sends an update whose inputs carry no file and whose tokens name it instead; the second
    // token, for the pattern numbers, stays null. The shown pair is the chart set id and the
    // numbering that the page claims to have already.
    const auto by_token = [&](const std::string& name, json shown) {
        return page.post_body("pattern_func", json{{"inputs", test::update_inputs()},
                                                   {"tokens", {name, nullptr}},
                                                   {"shown", std::move(shown)}}.dump());
    };
    // The page names what it shows: the answer leaves out the cards and the export address.
    const auto again = by_token(token, {first["outputs"][11]["id"], first["numbering"]});
    ASSERT_EQ(again->status, 200);
    const auto outputs = json::parse(again->body)["outputs"];
    EXPECT_FALSE(outputs[11].contains("cards"));
    EXPECT_FALSE(outputs[9].back()["attributes"].contains("href"));
    EXPECT_EQ(json::parse(again->body)["tokens"][0], token);

    // This page claims to show nothing. The answer is a 409 whose JSON asks for the content, so a
    // page can send the file again instead of reporting a failure.
    const auto unknown = by_token(std::string(32, '0'), {nullptr, nullptr});
    EXPECT_EQ(unknown->status, 409);
    EXPECT_EQ(json::parse(unknown->body)["resend"], true);
}

// The lock is held by the test itself while the requests run on the server's threads. A reaction
// that took the lock would leave its request waiting, so an answer at all is the main result.
TEST(ServerReactions, progress_and_stop_answer_without_the_workspace_lock) {
    test::server server;
    test::browser page(server);
    page.enter();
    std::lock_guard held(server.workspace.lock);  // as a long calculation holds it
    const auto progress = page.post("progress", json::array());
    ASSERT_EQ(progress->status, 200);
    // No calculation is running although the lock is taken, so progress has to come from a state
    // of its own and not from whether the workspace is busy. In the same way stop finds nothing to
    // stop.
    EXPECT_EQ(json::parse(progress->body)["running"], false);
    const auto stop = page.post("stop", json::array());
    ASSERT_EQ(stop->status, 200);
    EXPECT_EQ(json::parse(stop->body)["stopped"], false);
    // These reactions take no inputs, and a list with one entry is refused.
    EXPECT_EQ(page.post("progress", {1})->status, 400);
}

TEST(ServerReactions, malformed_requests_get_400) {
    test::server server;
    test::browser browser(server);
    browser.enter();
    struct row {
        const char* reaction;
        std::string body;
    };
    // In order: an empty list of inputs, broken JSON, a number as the password, a text as a click
    // count, no inputs at all, and null as a click count.
    for (const row& r : {row{"pattern_func", R"({"inputs":[]})"}, row{"pattern_func", "{"},
                         row{"check_password", R"({"inputs":[1]})"}, row{"show_list_func", R"({"inputs":["1"]})"},
                         row{"show_list_func", R"({})"}, row{"func", R"({"inputs":[null]})"}}) {
        const auto answer = browser.post_body(r.reaction, r.body);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 400) << r.reaction << " " << r.body;
    }
    EXPECT_EQ(browser.post_body("pattern_func", R"({"inputs":[]})")->body, "expected 12 inputs, got 0\n")
        << "the answer says what is wrong";
    EXPECT_EQ(browser.post_body("no_such_reaction", R"({"inputs":[]})")->status, 404);

    // A click count that runs far ahead of the one its button last acted on.
    json far_ahead = test::update_inputs();
    far_ahead[10] = 1'000'001;
    EXPECT_EQ(browser.post("pattern_func", far_ahead)->status, 400);
    // The refused count must not be stored: the last count acted on is still the 0 it started
    // with.
    EXPECT_EQ(server.workspace.prev_calculate, 0);
}

TEST(ServerReactions, failing_update_answers_500_reports_and_serving_goes_on) {
    test::server server;
    test::browser browser(server);
    browser.enter();
    json inputs = test::update_inputs(test::data_url(test::small_csv));
    inputs[5] = ".";  // an eps text of digits and points that is no number

    // The capture starts after the gate has been passed, so the report counted below belongs to
    // the failing update alone.
    captured_cerr cerr;
    const auto failed = browser.post("pattern_func", inputs);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500);
    // Copied as soon as the answer is in, which requires the server to write its report before it
    // answers. The requests further down cannot add to this copy.
    const std::string report = cerr.text.str();
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << report;
    // The report names the request, the type of the error, its message and the place it was
    // thrown. It has to fit on one line, as the count above checks.
    EXPECT_TRUE(std::regex_search(report, std::regex(R"(POST /reaction/pattern_func: tunnel::error: .+ \(at .+:[0-9]+ in .+\))")))
        << report;
    EXPECT_EQ(failed->body, "eps text \".\" is not a number\n") << "the page gets the message, not the place";

    EXPECT_EQ(browser.post("show_list_func", {1})->status, 200);
    inputs[5] = "0.1";
    const auto next = browser.post("pattern_func", inputs);
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(outputs(next)[10], json::array({"Patern number 0: number of paterns 3"}))
        << "the data loaded by the failed update stays";
}

// The update comes first because the archive is made from the patterns it leaves in the workspace.
// The four bytes checked are the signature of a zip entry, and entry names are stored
// uncompressed, so the name of a chart can be found by a plain search.
TEST(ServerReactions, chart_archive_is_a_zip_attachment) {
    test::server server;
    test::browser browser(server);
    browser.enter();
    ASSERT_EQ(browser.post("pattern_func", test::update_inputs(test::data_url(test::small_csv)))->status, 200);
    const auto archive = browser.post("func", {1});
    ASSERT_EQ(archive->status, 200) << archive->body;
    EXPECT_EQ(archive->get_header_value("Content-Type"), "application/zip");
    EXPECT_EQ(archive->get_header_value("Content-Disposition"), R"(attachment; filename="charts.zip")");
    EXPECT_TRUE(archive->body.starts_with("PK\x03\x04"));
    EXPECT_NE(archive->body.find("pattern_00.png"), std::string::npos);
}

// The answer depends on the click count alone: odd shows the list, even hides it. Going 1, 2, 3
// and then back to 0 shows that no earlier count is remembered.
TEST(ServerReactions, list_toggle_needs_no_session) {
    test::server server;
    auto client = server.client();
    for (int clicks : {1, 2, 3, 0}) {
        const auto answer = client.Post("/reaction/show_list_func", json{{"inputs", {clicks}}}.dump(), "application/json");
        ASSERT_EQ(answer->status, 200);
        const bool odd = clicks % 2 == 1;
        EXPECT_EQ(outputs(answer), json::array({json{{"display", odd ? "block" : "none"}},
                                                odd ? "Hide list of patterns" : "Show list of patterns"}))
            << clicks;
    }
}

// The 2000 bytes of the file exceed the bound of 1024 whatever the encoding adds. The small update
// afterwards shows that the refusal leaves the session usable.
TEST(ServerLimits, body_beyond_the_limit_gets_413) {
    auto settings = test::settings_with(test::password);
    settings.payload_max_length = 1024;
    test::server server(settings);
    test::browser browser(server);
    browser.enter();
    const auto big = browser.post("pattern_func", test::update_inputs(test::data_url(std::string(2000, 'x'))));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);
    EXPECT_EQ(browser.post("pattern_func", test::update_inputs())->status, 200);

    test::browser stranger(server);
    stranger.get("/");
    const auto refused = stranger.post("pattern_func", test::update_inputs(test::data_url(std::string(2000, 'x'))));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403) << "the gate is checked before the length";
}

TEST(ServerLimits, bodies_are_refused_on_their_headers_before_they_are_read) {
    // Each request announces 512 MiB and sends a few bytes of it. A server that read the
    // body before deciding would wait for the rest until its read timeout and answer 400.
    test::server server;
    test::browser admitted(server);
    admitted.enter();
    test::browser outsider(server);
    outsider.get("/");
    // 512 MiB is below the default limit for updates, so for pattern_func and func the gate is
    // what refuses. The 413 rows use check_password and show_list_func, whose own bound is 64 KiB.
    const std::size_t announced = std::size_t{512} << 20;
    const std::string refused = "the access password is needed: reload the page and enter it\n";
    const std::string too_large = "the request body is too large\n";
    struct row {
        std::string path;
        std::string cookie;
        int status;
        std::string body;
    };
    const std::vector<row> rows = {
        {"/reaction/pattern_func", outsider.session, 403, refused},
        {"/reaction/pattern_func", "", 403, refused},
        {"/reaction/pattern_func", "session=0123456789abcdef0123456789abcdef", 403, refused},
        {"/reaction/func", outsider.session, 403, refused},
        {"/reaction/check_password", admitted.session, 413, too_large},
        {"/reaction/show_list_func", "", 413, too_large},
        {"/reaction/no_such_reaction", admitted.session, 404, ""},
        {"/", admitted.session, 404, ""},
    };
    for (const auto& r : rows) {
        // Written to the socket by hand, because an ordinary client would send a body as long as
        // the length it announces. Closed early or not, the answer must come from the head alone.
        const auto answer = test::raw_exchange(server.port, test::post_head(r.path, announced, r.cookie) + R"({"inputs":[")");
        EXPECT_EQ(answer.status, r.status) << r.path << " " << r.cookie;
        EXPECT_EQ(answer.body, r.body) << r.path << " " << r.cookie;
    }
    EXPECT_EQ(admitted.post("pattern_func", test::update_inputs())->status, 200) << "serving goes on";
}

TEST(ServerLimits, gate_and_toggle_bodies_are_small) {
    test::server server;
    test::browser browser(server);
    browser.get("/");
    const std::size_t bound = tunnel::server_settings{}.small_payload_max_length;
    EXPECT_EQ(bound, std::size_t{64} << 10);
    // The frame is 15 bytes, so fits is 65536 - 15 = 65521 letters and the whole body lands on the
    // bound exactly. One more letter makes 65537 and is refused.
    const std::string frame = R"({"inputs":[""]})";
    const std::string fits(bound - frame.size(), 'x');
    EXPECT_EQ(browser.post("check_password", {fits})->status, 200);
    EXPECT_EQ(browser.post("check_password", {fits + "x"})->status, 413);
    // Blanks after the JSON are valid, so this body can be refused for its length and for nothing
    // else.
    EXPECT_EQ(browser.post_body("show_list_func", R"({"inputs":[1]})" + std::string(bound, ' '))->status, 413);
}

TEST(ServerLimits, bodies_need_a_declared_length) {
    // The library's body limit holds only for a declared length.
    test::server server;
    test::browser browser(server);
    browser.enter();
    const std::string body = nlohmann::json{{"inputs", test::update_inputs()}}.dump();
    std::ostringstream chunked;
    // Sends a correct chunked request, with the chunk's size in hex as the format demands, from an
    // admitted session. What is left to refuse is the missing Content-Length.
    chunked << "POST /reaction/pattern_func HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " << browser.session
            << "\r\nTransfer-Encoding: chunked\r\n\r\n"
            << std::hex << body.size() << "\r\n" << body << "\r\n0\r\n\r\n";
    EXPECT_EQ(test::raw_exchange(server.port, chunked.str()).status, 411);
    const std::string unmeasured = "POST /reaction/check_password HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + body;
    EXPECT_EQ(test::raw_exchange(server.port, unmeasured).status, 411);
    // The same body with a declared length is accepted, which rules out its content as the reason
    // for the 411s.
    EXPECT_EQ(browser.post_body("pattern_func", body)->status, 200);
}

TEST(ServerLimits, default_limit_admits_256_mib_files_as_data_urls) {
    const std::size_t file = std::size_t{256} << 20;
    // Base64 turns every started group of 3 bytes into 4 characters: 256 MiB is 268435456 bytes,
    // which gives 357913944 characters, and 357914008 with the 64 added on top. The default limit
    // of 768 MiB is 805306368.
    const std::size_t encoded = (file + 2) / 3 * 4 + 64;
    EXPECT_GE(tunnel::server_settings{}.payload_max_length, encoded);
    EXPECT_EQ(tunnel::server_settings{}.payload_max_length, std::size_t{768} << 20);
}

// Holds that binding is exclusive. With a socket option such as SO_REUSEPORT on both sides, the
// system could let two servers share the port and split the connections between them. The error
// has to come from the constructor and name the address and port.
TEST(ServerLimits, a_taken_port_cannot_be_bound_again) {
    test::server first;
    tunnel::Workspace workspace;
    tunnel::server_state state(workspace, test::settings_with(test::password));
    try {
        tunnel::http_server second(state, "127.0.0.1", static_cast<std::uint16_t>(first.port));
        FAIL() << "a second server took the port";
    } catch (const tunnel::error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot listen on 127.0.0.1:" + std::to_string(first.port)), std::string::npos)
            << e.what();
    }
}

TEST(ServerBodies, a_large_body_in_odd_pieces_arrives_whole_and_the_next_request_follows) {
    test::server server;
    test::browser browser(server);
    browser.enter();
    // A union the workspace refuses comes back in the answer as it was sent: several MiB of
    // text that must arrive byte for byte.
    std::mt19937 random(7);
    std::string text;
    while (text.size() < (std::size_t{5} << 20) + 3) text += "0123456789 ;"[random() % 12];
    text += 'x';
    json inputs = test::update_inputs(test::data_url(test::small_csv));
    // Input 2 is the union, and its text comes back as output 12. It is 5242884 characters long
    // with the closing letter, which would be missing if the end of the body were lost.
    inputs[2] = text;
    const std::string body = json{{"inputs", inputs}}.dump();
    const std::string next = "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

    for (const std::string_view expect : {"", "Expect: 100-continue\r\n"}) {
        std::string head = test::post_head("/reaction/pattern_func", body.size(), browser.session);
        // The head ends in an empty line, so inserting two characters before its end puts the
        // extra header in front of that line. On the first pass the text is empty and the head
        // stays as it is.
        head.insert(head.size() - 2, expect);
        const std::string wire = head + body + next;
        test::raw_connection connection(server.port);
        const int one = 1;
        // Turns off the delay that gathers small writes, so that the pieces of 1 and 17 bytes have
        // a chance to reach the server on their own.
        setsockopt(connection.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The head with the body's first bytes in one piece, then pieces of odd sizes, the
        // last with the next request behind the body.
        std::size_t at = head.size() + 1000;
        ASSERT_TRUE(connection.send(wire.substr(0, at))) << expect;
        const std::size_t pieces[] = {1, 4095, 65537, (std::size_t{1} << 20) + 3, 17, 300'001};
        for (std::size_t k = 0; at < wire.size(); ++k) {
            // The list of sizes adds up to 1418230 bytes and repeats, so the body takes three full
            // rounds and part of a fourth. The minimum cuts the last piece to what is left.
            const std::size_t piece = std::min(pieces[k % std::size(pieces)], wire.size() - at);
            ASSERT_TRUE(connection.send(std::string_view(wire).substr(at, piece))) << expect;
            at += piece;
        }
        // The interim answer 100 comes before the real one on the same connection. It has to be
        // read off here, or the next read would take it for the answer to the update.
        if (!expect.empty()) {
            EXPECT_EQ(connection.read_answer().status, 100);
        }
        const auto answer = connection.read_answer();
        ASSERT_EQ(answer.status, 200) << expect << answer.body.substr(0, 200);
        const json echoed = json::parse(answer.body)["outputs"][12];
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
        EXPECT_TRUE(echoed == text) << expect << "the body came apart";
        // The next request was already on the wire behind the body. It is understood only if the
        // server consumed exactly the declared length: a byte too few or too many would spoil its
        // first line.
        EXPECT_EQ(connection.read_answer().status, 204) << expect << "the request after the body";
    }
}

TEST(ServerConcurrency, page_gate_and_toggle_are_served_while_an_update_holds_the_workspace) {
    test::server server;
    test::browser browser(server);
    browser.enter();
    test::browser other(server);

    // A unique_lock, because it has to be released by hand before the end of the test.
    std::unique_lock hold(server.workspace.lock);
    auto update = std::async(std::launch::async, [&] {
        test::browser waiting(server);
        // Borrows the admitted session, so the update gets past the gate and on to the workspace
        // lock without a password request of its own.
        waiting.session = browser.session;
        return waiting.post("pattern_func", test::update_inputs(test::data_url(test::small_csv)))->status;
    });

    // Up to the unlock these checks are EXPECT, not ASSERT: leaving the test early would destroy
    // the future, whose destructor waits for a task that the held lock still blocks.
    EXPECT_EQ(other.get("/")->status, 200);
    EXPECT_EQ(other.post("show_list_func", {1})->status, 200);
    EXPECT_EQ(other.post("check_password", {"wrong"})->status, 200);
    EXPECT_EQ(update.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the update cannot finish while the workspace is held";
    // Must come before get(), which waits for an update that cannot finish until the workspace is
    // free.
    hold.unlock();
    EXPECT_EQ(update.get(), 200);
}

}  // namespace
