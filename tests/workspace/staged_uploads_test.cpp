// Files sent as the raw bytes of a request of their own, then named by an update's token:
// read as the same file sent as a data URL, remembered under the token they came with.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/workspace/staged_uploads.hpp"
#include "mathmodel/error.hpp"
#include "tests/workspace/update_fixture.hpp"

namespace tunnel {
namespace {

using namespace update_testing;

constexpr const char* table = "id,a,b\nx,0.1,0.2\ny,0.5,0.5\nz,0.9,0.7\n";
constexpr const char* numbers_file = "Object,Pattern\nx,0\ny,2\nz,2\n";

std::shared_ptr<const std::string> file(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

// An update that names the staged files by their tokens, as the page sends it.
update_request naming(staged_uploads& staged, const std::optional<std::string>& data_token,
                      const std::optional<std::string>& patterns_token) {
    update_request request = page_request();
    request.load_data_token = data_token;
    request.load_patterns_token = patterns_token;
    staged.take_into(request);
    return request;
}

TEST(StagedUploads, ARawFileLoadsAsItsDataUrlDoes) {
    Workspace raw, encoded;
    staged_uploads staged;
    const std::string data_token = staged.put(upload_area::data, file(table));
    const std::string patterns_token = staged.put(upload_area::patterns, file(numbers_file));
    const update_answer answer = pattern_func(raw, naming(staged, data_token, patterns_token));

    update_request request = page_request();
    request.load_data = data_url(table);
    request.load_patterns = data_url(numbers_file);
    pattern_func(encoded, request);

    EXPECT_EQ(raw.data.values, encoded.data.values);
    EXPECT_EQ(raw.indicators, encoded.indicators);
    EXPECT_EQ(raw.num_patterns, encoded.num_patterns);
    EXPECT_EQ(raw.num_patterns, (std::vector<pattern_number>{0, 2, 2}));
    // Remembered under the tokens they were sent with, so the page goes on naming them so.
    EXPECT_EQ(answer.load_data_token, data_token);
    EXPECT_EQ(answer.load_patterns_token, patterns_token);
    EXPECT_TRUE(raw.load_data_prev->raw);

    // Taken out once taken up; the token now names the remembered file.
    raw.num_patterns = {1, 1, 1};
    const update_request again = naming(staged, data_token, std::nullopt);
    EXPECT_FALSE(again.load_data) << "no longer staged";
    EXPECT_EQ(pattern_func(raw, again).load_data_token, data_token);
    EXPECT_EQ(raw.num_patterns, (std::vector<pattern_number>{1, 1, 1})) << "not loaded again";
}

TEST(StagedUploads, AFailingFileIsNotTriedAgainUnderItsToken) {
    Workspace workspace;
    staged_uploads staged;
    const std::string token = staged.put(upload_area::data, file("id,a\nx,abc\n"));
    EXPECT_THROW(pattern_func(workspace, naming(staged, token, std::nullopt)), error);
    // The page kept the token (the update failed); the next update runs its other steps.
    update_request next = naming(staged, token, std::nullopt);
    next.input3 = "0.5";
    EXPECT_NO_THROW(pattern_func(workspace, next));
    EXPECT_EQ(workspace.eps, 0.5);
}

TEST(StagedUploads, FilesAreCheckedAndReplacedAndTokensJudgedAsBefore) {
    Workspace workspace;
    staged_uploads staged;
    // Not UTF-8: refused as a data URL of it is.
    const std::string bad = staged.put(upload_area::data, file("id,a\n\xff,0.1\n"));
    EXPECT_THROW(pattern_func(workspace, naming(staged, bad, std::nullopt)), error);

    // A newer file replaces the one staged before it: the older token names nothing.
    const std::string older = staged.put(upload_area::data, file(table));
    const std::string newer = staged.put(upload_area::data, file("id,a\nq,0.3\n"));
    EXPECT_THROW(pattern_func(workspace, naming(staged, older, std::nullopt)), unknown_upload);
    pattern_func(workspace, naming(staged, newer, std::nullopt));
    EXPECT_EQ(workspace.index.size(), 1u);

    // The same bytes again, under a new token: the same file, not loaded again.
    workspace.num_patterns = {4};
    const std::string same = staged.put(upload_area::data, file("id,a\nq,0.3\n"));
    EXPECT_EQ(pattern_func(workspace, naming(staged, same, std::nullopt)).load_data_token, newer);
    EXPECT_EQ(workspace.num_patterns, (std::vector<pattern_number>{4}));
}

}  // namespace
}  // namespace tunnel
