// What pages rely on besides the fourteen outputs: uploads named by token, the number of
// the export numbering, bounds on click counts, and a calculation watched and stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "app/workspace/update.hpp"
#include "mathmodel/error.hpp"
#include "tests/workspace/update_fixture.hpp"

namespace tunnel {
namespace {

using namespace update_testing;
using numbers = std::vector<pattern_number>;

constexpr const char* three_objects_one_indicator = "id,a\n1,0.1\n2,0.5\n3,0.9\n";

// One value shared by all in the first indicator, uniform values in the others: with a
// narrow tube every object ends alone, and no object can be told apart by the first
// indicator alone, so a try takes long.
std::string slow_table(std::size_t rows) {
    std::mt19937_64 random(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::string csv = "id,a,b,c,d,e,f,g,h\n";
    for (std::size_t i = 0; i < rows; ++i) {
        csv += std::to_string(i) + ",0.5";
        for (int c = 1; c < 8; ++c) csv += "," + std::to_string(unit(random));
        csv += '\n';
    }
    return csv;
}


TEST(UpdateUploads, ARememberedContentIsNamedByItsTokenAndKeptOnce) {
    Workspace workspace;
    update_request request = page_request();
    const std::string content = data_url(slow_table(3));
    // As a request body brings it: the content in the middle of a larger text.
    auto body = std::make_shared<const std::string>("{\"inputs\":[\"" + content + "\"]}");
    request.load_data = upload_content(body, std::string_view(*body).substr(12, content.size()));
    auto answer = pattern_func(workspace, request);
    ASSERT_FALSE(answer.load_data_token.empty());
    EXPECT_EQ(answer.load_patterns_token, "");
    ASSERT_TRUE(workspace.load_data_prev);
    EXPECT_EQ(workspace.load_data_prev->owner, body) << "a content that fills its body keeps the body, uncopied";

    // The token stands for the content: nothing is loaded again, the numbers stay.
    workspace.num_patterns = {0, 1, 2};
    request.load_data.reset();
    request.load_data_token = answer.load_data_token;
    const auto again = pattern_func(workspace, request);
    EXPECT_EQ(again.load_data_token, answer.load_data_token);
    EXPECT_EQ(workspace.num_patterns, numbers({0, 1, 2}));

    // The same content sent in full, as from a reloaded page, is recognised as equal.
    request.load_data_token.reset();
    request.load_data = content;
    EXPECT_EQ(pattern_func(workspace, request).load_data_token, answer.load_data_token);
    EXPECT_EQ(workspace.num_patterns, numbers({0, 1, 2}));

    // A small content is copied out of a large body, which is then let go.
    const std::string other = data_url("id,a\n1,0.2\n");
    auto large = std::make_shared<const std::string>(other + std::string(10000, ' '));
    request.load_data = upload_content(large, std::string_view(*large).substr(0, other.size()));
    const auto changed = pattern_func(workspace, request);
    EXPECT_NE(changed.load_data_token, answer.load_data_token);
    EXPECT_NE(workspace.load_data_prev->owner, large);
    EXPECT_EQ(workspace.load_data_prev->text, other);
    EXPECT_EQ(workspace.index.size(), 1u);
}

TEST(UpdateUploads, AnUnknownTokenChangesNothingAndAsksForTheContent) {
    Workspace workspace;
    update_request request = page_request();
    request.load_data = data_url(three_objects_one_indicator);
    const std::string first_token = pattern_func(workspace, request).load_data_token;

    // Another page loads another file: the first page's token no longer names the content.
    request.load_data = data_url("id,a\n7,0.3\n");
    pattern_func(workspace, request);

    update_request stale = page_request();
    stale.load_data_token = first_token;
    stale.input3 = "0.5";
    stale.input1 = "0";
    EXPECT_THROW(pattern_func(workspace, stale), unknown_upload);
    EXPECT_EQ(workspace.eps, 0.1) << "refused before any step";
    EXPECT_EQ(workspace.index.size(), 1u);

    // Sent again with its content, the first file is loaded: two pages still alternate.
    stale.load_data_token.reset();
    stale.load_data = data_url(three_objects_one_indicator);
    pattern_func(workspace, stale);
    EXPECT_EQ(workspace.index.size(), 3u);
    EXPECT_EQ(workspace.eps, 0.5);
}

TEST(UpdateNumbering, ChangesExactlyWithTheLabelsOrTheNumbers) {
    Workspace workspace;
    update_request request = page_request();
    const auto numbering = [&] { return pattern_func(workspace, request).numbering; };
    request.load_data = data_url(three_objects_one_indicator);
    const auto loaded = numbering();
    EXPECT_EQ(numbering(), loaded) << "an update that changes nothing keeps it";
    request.input3 = "0.3";
    EXPECT_EQ(numbering(), loaded) << "so does a parameter";

    request.calculate = 1;
    const auto calculated = numbering();
    EXPECT_NE(calculated, loaded);
    request.input1 = "0";
    const auto united = numbering();
    EXPECT_NE(united, calculated);
    request.input1.reset();
    request.load_patterns = data_url("Object,Pattern\n1,0\n2,0\n3,1\n");
    const auto uploaded = numbering();
    EXPECT_NE(uploaded, united);
    request.load_data = data_url("id,a\n1,0.1\n2,0.5\n3,0.8\n");
    EXPECT_NE(numbering(), uploaded);
}

TEST(UpdateClicks, ACountFarAheadOfTheRememberedOneIsRefusedBeforeAnyStep) {
    Workspace workspace;
    update_request request = page_request();
    request.load_data = data_url(three_objects_one_indicator);
    pattern_func(workspace, request);
    request.calculate = 3;
    pattern_func(workspace, request);
    ASSERT_EQ(workspace.prev_calculate, 3);

    for (std::int64_t* count : {&request.button_entire_sample, &request.calculate, &request.draw}) {
        const std::int64_t kept = *count;
        *count = kept + click_count_step_max + (count == &request.calculate ? 4 : 1);
        request.input3 = "0.7";
        EXPECT_THROW(pattern_func(workspace, request), bad_request);
        EXPECT_EQ(workspace.eps, 0.1);
        *count = kept;
    }
    request.calculate = 3 + click_count_step_max;  // just within
    EXPECT_NO_THROW(pattern_func(workspace, request));
    EXPECT_EQ(workspace.prev_calculate, 3 + click_count_step_max);
}

class UpdateCalculation : public ::testing::Test {
protected:
    void SetUp() override {
        request.load_data = data_url(slow_table(20000));
        request.input3 = "0.001";
        request.input_t = "1000000";
        pattern_func(workspace, request);
        workspace.num_patterns.assign(workspace.num_patterns.size(), 7);
        request.calculate = 1;
    }

    // Starts the calculation, waits until `ready` holds of its progress, then stops it.
    std::future<update_answer> calculate_and_stop(bool (*ready)(const progress_report&)) {
        auto running = std::async(std::launch::async, [this] { return pattern_func(workspace, request); });
        progress_report report;
        while (!(report = calculation_progress_report(workspace)).running || !ready(report)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(report.try_times, 1000000);
        EXPECT_GE(report.fraction, 0.0);
        EXPECT_LE(report.fraction, 1.0);
        stopped_at = std::chrono::steady_clock::now();
        EXPECT_TRUE(stop_calculation(workspace));
        return running;
    }

    double seconds_since_stop() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped_at).count();
    }

    Workspace workspace;
    update_request request = page_request();
    std::chrono::steady_clock::time_point stopped_at;
};

TEST_F(UpdateCalculation, StoppedBeforeAnyTryCompletedFailsAndChangesNothing) {
    auto running = calculate_and_stop([](const progress_report& r) { return r.tries_done == 0; });
    try {
        running.get();
        ADD_FAILURE() << "a calculation stopped before any try completed must fail";
    } catch (const error& e) {
        EXPECT_STREQ(e.what(), "calculation stopped");
    }
    EXPECT_EQ(workspace.num_patterns, numbers(workspace.num_patterns.size(), 7));
    EXPECT_EQ(workspace.prev_calculate, 1);
    EXPECT_FALSE(calculation_progress_report(workspace).running);
    EXPECT_FALSE(stop_calculation(workspace)) << "nothing runs any more";
}

TEST_F(UpdateCalculation, StoppedAfterATryKeepsTheBestTryCompleted) {
    auto running = calculate_and_stop([](const progress_report& r) { return r.tries_done >= 1; });
    const auto answer = running.get();
    RecordProperty("seconds_from_stop_to_answer", std::to_string(seconds_since_stop()));
    EXPECT_NE(workspace.num_patterns, numbers(workspace.num_patterns.size(), 7));
    EXPECT_EQ(*std::max_element(workspace.num_patterns.begin(), workspace.num_patterns.end()) + 1,
              static_cast<pattern_number>(answer.wrapper_list.size()));
    EXPECT_NE(status_text(answer).find("carried out 1000000 times"), std::string::npos)
        << "the status keeps showing the tries asked for";
}

TEST(UpdateProgress, NothingRunsOutsideACalculation) {
    Workspace workspace;
    const auto report = calculation_progress_report(workspace);
    EXPECT_FALSE(report.running);
    EXPECT_EQ(report.tries_done, 0);
    EXPECT_FALSE(stop_calculation(workspace));
}

}  // namespace
}  // namespace tunnel
