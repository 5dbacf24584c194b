// Requests that work on the Workspace waiting for their turn: no worker held, the page and
// Stop answered meanwhile, the per-session bound, clients that leave, and refused input.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "app/workspace/progress.hpp"
#include "test_server.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;


// Polls every 5 ms in the calling thread. The condition is tested before the clock, so one that
// already holds succeeds whatever the limit. Running out of time only returns false; the caller
// has to assert on it.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The cookie of a new session through the gate.
std::string accepted_session(const test::server& server) {
    // The result is the whole "session=<id>" pair, the form that both browser::session and
    // post_head take.
    test::browser browser(server);
    browser.enter();
    return browser.session;
}

// An update sent over a connection of its own, which stays open until it is destroyed.
std::unique_ptr<test::raw_connection> send_update(const test::server& server, const std::string& cookie,
                                                   const json& inputs) {
    const std::string body = json{{"inputs", inputs}}.dump();
    // Destroying the returned connection closes its socket, which is how these tests make a client
    // leave. The 20 second receive timeout bounds a later read_answer.
    auto connection = std::make_unique<test::raw_connection>(server.port, 20);
    connection->send(test::post_head("/reaction/pattern_func", body.size(), cookie) + body);
    return connection;
}

// Values that keep a calculation busy for far longer than any test waits.
std::string slow_csv() {
    // The fixed seed gives the same table on each run: 2000 rows of 20 values.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> value(0.0, 1.0);
    std::ostringstream csv;
    csv << "Object";
    for (int column = 0; column < 20; ++column) csv << ",v" << column;
    csv << '\n';
    for (int row = 0; row < 2000; ++row) {
        csv << 'o' << row;
        for (int column = 0; column < 20; ++column) csv << ',' << value(random);
        csv << '\n';
    }
    return csv.str();
}

TEST(WorkspaceTurns, waiting_requests_hold_no_worker_and_the_page_and_stop_answer_during_a_calculation) {
    tunnel::server_settings settings = test::settings_with(test::password);
    settings.worker_threads = 4;  // far fewer than the requests that wait
    test::server server(settings);
    const std::string owner = accepted_session(server);

    json calculate = test::update_inputs(test::data_url(slow_csv()));
    // Inputs are addressed by position, so these indexes must follow the order of the list in
    // update_inputs.
    calculate[5] = "0.3";
    calculate[7] = "100000";
    calculate[10] = 1;
    // The post blocks until its answer comes, so it needs a thread of its own. The future's
    // destructor waits for that thread, which uses server, owner and calculate by reference; they
    // must be declared before it to outlive it, also when an assertion returns early.
    auto calculation = std::async(std::launch::async, [&] {
        test::browser page(server);
        page.session = owner;
        const auto answer = page.post("pattern_func", calculate);
        return answer ? answer->status : 0;
    });
    // The calculation must be running before the others are sent, or one of their updates could
    // get the workspace first.
    ASSERT_TRUE(wait_until([&] { return server.workspace.calculation.running.load(); }));

    // 8 other sessions, 4 waiting requests each.
    std::vector<std::string> sessions;
    std::vector<std::unique_ptr<test::raw_connection>> waiting;
    for (int s = 0; s < 8; ++s) {
        sessions.push_back(accepted_session(server));
        for (int r = 0; r < 4; ++r) waiting.push_back(send_update(server, sessions.back(), test::update_inputs()));
    }
    // All 32 must have joined before the fifth request goes out; otherwise it could take a free
    // place itself and a later one would be refused instead.
    ASSERT_TRUE(wait_until([&] { return server.state.workspace_turns.waiting() == 32; }));
    EXPECT_EQ(send_update(server, sessions[0], test::update_inputs())->read_answer().status, 429)
        << "a fifth waiting request of one session is refused at once";

    test::browser visitor(server);
    // Five seconds instead of the usual 60, so a page held up behind the calculation shows as a
    // failed request.
    visitor.http.set_read_timeout(5, 0);
    const auto page = visitor.get("/");
    ASSERT_TRUE(page) << "the page answers while 32 requests wait and the calculation runs";
    EXPECT_EQ(page->status, 200);

    test::browser stopper(server);
    // Stop comes from the session that started the calculation, over a second connection, since
    // the first is still waiting for its answer.
    stopper.session = owner;
    stopper.http.set_read_timeout(5, 0);
    const auto stop = stopper.post("stop", json::array());
    ASSERT_TRUE(stop) << "Stop answers while the calculation runs";
    EXPECT_EQ(json::parse(stop->body)["stopped"], true);
    ASSERT_EQ(calculation.wait_for(20s), std::future_status::ready) << "the calculation ended on Stop";
    const int status = calculation.get();
    EXPECT_TRUE(status == 200 || status == 500) << status << ": stopped after a try, or before any completed";

    for (auto& connection : waiting) EXPECT_EQ(connection->read_answer().status, 200) << "each waiter had its turn";
    // Polled, because having read the last answer does not prove that its turn has ended.
    EXPECT_TRUE(wait_until([&] { return !server.state.workspace_turns.under_way(); }));
}

