// What a client on the network can try against the server: slow and oversized requests,
// bodies refused on their heads, other Host names, guessing the password, coming back
// after a long idle time; and the same server over HTTPS.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "app/launcher/guesses.hpp"
#include "app/launcher/hosts.hpp"
#include "mathmodel/error.hpp"
#include "test_server.hpp"
#include "tests/support/resident_memory.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using tunnel::testing_support::resident_bytes;

// Sends `piece` every `period` until the server closes the connection; true when it did
// so before the connection's receive timeout.
bool closed_while_trickling(test::raw_connection& connection, const std::string& piece,
                            std::chrono::milliseconds period) {
    // The sending runs on its own thread because this one has to read until the connection closes.
    // The flag ends the trickle when the server never closes; otherwise a failed send may end it
    // first.
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        while (!stop && connection.send(piece)) std::this_thread::sleep_for(period);
    });
    const bool closed = connection.closed_by_server();
    stop = true;
    trickle.join();
    return closed;
}

TEST(ServerSlowClients, five_hundred_slow_connections_hold_no_worker) {
    auto settings = test::settings_with(test::password);
    // Without the raised cap, the per-client limit could turn connections away and the test would
    // no longer be about workers.
    settings.max_connections_per_client = 1000;  // all of them from one address
    test::server server(settings);
    test::browser browser(server);
    browser.enter();

    std::vector<std::unique_ptr<test::raw_connection>> slow;
    for (int i = 0; i < 500; ++i) {
        slow.push_back(std::make_unique<test::raw_connection>(server.port));
        ASSERT_TRUE(slow.back()->connected) << i;
        // The blank line that ends a head is left out, so the server has to go on waiting for each
        // of these requests.
        ASSERT_TRUE(slow.back()->send("POST /reaction/check_password HTTP/1.1\r\nHost: 127.0.0.1\r\n")) << i;
    }
    std::atomic<bool> done{false};
    // Adds one header line to each connection about once a second. The second is slept in ten
    // parts so that `done` is noticed within about 100 ms.
    std::thread trickle([&] {
        for (int line = 0; !done; ++line) {
            for (auto& connection : slow) connection->send("X-Slow-" + std::to_string(line) + ": 1\r\n");
            for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(100ms);
        }
    });

    httplib::Client quick("127.0.0.1", server.port);
    // The short timeouts turn a request stuck behind the slow connections into a failed result
    // instead of a long wait.
    quick.set_connection_timeout(2, 0);
    quick.set_read_timeout(2, 0);
    quick.set_write_timeout(2, 0);
    const auto page = quick.Get("/", browser.headers());
    const auto gate = quick.Post("/reaction/check_password", json{{"inputs", {"wrong"}}}.dump(), "application/json");
    const auto update = quick.Post("/reaction/pattern_func", browser.headers(),
                                   json{{"inputs", test::update_inputs()}}.dump(), "application/json");
    // The thread is joined before the first assertion: a failing ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the whole program.
    done = true;
    trickle.join();
    ASSERT_TRUE(page) << httplib::to_string(page.error());
    EXPECT_EQ(page->status, 200);
    ASSERT_TRUE(gate) << httplib::to_string(gate.error());
    // A wrong password is also answered with 200; the status says only that the reaction ran.
    EXPECT_EQ(gate->status, 200);
    ASSERT_TRUE(update) << httplib::to_string(update.error());
    EXPECT_EQ(update->status, 200);
}

