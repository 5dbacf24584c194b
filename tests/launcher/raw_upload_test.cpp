// A file sent as the raw bytes of its own request, then named by the update's token: the
// same answer as the file sent as a data URL inside the update, behind the same gate and
// within the same bounds.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "test_server.hpp"

namespace {

using json = nlohmann::json;

const std::string table = "Object,a,b,c\nA,0.1,0.5,0.9\nB,0.12,0.52,0.88\nC,0.8,0.1,0.3\n";

httplib::Result send_file(test::browser& page, const std::string& reaction, const std::string& bytes) {
    return page.http.Post(("/reaction/" + reaction).c_str(), page.headers(), bytes, "text/csv");
}

httplib::Result update_naming(test::browser& page, const json& data_token, const json& patterns_token) {
    return page.post_body("pattern_func",
                          json{{"inputs", test::update_inputs()}, {"tokens", {data_token, patterns_token}}}.dump());
}

TEST(RawUploads, a_sent_file_named_by_its_token_answers_as_its_data_url) {
    test::server raw_server, url_server;
    test::browser raw(raw_server), url(url_server);
    raw.enter();
    url.enter();

    const auto sent = send_file(raw, "upload_data", table);
    ASSERT_EQ(sent->status, 200);
    const std::string token = json::parse(sent->body)["token"];
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}")));
    const auto by_file = update_naming(raw, token, nullptr);
    ASSERT_EQ(by_file->status, 200);
    const auto by_url = url.post("pattern_func", test::update_inputs(test::data_url(table)));
    ASSERT_EQ(by_url->status, 200);

    json file_answer = json::parse(by_file->body), url_answer = json::parse(by_url->body);
    EXPECT_EQ(file_answer["tokens"][0], token) << "remembered under the token it came with";
    // The same outputs but for the ids of the stored chart set and numbering.
    for (json* answer : {&file_answer, &url_answer}) {
        (*answer)["outputs"][11].erase("id");
        answer->erase("tokens");
        answer->erase("numbering");
    }
    EXPECT_EQ(file_answer, url_answer);
    EXPECT_EQ(raw_server.workspace.data.values, url_server.workspace.data.values);

    // Named again, it is the file the server holds; a token it never gave asks for the file.
    EXPECT_EQ(update_naming(raw, token, nullptr)->status, 200);
    EXPECT_EQ(update_naming(raw, nullptr, std::string(32, '0'))->status, 409);

    // Pattern numbers go the same way.
    const auto numbers = send_file(raw, "upload_patterns", "Object,Pattern\nA,0\nB,0\nC,3\n");
    ASSERT_EQ(numbers->status, 200);
    ASSERT_EQ(update_naming(raw, token, json::parse(numbers->body)["token"])->status, 200);
    EXPECT_EQ(raw_server.workspace.num_patterns, (std::vector<tunnel::pattern_number>{0, 0, 3}));
}

TEST(RawUploads, refused_as_the_update_is_before_the_body_is_read) {
    auto settings = test::settings_with(test::password);
    settings.payload_max_length = 1024;
    test::server server(settings);
    test::browser admitted(server);
    admitted.enter();
    test::browser outsider(server);
    outsider.get("/");
    const std::string refused = "the access password is needed: reload the page and enter it\n";
    const std::size_t announced = std::size_t{512} << 20;
    struct row {
        std::string path;
        std::string cookie;
        std::size_t announced;
        int status;
    };
    for (const auto& r : std::vector<row>{
             {"/reaction/upload_data", outsider.session, 10, 403},
             {"/reaction/upload_patterns", "", 10, 403},
             {"/reaction/upload_data", admitted.session, announced, 413},
             {"/reaction/upload_patterns", admitted.session, 1025, 413},
         }) {
        const auto answer = test::raw_exchange(server.port, test::post_head(r.path, r.announced, r.cookie) + "Object,a\n");
        EXPECT_EQ(answer.status, r.status) << r.path << " " << r.cookie;
    }
    const std::string unmeasured = "POST /reaction/upload_data HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " +
                                   admitted.session + "\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
    EXPECT_EQ(test::raw_exchange(server.port, unmeasured).status, 411);

    // A file at the bound is taken; a malformed one fails its update as its data URL would.
    const auto at_bound = send_file(admitted, "upload_data", std::string(1024, '\xff'));
    ASSERT_EQ(at_bound->status, 200);
    const auto failed = update_naming(admitted, json::parse(at_bound->body)["token"], nullptr);
    EXPECT_EQ(failed->status, 500);
    EXPECT_TRUE(server.workspace.index.empty());
}

}  // namespace
