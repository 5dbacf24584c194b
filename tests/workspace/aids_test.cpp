// What the analyst is shown besides the fourteen outputs: the quality of the division and
// the run over a range of eps.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "app/workspace/eps_sweep.hpp"
#include "app/workspace/operations.hpp"
#include "mathmodel/error.hpp"
#include "tests/workspace/update_fixture.hpp"

namespace tunnel {
namespace {

using namespace update_testing;

TEST(QualityLine, ReadsAsTheFunctionalsGiveIt) {
    EXPECT_EQ(quality_line({0.41321, 0.44104, 0.02783, 3, 0}),
              "quality 0.4132 = centre spread 0.4410 \xE2\x88\x92 mean scatter 0.0278 over 3 patterns");
    EXPECT_EQ(quality_line({-0.5, 0.0, 0.5, 1, 2}),
              "quality -0.5000 = centre spread 0.0000 \xE2\x88\x92 mean scatter 0.5000 over 1 pattern "
              "(2 objects with a negative number left out)");
    EXPECT_EQ(quality_line({0, 0, 0, 0, 3}), std::nullopt) << "no pattern, no quality";
}

TEST(QualityLine, FollowsTheDivisionWhileValuesAreLoaded) {
    Workspace workspace;
    update_request request = page_request();
    EXPECT_EQ(pattern_func(workspace, request).quality, std::nullopt) << "nothing loaded";

    request.load_data = data_url(three_rows);
    request.load_patterns = data_url("Object,Pattern\n1,0\n2,0\n3,-1\n");
    const auto answer = pattern_func(workspace, request);
    const division_quality expected = quality_of_division(workspace.data, workspace.num_patterns);
    EXPECT_EQ(expected.left_out, 1u);
    EXPECT_EQ(answer.quality, quality_line(expected));

    request.input1 = "0";  // a union renumbers: the line follows
    const auto united = pattern_func(workspace, request);
    EXPECT_EQ(united.quality, quality_line(quality_of_division(workspace.data, workspace.num_patterns)));

    request.load_patterns = data_url("Object,Pattern\nx,0\n");  // numbers-only mode: no values
    EXPECT_EQ(pattern_func(workspace, request).quality, std::nullopt);
}

TEST(QualityLine, AMissingValueGivesNoLine) {
    Workspace workspace;
    update_request request = page_request();
    request.load_data = data_url("id,a\n1,0.5\n2,NA\n");
    EXPECT_EQ(pattern_func(workspace, request).quality, std::nullopt);
}

class EpsSweep : public ::testing::Test {
protected:
    void load(const std::string& csv) {
        update_request request = page_request();
        request.load_data = data_url(csv);
        request.input_t = "5";
        pattern_func(workspace, request);
    }
    Workspace workspace;
    eps_sweeps sweeps;
};

TEST_F(EpsSweep, ClustersTheLoadedValuesAndChangesNothing) {
    load(three_rows);
    const auto numbers = workspace.num_patterns;
    const auto answer = sweeps.run(workspace, {"0.01", "1.5", "3"});
    ASSERT_EQ(answer.points.size(), 3u);
    EXPECT_FALSE(answer.stopped);
    EXPECT_EQ(answer.points[0].patterns, 3u) << "a narrow tube leaves every object alone";
    EXPECT_EQ(answer.points[0].alone, 3u);
    EXPECT_EQ(answer.points[2].patterns, 1u) << "a wide one holds them all";
    EXPECT_EQ(workspace.num_patterns, numbers);
    EXPECT_FALSE(sweeps.progress().running);
}

TEST_F(EpsSweep, RefusesWhatItCannotRun) {
    EXPECT_THROW(sweeps.run(workspace, {"0.01", "0.5", "3"}), error) << "nothing loaded";
    load(three_rows);
    for (const eps_sweep_request& bad : std::vector<eps_sweep_request>{
             {"0", "0.5", "3"}, {"0.01", "-1", "3"}, {"0.01", "0.5", "0"}, {"0.01", "0.5", "201"},
             {"a", "0.5", "3"}, {std::nullopt, "0.5", "3"}, {"0.01", "0.5", "2.5"}, {"1e999", "0.5", "3"}}) {
        EXPECT_THROW(sweeps.run(workspace, bad), error) << bad.from.value_or("-") << " " << bad.to.value_or("-") << " "
                                                        << bad.steps.value_or("-");
    }
    load("id,a\n1,0.5\n2,NA\n");
    EXPECT_THROW(sweeps.run(workspace, {"0.01", "0.5", "3"}), error) << "a missing value";
}

TEST_F(EpsSweep, ANewRunReplacesTheOneUnderWay) {
    std::string csv = "id,a,b,c,d\n";
    std::mt19937_64 random(3);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // A first indicator that tells no object apart: every try scans long.
    for (int i = 0; i < 20000; ++i) {
        csv += std::to_string(i) + ",0.5";
        for (int c = 1; c < 4; ++c) csv += "," + std::to_string(unit(random));
        csv += '\n';
    }
    load(csv);
    auto first = std::async(std::launch::async, [&] { return sweeps.run(workspace, {"0.00001", "0.00002", "50"}); });
    while (!sweeps.progress().running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Meanwhile updates are served: the run holds no lock.
    EXPECT_NO_THROW(pattern_func(workspace, page_request()));
    const auto second = sweeps.run(workspace, {"0.5", "0.9", "2"});
    EXPECT_EQ(second.points.size(), 2u);
    const auto replaced = first.get();
    EXPECT_TRUE(replaced.stopped);
    EXPECT_LT(replaced.points.size(), 50u);
    EXPECT_FALSE(sweeps.stop()) << "nothing runs any more";
}

std::string example(const char* name) {
    std::ifstream file(std::string(TUNNEL_SOURCE_DIR) + "/examples/" + name, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Pattern sizes of the division at `eps`, largest first.
std::vector<std::size_t> sizes_at(const Workspace& workspace, double eps) {
    const auto numbers = find_patterns(workspace.data, eps, 0.0, "fixed", "abs", 100);
    std::map<pattern_number, std::size_t> sizes;
    for (const pattern_number number : numbers) ++sizes[number];
    std::vector<std::size_t> out;
    for (const auto& [number, size] : sizes) out.push_back(size);
    std::sort(out.rbegin(), out.rend());
    return out;
}

// The example files of the guide, fixed tube, the panel's default range: the suggestion finds
// the groups, where the best quality alone does not. A run's divisions depend on its draw
// from the process source, fixed here (the rule found the groups in each of 100 draws
// tried; on the noisy file they hold together without strays only from eps 0.26 to 0.2675).
TEST_F(EpsSweep, SuggestsAnEpsThatGivesTheGroupsOfTheExamples) {
    process_random_source().seed(20261216);
    update_request request = page_request();
    request.load_data = data_url(example("profiles.csv"));
    pattern_func(workspace, request);
    auto answer = sweeps.run(workspace, {"0.01", "0.5", "25"});
    ASSERT_TRUE(answer.suggestion);
    EXPECT_EQ(answer.suggestion->patterns_of_two_or_more, 5u);
    EXPECT_GE(answer.suggestion->eps, 0.08);
    EXPECT_LE(answer.suggestion->eps, 0.4);
    EXPECT_EQ(sizes_at(workspace, answer.suggestion->eps), (std::vector<std::size_t>{70, 65, 60, 55, 50}));

    request.load_data = data_url(example("noisy_profiles.csv"));
    pattern_func(workspace, request);
    answer = sweeps.run(workspace, {"0.01", "0.5", "25"});
    ASSERT_TRUE(answer.suggestion);
    EXPECT_EQ(answer.suggestion->patterns_of_two_or_more, 4u);
    // The four groups whole (70, 65, 65 and 60 objects), the 20 outliers alone.
    std::vector<std::size_t> expected = {70, 65, 65, 60};
    expected.resize(24, 1);
    EXPECT_EQ(sizes_at(workspace, answer.suggestion->eps), expected) << "at eps " << answer.suggestion->eps;
}

}  // namespace
}  // namespace tunnel
