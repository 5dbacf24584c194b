// The page's main update: its steps, its outputs and its failures.
#include "app/workspace/update.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "app/workspace/operations.hpp"
#include "mathmodel/error.hpp"
#include "tests/workspace/update_fixture.hpp"

namespace tunnel {
namespace {

using namespace update_testing;
using numbers = std::vector<pattern_number>;
using node_kind = content_node::node_kind;

// Three objects with equal rows: every clustering puts them all into pattern 0.
constexpr const char* equal_rows = "id,a,b\n1,0.5,0.5\n2,0.5,0.5\n3,0.5,0.5\n";
constexpr const char* numbers_0_1_2 = "Object,Pattern\n1,0\n2,1\n3,2\n";

const std::string initial_parameters =
    "with epsilon = 0.1, h = 0.0, type of values for classtering: absolute values, type of tube = fixed, "
    "clustering will be carried out 100 times";

class Update : public ::testing::Test {
protected:
    update_answer run() { return pattern_func(workspace, request); }

    // Loads a data file, then optionally a pattern-number file, through the update itself.
    void load(const char* data_csv, const char* numbers_csv = nullptr) {
        request.load_data = data_url(data_csv);
        if (numbers_csv) request.load_patterns = data_url(numbers_csv);
        run();
    }

    Workspace workspace;
    update_request request = page_request();
};

TEST_F(Update, StatusNamesTheSampleAndTheParametersInForce) {
    auto answer = run();
    // Nothing loaded: no status text, only the line break and the export link.
    ASSERT_EQ(answer.wrapper_content.size(), 2u);
    EXPECT_EQ(answer.wrapper_content[0].kind, node_kind::line_break);
    EXPECT_EQ(answer.wrapper_content[1].kind, node_kind::link);

    load(equal_rows, numbers_0_1_2);
    answer = run();
    ASSERT_EQ(answer.wrapper_content.size(), 3u);
    EXPECT_EQ(answer.wrapper_content[0].kind, node_kind::text);
    EXPECT_EQ(answer.wrapper_content[0].text, "Clustering will be applied to the entire sample " + initial_parameters);
    EXPECT_EQ(answer.wrapper_content[1].kind, node_kind::line_break);
    EXPECT_EQ(answer.wrapper_content[2].kind, node_kind::link);

    request.input2 = "2 0";
    answer = run();
    EXPECT_EQ(workspace.groups_calc, numbers({2, 0}));
    EXPECT_EQ(answer.input2, "");
    // The lead-in begins with U+0421 CYRILLIC CAPITAL LETTER ES (UTF-8 D0 A1), not a Latin C.
    EXPECT_EQ(status_text(answer),
              "\xD0\xA1" "lustering will be applied to patterns with numbers 2 0 " + initial_parameters);

    // A selection of spaces only, and the entire-sample button, each return to the entire sample.
    request.input2 = "   ";
    answer = run();
    EXPECT_TRUE(workspace.groups_calc.empty());
    EXPECT_EQ(answer.input2, "");
    EXPECT_EQ(status_text(answer), "Clustering will be applied to the entire sample " + initial_parameters);

    request.input2 = "1";
    run();
    request.input2 = "";
    request.button_entire_sample = 1;
    answer = run();
    EXPECT_TRUE(workspace.groups_calc.empty());
    EXPECT_EQ(status_text(answer), "Clustering will be applied to the entire sample " + initial_parameters);
}

TEST_F(Update, AnswerShowsTheControlsByTheTableState) {
    auto answer = run();
    EXPECT_EQ(answer.union_div, shown_style());
    EXPECT_EQ(answer.patternlist_button, shown_style());
    EXPECT_EQ(answer.wrapper, shown_style());
    for (const auto* style : {&answer.params_div, &answer.input5_div, &answer.input6_div, &answer.calculate,
                              &answer.draw, &answer.draw_save}) {
        EXPECT_EQ(*style, hidden_style());
    }
    load(equal_rows);
    answer = run();
    for (const auto* style : {&answer.params_div, &answer.input5_div, &answer.input6_div, &answer.calculate,
                              &answer.draw, &answer.draw_save}) {
        EXPECT_EQ(*style, shown_style());
    }
    EXPECT_EQ(workspace.num_patterns, numbers({0, 0, 0}));
    EXPECT_EQ(answer.wrapper_list, std::vector<std::string>{"Patern number 0: number of paterns 3"});
}

TEST_F(Update, UnionRenumbersOnceAndRefusedTextsStayInTheField) {
    load("id,a\n1,0.1\n2,0.2\n3,0.3\n4,0.4\n5,0.5\n", "Object,Pattern\n1,0\n2,1\n3,2\n4,3\n5,4\n");
    request.draw = 1;
    run();
    const auto cards = workspace.charts;
    ASSERT_EQ(cards->size(), 5u);
    EXPECT_FALSE(run().charts_out_of_date);

    testing::internal::CaptureStdout();
    request.input1 = "1 3; 0";
    auto answer = run();
    EXPECT_TRUE(answer.charts_out_of_date) << "the cards show the numbering from before the union";
    request.input1 = "";  // the page clears the field
    run();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "groups_union\n");
    EXPECT_EQ(answer.input1, "");
    EXPECT_EQ(workspace.num_patterns, numbers({1, 0, 2, 0, 3}));
    EXPECT_EQ(answer.wrapper_charts, cards);  // a union keeps the cards of the last draw