TEST(WorkspaceTurns, a_session_has_four_waiting_and_waiters_whose_client_left_never_run) {
    test::server server;
    tunnel::workspace_turn held;  // as a calculation holds the workspace
    // Nothing else wants the workspace, so the callback has run by the time join returns, as the
    // next assertion checks. Moving the turn out of the callback keeps it held until held.end().
    server.state.workspace_turns.join("elsewhere", [&](tunnel::workspace_turn turn) { held = std::move(turn); });
    ASSERT_TRUE(held.held());

    const std::string leaving = accepted_session(server);
    const std::string staying = accepted_session(server);
    std::vector<std::unique_ptr<test::raw_connection>> left;
    // Only the leaving session's updates carry a table; the staying one sends null. The row count
    // at the end therefore tells whether an update of the leaving session ran.
    for (int r = 0; r < 4; ++r) left.push_back(send_update(server, leaving, test::update_inputs(test::data_url(test::small_csv))));
    ASSERT_TRUE(wait_until([&] { return server.state.workspace_turns.waiting() == 4; }));
    const auto refused = send_update(server, leaving, test::update_inputs())->read_answer();
    EXPECT_EQ(refused.status, 429);
    EXPECT_NE(refused.body.find("too many requests waiting"), std::string::npos) << refused.body;
    auto kept = send_update(server, staying, test::update_inputs());
    ASSERT_TRUE(wait_until([&] { return server.state.workspace_turns.waiting() == 5; }))
        << "another session's request still joins";

    left.clear();  // their clients give up
    // The server must have noticed all four departures before the turn is given up, or a request
    // whose client is gone could still be run. Of five waiters, the staying one remains.
    ASSERT_TRUE(wait_until([&] { return server.state.workspace_turns.waiting() == 1; }));
    held.end();
    EXPECT_EQ(kept->read_answer().status, 200);
    // The row count below is read without workspace.lock, so the last turn has to be over first.
    ASSERT_TRUE(wait_until([&] { return !server.state.workspace_turns.under_way(); }));
    EXPECT_EQ(server.workspace.data.rows, 0u) << "no update of a client that left has run";
    EXPECT_EQ(send_update(server, leaving, test::update_inputs())->read_answer().status, 200)
        << "the session may send again once its waiters are gone";
}

TEST(WorkspaceTurns, an_update_whose_client_left_while_it_ran_keeps_its_effect) {
    test::server server;
    const std::string session = accepted_session(server);
    // Holding the lock lets the update get its turn but not finish, which fixes the moment the
    // client leaves: after the start, before the effect.
    std::unique_lock busy(server.workspace.lock);  // the update runs, and waits inside
    auto connection = send_update(server, session, test::update_inputs(test::data_url(test::small_csv)));
    ASSERT_TRUE(wait_until([&] { return server.state.workspace_turns.under_way(); }));
    connection.reset();
    // Time for the server to see the closed connection while the update is still blocked; no state
    // shown here could be polled for that.
    std::this_thread::sleep_for(50ms);
    busy.unlock();
    ASSERT_TRUE(wait_until([&] { return !server.state.workspace_turns.under_way(); }));
    std::scoped_lock look(server.workspace.lock);
    // The header line is not counted: A, B and C make 3.
    EXPECT_EQ(server.workspace.data.rows, 3u);
}

TEST(WorkspaceTurns, stop_ends_only_the_work_it_met) {
    tunnel::calculation_progress progress;
    EXPECT_FALSE(tunnel::request_stop(progress, tunnel::steady_ns_now())) << "nothing runs";

    const std::int64_t before_first = tunnel::steady_ns_now();
    {
        // The block ends the first work at its closing brace, so that the second starts on the
        // same progress with the stop flag still set from before.
        tunnel::running_calculation first(progress, 10, 10);
        const std::int64_t during_first = tunnel::steady_ns_now();
        // One less than before_first is earlier than the start even if both clock readings came
        // out equal.
        EXPECT_FALSE(tunnel::request_stop(progress, before_first - 1)) << "a Stop from before the work began";
        EXPECT_FALSE(progress.control.stop.load());
        EXPECT_TRUE(tunnel::request_stop(progress, during_first));
        EXPECT_TRUE(progress.control.stop.load());
    }
    const std::int64_t between = tunnel::steady_ns_now();
    // Puts the start of the second work clearly later than `between`; with equal readings the
    // stamp could count as having met it.
    std::this_thread::sleep_for(1ms);
    tunnel::running_calculation second(progress, 10, 10);
    EXPECT_FALSE(progress.control.stop.load()) << "the next work starts afresh";
    EXPECT_FALSE(tunnel::request_stop(progress, between)) << "a Stop that met the first work only";
    EXPECT_FALSE(progress.control.stop.load());
}

TEST(WorkspaceTurns, refused_input_is_answered_400) {
    test::server server;
    test::browser page(server);
    page.enter();
    struct row {
        const char* reaction;
        json inputs;
    };
    // The sweep rows spoil one input each: the first value is zero or no number, or the third
    // falls outside its range at 0 or 201. The last two data URLs break the base64 form, with a
    // second comma and with padding after a complete group of four characters.
    const std::vector<row> rows = {
        {"sweep", {"0", "0.5", "3"}},
        {"sweep", {"abc", "0.5", "3"}},
        {"sweep", {"0.01", "0.5", "0"}},
        {"sweep", {"0.01", "0.5", "201"}},
        {"pattern_func", test::update_inputs("not a data url")},
        {"pattern_func", test::update_inputs("data:text/csv;base64,QQ==,QQ==")},
        {"pattern_func", test::update_inputs("data:text/csv;base64,QUJD=")},
    };
    for (const row& r : rows) {
        const auto answer = page.post(r.reaction, r.inputs);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 400) << r.reaction << " " << r.inputs.dump();
        EXPECT_FALSE(answer->body.empty()) << "says what is wrong";
    }
    // Seven refusals came from this same session. Had they kept their places, the bound of four
    // waiting requests would now give 429.
    EXPECT_EQ(page.post("pattern_func", test::update_inputs(test::data_url(test::small_csv)))->status, 200)
        << "serving goes on";
}

}  // namespace
