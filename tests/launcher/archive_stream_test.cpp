// The chart archive sent as it is drawn: the page's one-time link, a client that leaves, a Stop.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/launcher/test_server.hpp"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// `objects` objects over eight indicators, one pattern per object: an archive that takes a
// while to draw.
void fill_one_object_patterns(tunnel::Workspace& workspace, std::size_t objects) {
    std::vector<double> values(objects * 8);
    // 37 shares no factor with 101, so the values run through all 101 steps from 0.00 to 1.00
    // before they repeat: 0, 0.37, 0.74, 0.10 and so on.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>((i * 37) % 101) / 100.0;
    workspace.data = tunnel::matrix{objects, 8, std::move(values)};
    workspace.indicators = {"a", "b", "c", "d", "e", "f", "g", "h"};
    workspace.num_patterns.resize(objects);
    // Object i gets pattern i, so the archive holds as many images as there are objects. Three
    // objects give patterns 0, 1 and 2.
    for (std::size_t i = 0; i < objects; ++i) workspace.num_patterns[i] = static_cast<tunnel::pattern_number>(i);
}

// Waits until the workspace lock is free; false if it is not within `limit`.
bool lock_comes_free(tunnel::Workspace& workspace, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        // The lock is given back at once: the helper only finds out whether somebody else holds
        // it. A failed try is repeated every 10 ms until the deadline.
        if (workspace.lock.try_lock()) {
            workspace.lock.unlock();
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// The "link" member asks for an address instead of the archive itself. Any failure gives an empty
// string, which the callers' assertions on the address then report.
std::string link_of(test::browser& browser) {
    const auto answer = browser.post_body("func", R"({"inputs":[1],"link":[]})");
    if (!answer || answer->status != 200) return "";
    return json::parse(answer->body).at("href").get<std::string>();
}

// The ticket is what follows the first '=' of the address. A failed request gives a null json,
// which equals none of the outcomes the tests expect.
json outcome_of(test::browser& browser, const std::string& href) {
    const auto answer = browser.post("archive_outcome", {href.substr(href.find('=') + 1)});
    return answer && answer->status == 200 ? json::parse(answer->body) : json();
}

// A GET of `path` over a raw connection, read until `bytes` of the answer have come.
struct raw_download {
    // Returns with the connection still open and the rest of the answer unread, so a test can act
    // while the archive is under way.
    raw_download(int port, const std::string& path, const std::string& cookie, std::size_t bytes)
        : connection(port, 20) {
        connection.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie + "\r\n\r\n");
        char buffer[65536];
        while (connection.received.size() < bytes) {
            const ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
            // The server's close, an error and the receive timeout all end the reading early, so
            // `received` may hold fewer than `bytes`; the caller has to check what came.
            if (n <= 0) break;
            connection.received.append(buffer, static_cast<std::size_t>(n));
        }
    }
    test::raw_connection connection;
};

TEST(ArchiveStream, a_link_downloads_once_for_its_own_session_and_tells_how_it_ended) {
    test::server server;
    fill_one_object_patterns(server.workspace, 3);
    test::browser owner(server);
    test::browser other(server);
    owner.enter();
    other.enter();

    const std::string href = link_of(owner);
    ASSERT_TRUE(href.starts_with("/charts.zip?ticket=")) << href;
    // The owner's download below must still succeed, which shows that this refused try does not
    // use the link up.
    EXPECT_EQ(other.get(href)->status, 404) << "another session cannot take it";
    // Before the download the outcome is open: not done, and no failure.
    EXPECT_EQ(outcome_of(owner, href), (json{{"done", false}, {"failure", nullptr}}));

    const auto download = owner.get(href);
    ASSERT_EQ(download->status, 200);
    EXPECT_EQ(download->get_header_value("Transfer-Encoding"), "chunked");
    EXPECT_EQ(download->get_header_value("Content-Disposition"), R"(attachment; filename="charts.zip")");
    EXPECT_TRUE(download->body.starts_with("PK\x03\x04"));
    // A ZIP file keeps its entry names uncompressed, so the last of the three images can be found
    // by searching the raw bytes.
    EXPECT_NE(download->body.find("pattern_02.png"), std::string::npos);
    EXPECT_EQ(outcome_of(owner, href), (json{{"done", true}, {"failure", nullptr}}));
    EXPECT_EQ(owner.get(href)->status, 404) << "a link is good once";

    // What cannot be drawn fails at the link, with its reason, before any download.
    test::server empty;
    // This server's workspace is never filled, so it has nothing to draw.
    test::browser page(empty);
    page.enter();
    const auto refused = page.post_body("func", R"({"inputs":[1],"link":[]})");
    EXPECT_EQ(refused->status, 500);
    EXPECT_NE(refused->body.find("no pattern numbers"), std::string::npos) << refused->body;
}

TEST(ArchiveStream, a_client_that_leaves_ends_its_archive_and_frees_the_lock) {
    test::server server;
    constexpr std::size_t images = 20'000;
    fill_one_object_patterns(server.workspace, images);
    test::browser browser(server);
    browser.enter();
    {
        test::raw_connection connection(server.port, 20);
        const std::string body = R"({"inputs":[1]})";
        connection.send(test::post_head("/reaction/func", body.size(), browser.session) + body);
        char buffer[65536];
        // 200,000 bytes prove that images are being sent, not just a head, before the client goes.
        while (connection.received.size() < 200'000) {
            const ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
            ASSERT_GT(n, 0) << "the archive stopped coming";
            connection.received.append(buffer, static_cast<std::size_t>(n));
        }
        EXPECT_TRUE(connection.received.starts_with("HTTP/1.1 200")) << connection.received.substr(0, 200);
    }  // the client goes
    EXPECT_TRUE(lock_comes_free(server.workspace, 20s)) << "the archive still holds the workspace";
    // Fewer than 10,000 of the 20,000 images may have been drawn. Without this bound, an archive
    // drawn to its end for nobody could also free the lock in time.
    EXPECT_LT(server.workspace.calculation.control.tries_done.load(), static_cast<std::int64_t>(images) / 2);
    EXPECT_EQ(browser.get("/")->status, 200);
    EXPECT_FALSE(tunnel::calculation_progress_report(server.workspace).running);
}

TEST(ArchiveStream, stop_cuts_a_streamed_archive_short_and_says_why) {
    test::server server;
    fill_one_object_patterns(server.workspace, 20'000);
    test::browser browser(server);
    browser.enter();
    const std::string href = link_of(browser);
    ASSERT_FALSE(href.empty());
    // The download stops reading after 100,000 bytes and stays open, so the stop below meets an
    // archive in progress.
    raw_download download(server.port, href, browser.session, 100'000);
    ASSERT_TRUE(download.connection.received.starts_with("HTTP/1.1 200")) << download.connection.received.substr(0, 200);

    EXPECT_EQ(json::parse(browser.post("stop", json::array())->body), (json{{"stopped", true}}));
    EXPECT_TRUE(download.connection.closed_by_server());
    // A zero-length chunk ends a complete chunked answer. Its absence is how a client can tell
    // that the archive was cut short, since the status 200 has long been sent.
    EXPECT_FALSE(download.connection.received.ends_with("\r\n0\r\n\r\n")) << "a stopped archive has no end";
    // The reason can no longer go into the answer, so the page asks for it by the link's ticket.
    EXPECT_EQ(outcome_of(browser, href), (json{{"done", true}, {"failure", "archive stopped"}}));
    EXPECT_TRUE(lock_comes_free(server.workspace, 5s));
}

}  // namespace