    for (std::string text : {"1,3", "-1", "1 a", "1\t2", "4", "18446744073709551616000"}) {
        testing::internal::CaptureStdout();
        request.input1 = text;
        answer = run();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << text;
        EXPECT_EQ(answer.input1, text);
        EXPECT_EQ(workspace.num_patterns, numbers({1, 0, 2, 0, 3})) << text;
    }
    request.draw = 2;
    EXPECT_FALSE(run().charts_out_of_date) << "the next draw shows the numbering in force";
}

TEST_F(Update, AButtonActsOnlyOnACountAboveTheRememberedOne) {
    load(equal_rows, numbers_0_1_2);
    request.calculate = 3;
    run();
    EXPECT_EQ(workspace.prev_calculate, 3);
    EXPECT_EQ(workspace.num_patterns, numbers({0, 0, 0}));

    // A reloaded page counts from 0 again: its first three clicks do nothing, the fourth acts.
    workspace.num_patterns = {0, 1, 2};
    for (std::int64_t clicks : {0, 1, 2, 3}) {
        request.calculate = clicks;
        run();
        EXPECT_EQ(workspace.num_patterns, numbers({0, 1, 2})) << clicks;
    }
    request.calculate = 4;
    run();
    EXPECT_EQ(workspace.num_patterns, numbers({0, 0, 0}));
    EXPECT_EQ(workspace.prev_calculate, 4);
}

TEST_F(Update, DecimalParameterTexts) {
    struct example {
        std::string text;
        double eps;  // value in force afterwards
        std::string shown;
    };
    const example examples[] = {
        {"0,5", 0.1, "epsilon = 0.1,"},        // not digits and points only: ignored
        {"-1", 0.1, "epsilon = 0.1,"},
        {".5", 0.5, "epsilon = 0.5,"},
        {"5.", 5.0, "epsilon = 5.0,"},
        {"007.50", 7.5, "epsilon = 7.5,"},
        {"0.00001", 1e-05, "epsilon = 1e-05,"},
        {"0." + std::string(400, '0') + "1", 0.0, "epsilon = 0.0,"},  // nearest double is zero
    };
    load(equal_rows);
    for (const auto& [text, eps, shown] : examples) {
        workspace.eps = 0.1;
        request.input3 = text;
        auto status = status_text(run());
        EXPECT_EQ(workspace.eps, eps) << text;
        EXPECT_NE(status.find(shown), std::string::npos) << text << " -> " << status;
    }
    request.input3 = "0.1";
    request.input4 = "2";
    EXPECT_NE(status_text(run()).find("h = 2.0,"), std::string::npos);
    EXPECT_EQ(workspace.h, 2.0);
}

// The message of the tunnel::error the update throws, or nothing when it does not throw one.
std::optional<std::string> update_failure(Workspace& workspace, const update_request& request) {
    try {
        pattern_func(workspace, request);
    } catch (const error& e) {
        return e.what();
    }
    return std::nullopt;
}

TEST_F(Update, DigitsAndPointsThatAreNoNumberFailAfterTheEarlierSteps) {
    struct example {
        std::string text;
        const char* reason;
    };
    const example examples[] = {
        {".", "is not a number"},
        {"1.2.3", "is not a number"},
        {"..", "is not a number"},
        {"1" + std::string(400, '0'), "is beyond the range of real numbers"},
    };
    for (const auto& [text, reason] : examples) {
        Workspace fresh;
        update_request failing = page_request();
        failing.load_data = data_url(equal_rows);
        failing.input1 = ";";  // the union runs before the eps step
        failing.input3 = text;
        auto failure = update_failure(fresh, failing);
        ASSERT_TRUE(failure) << text;
        EXPECT_NE(failure->find("eps text"), std::string::npos) << *failure;
        EXPECT_NE(failure->find(reason), std::string::npos) << *failure;
        EXPECT_EQ(fresh.index.size(), 3u) << text;
        EXPECT_EQ(fresh.num_patterns, numbers({2, 2, 2})) << text;
        EXPECT_EQ(fresh.eps, 0.1) << text;

        failing.input3 = "0.1";
        failing.input4 = text;
        failure = update_failure(fresh, failing);
        ASSERT_TRUE(failure) << text;
        EXPECT_NE(failure->find("h text"), std::string::npos) << *failure;
        EXPECT_NE(failure->find(reason), std::string::npos) << *failure;
        EXPECT_EQ(fresh.h, 0.0) << text;
    }
}

TEST_F(Update, TriesText) {
    struct example {
        std::string text;
        std::int64_t tries;
    };
    // A t text beyond the bound on tries is left unused, like any other text it cannot use.
    for (const auto& [text, tries] : {example{"007", 7}, example{"1e3", 100}, example{"-5", 100},
                                      example{"0", 0}, example{"1000000", 1000000}, example{"1000001", 100},
                                      example{"9223372036854775807", 100}, example{"9223372036854775808", 100},
                                      example{"99999999999999999999999", 100}}) {
        workspace.try_times = 100;
        request.input_t = text;
        load(equal_rows);
        EXPECT_EQ(workspace.try_times, tries) << text;
    }
    request.input_t = "7";
    EXPECT_NE(status_text(run()).find("carried out 7 times"), std::string::npos);

    request.input_t = "9223372036854775808";
    EXPECT_NE(status_text(run()).find("carried out 7 times"), std::string::npos);
}

TEST_F(Update, AFailingCalculationKeepsNumbersAndChartsButRemembersTheClick) {
    load(equal_rows, numbers_0_1_2);
    request.draw = 1;
    run();
    const auto cards = workspace.charts;

    request.input_t = "0";
    EXPECT_NE(status_text(run()).find("carried out 0 times"), std::string::npos);
    request.calculate = 1;
    request.draw = 2;
    EXPECT_THROW(run(), error);
    EXPECT_EQ(workspace.prev_calculate, 1);
    EXPECT_EQ(workspace.prev_draw, 1);  // the draw step did not run
    EXPECT_EQ(workspace.num_patterns, numbers({0, 1, 2}));
    EXPECT_EQ(workspace.charts, cards);

    // The same click is not tried again; the pending draw acts now.
    auto answer = run();
    EXPECT_EQ(workspace.prev_draw, 2);
    EXPECT_NE(answer.wrapper_charts, cards);
}

// A missing value loads, but a calculation that would cluster it is refused naming the
// object and the indicator, for the entire sample and for the selected patterns alike.
TEST_F(Update, AMissingValueRefusesTheCalculationNamingObjectAndIndicator) {
    load("id,speed,weight\nA,0.1,0.2\nB,0.3,NA\nC,0.5,0.6\n", "Object,Pattern\nA,0\nB,1\nC,2\n");
    ASSERT_TRUE(std::isnan(workspace.data.at(1, 1)));
    request.calculate = 1;
    try {
        run();
        FAIL() << "the calculation of a missing value was not refused";
    } catch (const error& e) {
        EXPECT_NE(std::string(e.what()).find(R"(object "B" (row 2) has no value for indicator "weight")"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(workspace.num_patterns, numbers({0, 1, 2}));

    request.input2 = "1";
    request.calculate = 2;
    EXPECT_THROW(run(), error);
    // Without the object of the missing value the selected patterns cluster as usual.
    request.input2 = "0 2";
    request.calculate = 3;
    run();
    EXPECT_EQ(workspace.num_patterns[1], 2);  // pattern 1 moves behind the re-clustered ones
}

// Numbers far above the object count are refused where they would arise, before anything
// changes, so that later updates are not held up by them.
TEST_F(Update, NumbersTooFarAboveTheObjectsAreRefusedBeforeTheyAreStored) {
    load(equal_rows, numbers_0_1_2);
    const auto before = workspace.num_patterns;

    request.load_patterns = data_url("Object,Pattern\nx,0\ny,200000\n");
    EXPECT_THROW(run(), error);
    EXPECT_EQ(workspace.num_patterns, before);
    EXPECT_EQ(workspace.data.rows, 3u);  // not in numbers-only mode
    EXPECT_EQ(workspace.clustering_style, shown_style());
    EXPECT_NO_THROW(run());  // the refused file is remembered and not tried again

    request.input1 = std::string(100001, ';');
    testing::internal::CaptureStdout();
    EXPECT_THROW(run(), error);
    EXPECT_THROW(run(), error);  // the text stays in its field; the numbers do not grow
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(workspace.num_patterns, before);
}

TEST_F(Update, AFailingUploadIsRememberedAndNotRetried) {
    load(equal_rows);
    const auto before = workspace.index;
    for (std::string content : {data_url("id,a\n1,x\n"), std::string("no envelope"), data_url("")}) {
        request.load_data = content;
        EXPECT_THROW(run(), error);
        EXPECT_EQ(workspace.load_data_prev, content);
        EXPECT_EQ(workspace.index, before);
        EXPECT_EQ(workspace.num_patterns, numbers({0, 0, 0}));
        EXPECT_NO_THROW(run());  // the same content is skipped
    }
    request.load_patterns = data_url("Object,Pattern\n1,x\n");
    EXPECT_THROW(run(), error);
    EXPECT_NO_THROW(run());
    EXPECT_EQ(workspace.clustering_style, shown_style());
}

TEST_F(Update, UploadsEmptyTheChartsAndKeepSelectionAndParameters) {
    load(equal_rows, numbers_0_1_2);
    request.input2 = "2";
    request.input_t = "5";
    request.draw = 1;
    run();
    ASSERT_EQ(workspace.charts->size(), 3u);

    request.input2 = "";
    request.load_data = data_url("id,a,b\n1,0.5,0.5\n2,0.5,0.5\n");
    auto answer = run();
    EXPECT_TRUE(answer.wrapper_charts->empty());
    EXPECT_EQ(workspace.num_patterns, numbers({0, 0}));
    EXPECT_EQ(workspace.groups_calc, numbers{2});
    EXPECT_EQ(workspace.try_times, 5);
    EXPECT_EQ(status_text(answer).rfind("\xD0\xA1" "lustering will be applied to patterns with numbers 2 with", 0), 0u);

    // No object carries 2 now: the calculation fails.
    request.calculate = 1;
    EXPECT_THROW(run(), error);
    EXPECT_EQ(workspace.num_patterns, numbers({0, 0}));
}

TEST_F(Update, PartialCalculationPutsTheFoundPatternsFirst) {
    load("id,a\n1,0.1\n2,0.9\n3,0.1\n4,0.5\n", "Object,Pattern\n1,1\n2,0\n3,1\n4,0\n");
    request.input2 = "0";
    run();
    ASSERT_EQ(workspace.groups_calc, numbers{0});

    // A refused selection text in the same update is cleared by the partial calculation.
    request.input2 = "x;";
    request.calculate = 1;
    request.draw = 1;
    auto answer = run();
    EXPECT_EQ(answer.input2, "");
    const auto& result = workspace.num_patterns;
    EXPECT_EQ(result[0], 2);
    EXPECT_EQ(result[2], 2);
    EXPECT_EQ(std::min(result[1], result[3]), 0);
    EXPECT_EQ(std::max(result[1], result[3]), 1);
    // The draw of the same update shows the new numbers.
    ASSERT_EQ(answer.wrapper_charts->size(), 3u);
    EXPECT_EQ(answer.wrapper_charts->first[3] - answer.wrapper_charts->first[2], 3u);  // objects 1 and 3, and the mean
    EXPECT_EQ(workspace.groups_calc, numbers{0});

    // A calculation of the entire sample leaves a refused text in its field.
    request.input2 = "1 2 3";
    request.button_entire_sample = 1;
    request.calculate = 2;
    answer = run();
    EXPECT_EQ(answer.input2, "1 2 3");
    EXPECT_TRUE(answer.wrapper_charts->empty());
}

TEST_F(Update, NumbersOnlyMode) {
    load(equal_rows);
    request.load_patterns = data_url("Object,Pattern\n7,0\n8,1\n");
    auto answer = run();
    EXPECT_EQ(workspace.clustering_style, hidden_style());
    EXPECT_TRUE(workspace.data.empty());
    EXPECT_EQ(workspace.indicators, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(answer.params_div, hidden_style());
    EXPECT_EQ(answer.draw, hidden_style());
    EXPECT_EQ(answer.union_div, shown_style());
    EXPECT_EQ(answer.patternlist_button, shown_style());
    ASSERT_EQ(answer.wrapper_content.size(), 2u);
    EXPECT_EQ(answer.wrapper_content[0].kind, node_kind::line_break);
    EXPECT_EQ(answer.wrapper_content[1].kind, node_kind::link);

    request.input1 = "1";
    answer = run();
    EXPECT_EQ(workspace.num_patterns, numbers({1, 0}));
    EXPECT_EQ(answer.wrapper_list.size(), 2u);

    // No values to cluster or draw.
    request.input1 = "";
    request.calculate = 1;
    EXPECT_THROW(run(), error);
    request.draw = 1;
    EXPECT_THROW(run(), error);
    EXPECT_EQ(workspace.num_patterns, numbers({1, 0}));

    // The next data file ends the mode.
    request.load_data = data_url("id,a\n7,0.5\n8,0.5\n");
    request.calculate = 2;
    request.draw = 2;
    answer = run();
    EXPECT_EQ(workspace.clustering_style, shown_style());
    EXPECT_EQ(workspace.num_patterns, numbers({0, 0}));
    EXPECT_EQ(answer.wrapper_charts->size(), 1u);
}

TEST_F(Update, AValueTypeWithoutLabelFailsOnlyWhileTheStatusIsShown) {
    request.input5 = "other";
    EXPECT_NO_THROW(run());
    request.load_data = data_url(equal_rows);
    EXPECT_THROW(run(), error);
    EXPECT_EQ(workspace.index.size(), 3u);  // the upload before the failing step stays
    request.input5 = "tan";
    EXPECT_NE(status_text(run()).find("type of values for classtering: tangent of values,"), std::string::npos);
}

TEST(ListOfPatterns, OneLinePerNumberUpToTheGreatest) {
    EXPECT_EQ(list_of_patterns({0, 0, 2}),
              (std::vector<std::string>{"Patern number 0: number of paterns 2", "Patern number 1: number of paterns 0",
                                        "Patern number 2: number of paterns 1"}));
    EXPECT_EQ(list_of_patterns({-1, 1, -1}),
              (std::vector<std::string>{"Patern number 0: number of paterns 0", "Patern number 1: number of paterns 1"}));
    EXPECT_TRUE(list_of_patterns({}).empty());
    EXPECT_TRUE(list_of_patterns({-3, -1}).empty());
    // A numbering far above the object count is refused rather than listed line by line.
    EXPECT_THROW(list_of_patterns({0, 1'000'000'000'000'000}), error);
}

}  // namespace
}  // namespace tunnel