TEST(ServerSlowClients, deadlines_end_slow_heads_slow_bodies_and_idle_connections) {
    auto settings = test::settings_with(test::password);
    // Limits of half a second keep the test short. The pieces sent below come every 100 ms, so no
    // connection is silent for as long as a limit.
    settings.header_timeout = 500ms;
    settings.keep_alive_timeout = 500ms;
    settings.transfer_interval = 500ms;
    settings.transfer_min_bytes = 1024;
    test::server server(settings);

    {
        // A head that keeps coming, a line at a time, still has to be whole in time.
        test::raw_connection head(server.port, 10);
        head.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        // Each line arrives well within 500 ms of the one before, so a limit that started anew
        // with each line would never end this connection.
        EXPECT_TRUE(closed_while_trickling(head, "X-Slow: 1\r\n", 100ms));
    }
    {
        // A body must bring transfer_min_bytes per interval.
        test::raw_connection body(server.port, 10);
        body.send(test::post_head("/reaction/show_list_func", 10000));
        // Ten bytes every 100 ms come to about 50 per interval, far below the 1024 required.
        EXPECT_TRUE(closed_while_trickling(body, "          ", 100ms));
    }
    {
        // So must a large body, which is read in larger steps.
        test::browser browser(server);
        // The session must have passed the gate, or the update would be refused on its head and
        // its body never read.
        browser.enter();
        test::raw_connection body(server.port, 10);
        // Announces 4 MiB and sends 100,000 bytes at once, so the reading of the body is well
        // under way before the trickle begins.
        body.send(test::post_head("/reaction/pattern_func", std::size_t{4} << 20, browser.session) +
                  std::string(100'000, ' '));
        EXPECT_TRUE(closed_while_trickling(body, "          ", 100ms));
    }
    {
        // After an answer, the connection waits for the next request only so long.
        test::raw_connection idle(server.port, 10);
        idle.send("GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(idle.read_answer().status, 204);
        EXPECT_TRUE(idle.closed_by_server());
    }
    {
        // A body that moves fast enough is taken whole, however long it takes.
        test::raw_connection steady(server.port, 10);
        const std::string body = R"({"inputs":[1]})" + std::string(8000, ' ');
        steady.send(test::post_head("/reaction/show_list_func", body.size()));
        // The 8014 bytes go out in five pieces, the last of 14 bytes, over about 1.5 s. That is
        // three times the interval, yet each interval brings at least one piece of 2000 bytes. The
        // padding is white space, which JSON allows after the value.
        for (std::size_t at = 0; at < body.size(); at += 2000) {
            std::this_thread::sleep_for(300ms);
            steady.send(body.substr(at, 2000));
        }
        EXPECT_EQ(steady.read_answer().status, 200);
    }
}

// The requests of another client, each over a fresh connection from `from`.
struct other_client {
    int port;
    const char* from;
    std::string cookie;

    // Gives the status of the answer, or 0 when the connection or the sending fails, so that a
    // refused client is told apart from any HTTP answer.
    int send(const std::string& request) const {
        test::raw_connection connection(port, 2, from);
        if (!connection.connected || !connection.send(request)) return 0;
        return connection.read_answer().status;
    }
    // Sends no cookie, so it also works for a client without a session.
    int get_page() const { return send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); }
    int post(const std::string& reaction, const json& inputs) const {
        const std::string body = json{{"inputs", inputs}}.dump();
        return send(test::post_head("/reaction/" + reaction, body.size(), cookie) + body);
    }
};

TEST(ServerPerClientCap, one_address_cannot_take_every_connection) {
    auto settings = test::settings_with(test::password);
    // A small cap lets twenty connections fill it.
    settings.max_connections_per_client = 20;
    test::server server(settings);
    test::browser browser(server);
    browser.enter();

    // Slow heads from 127.0.0.1 up to its cap hold their connections ...
    std::vector<std::unique_ptr<test::raw_connection>> slow;
    for (int i = 0; i < 20; ++i) {
        slow.push_back(std::make_unique<test::raw_connection>(server.port, 5));
        ASSERT_TRUE(slow.back()->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")) << i;
    }
    // ... and the next one from there is closed at once, unread.
    std::this_thread::sleep_for(200ms);
    // The 21st connection from the same address, while twenty unfinished heads hold the others.
    test::raw_connection beyond(server.port, 5);
    const auto asked = std::chrono::steady_clock::now();
    beyond.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(beyond.closed_by_server());
    // The connection's own receive timeout is 5 s, so a close within 2 s must be the server's
    // doing and not the end of the waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    // Not even an error answer is sent.
    EXPECT_TRUE(beyond.received.empty()) << beyond.received;

    // Another address is served as usual: the page, the gate and an update.
    const other_client other{server.port, "127.0.0.2", browser.session};
    EXPECT_EQ(other.get_page(), 200);
    EXPECT_EQ(other.post("check_password", {"wrong"}), 200);
    EXPECT_EQ(other.post("pattern_func", test::update_inputs()), 200);

    // A connection that ends frees its place.
    slow.pop_back();
    // The server needs a moment to notice the close before it can count the place as free.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ((other_client{server.port, "127.0.0.1", ""}.get_page()), 200);
}

TEST(ServerOversized, a_64_mib_line_gets_4xx_and_takes_little_memory) {
    test::server server;
    const std::string chunk(std::size_t{1} << 20, 'a');
    // The endless line is first the request line, then a header line after a valid start.
    for (const std::string start : {std::string("GET /"), std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: ")}) {
        const std::size_t before = resident_bytes();
        test::raw_connection connection(server.port, 20);
        // Sends on a thread of its own: once the server stops reading, a send can block, and the
        // answer has to be read meanwhile. The loop ends at the first send that fails.
        std::thread sender([&] {
            if (!connection.send(start)) return;
            for (int i = 0; i < 64 && connection.send(chunk); ++i) {
            }
        });
        const auto answer = connection.read_answer();
        // Joined before any check, and before `connection`, which the thread uses, goes out of
        // scope.
        sender.join();
        EXPECT_GE(answer.status, 400) << start;
        EXPECT_LT(answer.status, 500) << start;
        EXPECT_TRUE(connection.closed_by_server()) << start;
        const std::size_t after = resident_bytes();
        // The server runs in the test's own process, so its buffers count here. The bound is half
        // of the 64 MiB sent, so a server that kept the whole line would go over it.
        EXPECT_LT(after, before + (std::size_t{32} << 20)) << start << ": grew by " << (after - before) / 1024 << " KiB";
    }
}

TEST(ServerOversized, a_body_refused_on_its_head_is_never_read_as_a_request) {
    // Each request announces 300 MB and sends a little of it: requests of its own. A server
    // that went on reading after its refusal would answer them.
    test::server server;
    test::browser outsider(server);
    // Fetching the page gives a session, but one that has not passed the gate.
    outsider.get("/");
    const std::string smuggled = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::string little;
    while (little.size() < 64 * 1024) little += smuggled;
    struct row {
        std::string path;
        int status;
    };
    // The reason for the refusal differs by path: the update needs an admitted session, the gate
    // is open to all but takes no body of this size, and the last path does not exist.
    for (const row& r : {row{"/reaction/pattern_func", 403}, row{"/reaction/check_password", 413},
                         row{"/reaction/nothing_here", 404}}) {
        test::raw_connection connection(server.port, 10);
        // The head gives the length as 300,000,000 bytes, while only about 64 KiB of whole GET
        // requests follow it.
        connection.send(test::post_head(r.path, 300'000'000, outsider.session) + little);
        const auto answer = connection.read_answer();
        EXPECT_EQ(answer.status, r.status) << r.path;
        EXPECT_NE(answer.head.find("Connection: close"), std::string::npos) << r.path;
        EXPECT_TRUE(connection.closed_by_server()) << r.path;
        // Relies on read_answer having taken the first answer out of `received`; whatever is left
        // must not contain the start of another.
        EXPECT_EQ(connection.received.find("HTTP/1.1"), std::string::npos) << r.path << ": a second answer";
    }
}

TEST(ServerHosts, only_ip_literals_localhost_and_the_machines_names_are_answered) {
    const std::vector<std::string> own = tunnel::machine_host_names();
    ASSERT_FALSE(own.empty());
    struct row {
        std::string host;  // "-": no Host header; "2": two of them
        bool plain;        // answered without ALLOWED_HOSTS
        bool allowed;      // answered with ALLOWED_HOSTS="workbench.lab, Other.Example."
    };
    // The rows show how a name is compared: the port, the case and one final dot do not matter,
    // but the rest must match whole. So localhost as the first part of a longer name is refused,
    // and so is a name below an allowed one. A broken bracket or a port with a letter makes the
    // header unusable.
    const std::vector<row> rows = {
        {"127.0.0.1", true, true},
        {"127.0.0.1:8050", true, true},
        {"192.168.10.20:8050", true, true},
        {"[::1]:8050", true, true},
        {"localhost", true, true},
        {"LocalHost:8050", true, true},
        {"localhost.", true, true},
        {own.front(), true, true},
        {own.front() + ":8050", true, true},
        {"workbench.lab", false, true},
        {"WORKBENCH.LAB:8050", false, true},
        {"other.example", false, true},
        {"attacker.example", false, false},
        {"attacker.example:8050", false, false},
        {"localhost.attacker.example", false, false},
        {"127.0.0.1.attacker.example", false, false},
        {"evil.workbench.lab", false, false},
        {"[::1", false, false},
        {"127.0.0.1:80x", false, false},
        {"", false, false},
        {"-", false, false},
        {"2", false, false},
    };
    for (const bool with_setting : {false, true}) {
        auto settings = test::settings_with(test::password);
        // The list is deliberately untidy, with a space after the comma, capitals and a final dot;
        // "other.example" must still match it.
        if (with_setting) settings.allowed_hosts = {"workbench.lab, Other.Example."};
        test::server server(settings);
        test::browser admitted(server);
        admitted.enter();
        for (const row& r : rows) {
            std::string head = "GET / HTTP/1.1\r\n";
            // The first of the two names would be accepted alone, so this row shows that the
            // repetition itself is refused.
            if (r.host == "2") head += "Host: 127.0.0.1\r\nHost: attacker.example\r\n";
            else if (r.host != "-") head += "Host: " + r.host + "\r\n";
            const bool answered = with_setting ? r.allowed : r.plain;
            EXPECT_EQ(test::raw_exchange(server.port, head + "\r\n").status, answered ? 200 : 403)
                << "Host " << r.host << (with_setting ? " with ALLOWED_HOSTS" : "");
        }
        // Refused before any reaction: the update never runs.
        const std::string body = json{{"inputs", test::update_inputs(test::data_url("Object,a\nA,0.5\n"))}}.dump();
        // The session is admitted and the request is valid in all but its Host, so nothing else
        // can explain the 403.
        std::string update = test::post_head("/reaction/pattern_func", body.size(), admitted.session) + body;
        update.replace(update.find("Host: 127.0.0.1"), 15, "Host: attacker.example");
        EXPECT_EQ(test::raw_exchange(server.port, update).status, 403);
        // The index is read under the workspace lock, as it is shared with the server's threads.
        // Had the update run, its table would have put the object A there.
        std::lock_guard guard(server.workspace.lock);
        EXPECT_TRUE(server.workspace.index.empty());
    }
}

// ---- password guessing ----------------------------------------------------------------------

// Password attempts against a clock that moves only when told.
struct guess_bench {
    // The clock given to `guesses` reads `now` through this object's address, so a bench must stay
    // where it was made.
    explicit guess_bench(tunnel::guess_limits limits) : guesses(limits, [this] { return now; }) {}

    // One attempt from `source` that is answered at once: the wait it got, or none when it
    // had to wait for another.
    std::optional<std::chrono::milliseconds> attempt(const std::string& source, bool wrong) {
        std::optional<std::chrono::milliseconds> waited;
        // For a free source, begin calls the function before it returns, so `waited` is already
        // set on the next line.
        guesses.begin(source, [&](std::chrono::milliseconds delay) { waited = delay; });
        if (!waited) return std::nullopt;
        // Lets the delay pass in no real time.
        now += *waited;
        // Recorded before finish, since finish may start the next waiting attempt and the delay of
        // that one has to take this answer into account.
        if (wrong) guesses.wrong_answer(source);
        guesses.finish(source);
        return waited;
    }

    // Declared before `guesses`, so it has its value by the time anything can ask for the time.
    tunnel::steady_time now{};
    tunnel::password_guesses guesses;
};

TEST(PasswordGuesses, five_wrong_answers_in_a_window_slow_down_every_attempt) {
    // Five wrong answers within 60 s start the slow-down; the delay begins at 1 s and is bounded
    // at 30 s.
    guess_bench bench({5, 60s, 1s, 30s});
    const std::string source = "203.0.113.7";
    for (int i = 0; i < 5; ++i, bench.now += 1s) EXPECT_EQ(bench.attempt(source, true), 0ms) << i;
    // Doubling from the first delay up to the bound, for right and wrong answers alike.
    for (const auto expected : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
        // The sixth attempt is the first to wait. The delays double from 1 s to 16 s, and the next
        // step, 32 s, is cut to 30 s.
        EXPECT_EQ(bench.attempt(source, true), expected);
        bench.now += 1s;
    }
    EXPECT_EQ(bench.attempt("203.0.113.8", true), 0ms) << "other addresses are not slowed";
    // 28 s after the last wrong answer attempts are still slowed; a minute after it, no more.
    bench.now += 27s;
    // The right answer ends 58 s after the last wrong one: 28 s passed before it and 30 s were its
    // own delay. The following 60 s then put every wrong answer outside the window.
    EXPECT_EQ(bench.attempt(source, false), 30s);
    bench.now += 60s;
    EXPECT_EQ(bench.attempt(source, false), 0ms);
}

TEST(PasswordGuesses, wrong_answers_spread_beyond_the_window_are_not_slowed) {
    guess_bench bench({5, 60s, 1s, 30s});
    // At 20 s apart, a 60 s window never holds five wrong answers, however many are given in all.
    for (int i = 0; i < 10; ++i, bench.now += 20s) EXPECT_EQ(bench.attempt("a", true), 0ms) << i;
    bench.now += 60s;
    // These five fall at 0, 10, 20, 30 and 40 s, and the attempt after them at 50 s, so all five
    // still count.
    for (int i = 0; i < 5; ++i, bench.now += 10s) EXPECT_EQ(bench.attempt("a", true), 0ms) << i;
    EXPECT_EQ(bench.attempt("a", true), 1s) << "five within a minute";
}

TEST(PasswordGuesses, one_attempt_at_a_time_and_the_others_wait_their_turn) {
    // The last number is the queue limit: besides the attempt under way, two may wait.
    guess_bench bench({5, 60s, 1s, 30s, 2});
    std::vector<std::string> started;
    const auto begin = [&](const std::string& name) {
        // The function given to begin runs only when the attempt's turn comes, so `started` shows
        // the order of the starts and not of the calls.
        return bench.guesses.begin("a", [&started, name](std::chrono::milliseconds) { started.push_back(name); });
    };
    EXPECT_TRUE(begin("first"));
    EXPECT_TRUE(begin("second"));
    EXPECT_TRUE(begin("third"));
    EXPECT_FALSE(begin("fourth")) << "beyond the queue limit";
    EXPECT_EQ(bench.attempt("b", false), 0ms) << "other addresses go ahead";
    EXPECT_EQ(started, std::vector<std::string>{"first"});
    // Finishing an attempt is what starts the next one in the queue, within the same call.
    bench.guesses.finish("a");
    EXPECT_EQ(started, (std::vector<std::string>{"first", "second"}));
    bench.guesses.finish("a");
    // This ends the third attempt and leaves the queue empty, so the source is free.
    bench.guesses.finish("a");
    EXPECT_EQ(started, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(bench.attempt("a", false), 0ms) << "the source is free again";
}

// One IPv6 client can usually pick any address within its /64 network, so counting by single
// addresses would give it a fresh start with each one. An IPv4 address written in IPv6 form counts
// as the plain IPv4 address.
TEST(PasswordGuesses, sources_group_ipv6_by_network) {
    EXPECT_EQ(tunnel::guess_source("198.51.100.4"), "198.51.100.4");
    EXPECT_EQ(tunnel::guess_source("::ffff:198.51.100.4"), "198.51.100.4");
    EXPECT_EQ(tunnel::guess_source("2001:db8:1:2:aaaa:bbbb:cccc:dddd"), "2001:db8:1:2::/64");
    EXPECT_EQ(tunnel::guess_source("2001:db8:1:2::1"), tunnel::guess_source("2001:db8:1:2:ffff::9"));
}

TEST(ServerGuessing, the_server_delays_attempts_and_takes_one_at_a_time) {
    auto settings = test::settings_with(test::password);
    // Delays of 300 ms, then 600 ms as the bound, and room for one waiting attempt.
    settings.guessing = {5, 60s, 300ms, 600ms, 1};
    test::server server(settings);
    test::browser guesser(server);
    guesser.get("/");
    using clock = std::chrono::steady_clock;
    const auto attempt_from = [&](std::string text) {
        // Each attempt has its own thread and its own connection but shares the session. `text` is
        // captured by value because this function returns before the thread is done with it. The
        // time is taken once the answer is there.
        return std::async(std::launch::async, [&, text] {
            test::browser same(server);
            same.session = guesser.session;
            auto answer = same.post("check_password", {text});
            return std::make_pair(std::move(answer), clock::now());
        });
    };
    // The order of the attempts is what the server has seen, not what the clock suggests:
    // a loaded machine can hold a client thread back for longer than any sleep.
    const auto until_attempts = [&](std::size_t count) {
        // Gives up after 20 s and returns the count as it then stands, so a failed assertion shows
        // the number actually reached.
        const auto deadline = clock::now() + 20s;
        while (server.state.guesses.attempts("127.0.0.1") != count && clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        return server.state.guesses.attempts("127.0.0.1");
    };
    for (int i = 0; i < 5; ++i) ASSERT_EQ(guesser.post("check_password", {"wrong"})->status, 200);

    const auto start = clock::now();
    auto slowed = attempt_from("wrong").get();
    EXPECT_EQ(slowed.first->status, 200);
    // Only lower bounds are checked: load can make an answer later, but never earlier than its
    // delay.
    EXPECT_GE(slowed.second - start, 300ms);
    // Waits until the source is free, so that the next attempt starts at once and its delay can be
    // measured alone.
    ASSERT_EQ(until_attempts(0), 0u);

    // The right password waits as long as a wrong one; an attempt sent meanwhile waits for
    // it to end and then for its own delay; one more is turned away.
    const auto second = clock::now();
    // If an ASSERT below leaves the test early, the futures from std::async wait for their threads
    // when destroyed. They are declared after the server, so it outlives those threads.
    auto right = attempt_from(test::password);
    ASSERT_EQ(until_attempts(1), 1u) << "the right password under way";
    auto queued = attempt_from("wrong");
    // The count covers the attempt under way as well as the waiting one. With both places taken,
    // the next attempt gets 429 at once.
    ASSERT_EQ(until_attempts(2), 2u) << "a wrong one waiting behind it";
    EXPECT_EQ(guesser.post("check_password", {"wrong"})->status, 429);
    const auto [right_answer, right_at] = right.get();
    const auto [queued_answer, queued_at] = queued.get();
    EXPECT_GE(right_at - second, 600ms);
    // 600 ms for the attempt before it and 600 ms of its own.
    EXPECT_GE(queued_at - second, 1200ms) << "the waiting attempt starts its delay only after the one before";
    ASSERT_EQ(right_answer->status, 200);
    EXPECT_EQ(json::parse(right_answer->body)["outputs"][0], (json{{"display", "none"}})) << "and still opens the gate";
    EXPECT_EQ(queued_answer->status, 200);
    // The guesser sends the same session cookie as the attempt that gave the right password, so it
    // is admitted now.
    EXPECT_EQ(guesser.post("pattern_func", test::update_inputs())->status, 200);
}

TEST(PasswordGuesses, attempts_whose_client_left_count_for_nothing) {
    // A single wrong answer starts the slow-down here, and up to four attempts may wait.
    guess_bench bench({1, 60s, 1s, 30s, 4});
    std::vector<std::string> started;
    const auto begin = [&](const std::string& name) {
        return bench.guesses.begin("a", [&started, name](std::chrono::milliseconds) { started.push_back(name); });
    };
    EXPECT_EQ(bench.attempt("a", true), 0ms);  // one wrong answer: the slow-down begins
    // What begin returns is kept because withdraw names a waiting attempt by it.
    const auto first = begin("first");         // under way, slowed by 1 s
    const auto second = begin("second");
    const auto third = begin("third");
    // Taken out of the middle of the queue; the third keeps its place and moves up.
    EXPECT_TRUE(bench.guesses.withdraw("a", second)) << "left while waiting";
    EXPECT_FALSE(bench.guesses.withdraw("a", first)) << "not waiting: under way";
    // Ends the attempt under way like finish does and starts the next, which is now the third. It
    // also takes back the step that the first one's delay had added.
    bench.guesses.abandon("a");  // the first one's client left during its delay
    EXPECT_EQ(started, (std::vector<std::string>{"first", "third"}));
    bench.guesses.finish("a");
    // An attempt that has ended can no longer be withdrawn.
    EXPECT_FALSE(bench.guesses.withdraw("a", third));
    // The third attempt waited 1 s, so this one waits 2 s. Had the abandoned first attempt still
    // counted, the third would have waited 2 s and this one 4 s.
    EXPECT_EQ(bench.attempt("a", false), 2s) << "only the third attempt's delay was counted";
}

// The slow-down that makes 16 waiting attempts hold a 17th for 16 x 400 ms.
constexpr tunnel::guess_limits one_wrong_slows_by_400ms = {1, 60s, 400ms, 400ms, 16};

// A flood of 16 wrong attempts of `session` whose clients leave once the server holds them,
// each sent and ended by `attempt_and_leave(request)`; then the right password through
// `answer_right()`. Gives that answer and how long it took.
template <class Attempt, class Right>
auto right_answer_after_gone_attempts(const std::string& session, Attempt attempt_and_leave, Right answer_right) {
    const std::string body = json{{"inputs", {"wrong"}}}.dump();
    const std::string request = test::post_head("/reaction/check_password", body.size(), session) + body;
    // One attempt is under way and the others wait, so the right password still fits into the
    // queue of 16 even if none of them is dropped.
    for (int i = 0; i < 16; ++i) attempt_and_leave(request);
    // Gives the server time to notice that the clients are gone, before the measured time begins.
    std::this_thread::sleep_for(300ms);
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    auto right = answer_right();
    return std::pair(std::move(right), clock::now() - start);
}

TEST(ServerGuessing, attempts_whose_clients_left_leave_the_queue) {
    auto settings = test::settings_with(test::password);
    settings.guessing = one_wrong_slows_by_400ms;
    test::server server(settings);
    test::browser guesser(server);
    guesser.get("/");
    // The one wrong answer that turns the slow-down on; from here each attempt is delayed by 400
    // ms.
    ASSERT_EQ(guesser.post("check_password", {"wrong"})->status, 200);

    // Clients that give up at once.
    const auto [right, waited] = right_answer_after_gone_attempts(
        guesser.session,
        [&](const std::string& request) {
            test::raw_connection flood(server.port, 5);
            flood.send(request);
        },  // closed here
        [&] { return guesser.post("check_password", {test::password}); });
    ASSERT_EQ(right->status, 200);
    EXPECT_EQ(json::parse(right->body)["outputs"][0], (json{{"display", "none"}}));
    // Sixteen delays of 400 ms are 6.4 s. The bound of 2 s leaves room for the attempt's own delay
    // and a loaded machine, yet stays well below that.
    EXPECT_LT(waited, 2s) << "the attempts of gone clients would have held it for 16 x 400 ms";
}

// ---- sessions -------------------------------------------------------------------------------

TEST(ServerSessions, an_accepted_session_ends_after_twelve_hours_without_a_request) {
    const test::fake_clock clock;
    auto settings = test::settings_with(test::password);
    // The settings hold a copy of the clock, and the test moves its own; both must show the same
    // time for the steps below to reach the server.
    settings.clock = clock;
    test::server server(settings);
    test::browser browser(server);
    browser.enter();
    const std::string admitted = browser.session;

    clock.advance(11h);
    EXPECT_EQ(browser.post("pattern_func", test::update_inputs())->status, 200);
    clock.advance(11h);
    // 22 hours after entering, but only 11 after the last request, so the session still holds.
    EXPECT_EQ(browser.post("pattern_func", test::update_inputs())->status, 200) << "each request starts the idle time anew";
    clock.advance(12h + 1s);
    // One second past the limit. The refusals here must not start the idle time anew, as the next
    // request is refused too.
    EXPECT_EQ(browser.post("pattern_func", test::update_inputs())->status, 403);
    EXPECT_EQ(browser.post("func", {1})->status, 403);
    EXPECT_TRUE(browser.get("/")->has_header("Set-Cookie")) << "the page hands out a new session";
    EXPECT_NE(browser.session, admitted);
    browser.post("check_password", {test::password});
    // The new session starts outside the gate, so the password had to be given again first.
    EXPECT_EQ(browser.post("pattern_func", test::update_inputs())->status, 200);
}

// ---- HTTPS ----------------------------------------------------------------------------------

struct temporary_directory {
    // mkdtemp writes the final name over the six X's, so it needs a buffer it may change, not the
    // path's own text.
    temporary_directory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tunnel-tls-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    // Deletes the directory with all it holds, so this type is passed by reference; the end of a
    // copy would remove the directory too early.
    ~temporary_directory() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

// A self-signed certificate for 127.0.0.1 and localhost in `directory`: its file and its key's.
std::pair<std::string, std::string> make_certificate(const temporary_directory& directory) {
    const auto cert = directory.path / "cert.pem";
    const auto key = directory.path / "key.pem";
    // The key has no passphrase (-nodes), since nobody could type one at the server's start. The
    // names under subjectAltName let a client that verifies the certificate connect by 127.0.0.1.
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                                "-subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
                                key.string() + " -out " + cert.string() + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot make a certificate: " + command);
    return {cert.string(), key.string()};
}

// A TLS client over a raw connection, for goodbyes that no client library says on demand.
struct tls_connection {
    // `context` and `ssl` get their values from their member initialisers, after `raw` and before
    // this body runs, so both exist here.
    tls_connection(int port, int newest_version) : raw(port, 5) {
        SSL_set_max_proto_version(ssl, newest_version);
        SSL_set_fd(ssl, raw.fd);
        // The TCP connection is checked first; without it there is nothing to shake hands over.
        connected = raw.connected && SSL_connect(ssl) == 1;
    }
    // The raw connection is a member and closes only after this body, so its descriptor outlives
    // the TLS object that uses it.
    ~tls_connection() {
        SSL_free(ssl);
        SSL_CTX_free(context);
    }
    // The destructor frees both OpenSSL objects, so a copy would free them twice.
    tls_connection(const tls_connection&) = delete;
    tls_connection& operator=(const tls_connection&) = delete;

    bool send(const std::string& bytes) { return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0; }
    // Leaves as a closing browser does: a close_notify alert, then the end of its stream.
    void leave() {
        // Sends the alert without waiting for the server's own. The shutdown after it ends only
        // the sending direction; the descriptor itself closes with `raw`.
        SSL_shutdown(ssl);
        ::shutdown(raw.fd, SHUT_WR);
    }

    test::raw_connection raw;
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    bool connected = false;
};

TEST(ServerHttps, a_certificate_and_key_make_the_server_speak_https) {
    temporary_directory directory;
    const auto [cert, key] = make_certificate(directory);

    auto settings = test::settings_with(test::password);
    settings.tls_cert = cert;
    settings.tls_key = key;
    test::server server(settings);

    httplib::SSLClient client("127.0.0.1", server.port);
    // A self-signed certificate is its own issuer, so the client can be told to trust exactly this
    // one and still verify it.
    client.set_ca_cert_path(cert.c_str());
    client.enable_server_certificate_verification(true);
    client.set_read_timeout(60, 0);
    const auto page = client.Get("/");
    ASSERT_TRUE(page) << httplib::to_string(page.error());
    EXPECT_EQ(page->status, 200);
    const std::string cookie = page->get_header_value("Set-Cookie");
    // Over HTTPS the cookie also carries Secure, so a browser will not send it over plain HTTP.
    EXPECT_TRUE(cookie.ends_with("; HttpOnly; SameSite=Strict; Secure")) << cookie;
    const httplib::Headers session = {{"Cookie", cookie.substr(0, cookie.find(';'))}};
    const auto gate = client.Post("/reaction/check_password", session, json{{"inputs", {test::password}}}.dump(), "application/json");
    ASSERT_TRUE(gate);
    EXPECT_EQ(gate->status, 200);
    // An update of over 1 MiB, whose refused union comes back as it was sent.
    json inputs = test::update_inputs(test::data_url("Object,a\nA,0.5\n"));
    // 1,048,576 sevens and an x: the last character keeps the text from being a number, so the
    // update refuses it and sends it back.
    inputs[2] = std::string(std::size_t{1} << 20, '7') + "x";
    const auto update = client.Post("/reaction/pattern_func", session, json{{"inputs", inputs}}.dump(), "application/json");
    ASSERT_TRUE(update);
    EXPECT_EQ(update->status, 200);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts of over 1 MiB on a
    // failure.
    EXPECT_TRUE(json::parse(update->body)["outputs"][12] == inputs[2]) << "the large body came apart";

    httplib::Client plain("127.0.0.1", server.port);
    plain.set_read_timeout(10, 0);
    EXPECT_FALSE(plain.Get("/")) << "plain HTTP gets no answer from an HTTPS port";
}

// Over TLS a closing client's alert stands before the end of its stream, and shows its record
// type over TLS 1.2 (TLS 1.3 sends it as application data).
TEST(ServerHttps, attempts_whose_clients_left_leave_the_queue) {
    temporary_directory directory;
    auto settings = test::settings_with(test::password);
    std::tie(settings.tls_cert, settings.tls_key) = make_certificate(directory);
    settings.guessing = one_wrong_slows_by_400ms;
    test::server server(settings);
    httplib::SSLClient guesser("127.0.0.1", server.port);
    // Only the queue is tested here, so the certificate is not verified.
    guesser.enable_server_certificate_verification(false);
    guesser.set_read_timeout(60, 0);
    const auto page = guesser.Get("/");
    ASSERT_TRUE(page) << httplib::to_string(page.error());
    const std::string cookie = page->get_header_value("Set-Cookie");
    // The part before the first ';' is the name and value; the attributes after it are not sent
    // back.
    const std::string session = cookie.substr(0, cookie.find(';'));
    const auto check = [&](const std::string& answer) {
        return guesser.Post("/reaction/check_password", {{"Cookie", session}}, json{{"inputs", {answer}}}.dump(),
                            "application/json");
    };
    ASSERT_EQ(check("wrong")->status, 200);

    // Clients that leave once the server holds their attempt, with a close_notify.
    const auto [right, waited] = right_answer_after_gone_attempts(
        session,
        [&](const std::string& request) {
            // Held to TLS 1.2 so that the closing alert can be seen as one from outside the
            // encryption.
            tls_connection flood(server.port, TLS1_2_VERSION);
            // A failing ASSERT inside this lambda leaves only the lambda, not the test, but the
            // test is still marked as failed.
            ASSERT_TRUE(flood.connected);
            ASSERT_TRUE(flood.send(request));
            // Lets the server take the request before the goodbye arrives, so the attempt is
            // already held when its client leaves.
            std::this_thread::sleep_for(50ms);
            flood.leave();
        },
        [&] { return check(test::password); });
    ASSERT_TRUE(right);
    EXPECT_EQ(right->status, 200);
    EXPECT_LT(waited, 2s) << "the attempts of gone clients would have held it for 16 x 400 ms";
}

TEST(ServerHttps, unusable_tls_settings_stop_the_start) {
    temporary_directory directory;
    const auto cert = directory.path / "cert.pem";
    const auto key = directory.path / "key.pem";
    const auto other_key = directory.path / "other.pem";
    // Makes a matching certificate and key, then a second key of the same type that belongs to no
    // certificate, for the mismatch row.
    const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                             "-subj /CN=localhost -keyout " + key.string() + " -out " + cert.string() +
                             " 2>/dev/null && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out " +
                             other_key.string() + " 2>/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    struct row {
        std::string cert;
        std::string key;
        std::string said;
    };
    // The rows cover one setting without the other, a missing file, a key that does not match, and
    // a key file given as the certificate.
    const std::vector<row> rows = {
        {cert.string(), "", "TLS_CERT and TLS_KEY go together"},
        {"", key.string(), "TLS_CERT and TLS_KEY go together"},
        {(directory.path / "missing.pem").string(), key.string(), "cannot use the TLS certificate"},
        {cert.string(), other_key.string(), "cannot use the TLS key"},
        {key.string(), key.string(), "cannot use the TLS certificate"},
    };
    for (const row& r : rows) {
        tunnel::Workspace workspace;
        auto settings = test::settings_with(test::password);
        settings.tls_cert = r.cert;
        settings.tls_key = r.key;
        tunnel::server_state state(workspace, settings);
        try {
            // The constructor itself must throw, before anything is served. Port 0 lets the system
            // choose a free port, so a port in use cannot be the reason.
            tunnel::http_server server(state, "127.0.0.1", 0);
            ADD_FAILURE() << "started with " << r.cert << " and " << r.key;
        } catch (const tunnel::error& e) {
            // The message has to name the setting at fault; an error for some other reason does
            // not pass.
            EXPECT_NE(std::string(e.what()).find(r.said), std::string::npos) << e.what();
        }
    }
}

}  // namespace
