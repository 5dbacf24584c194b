// Field texts an update leaves unused: the answer names each field, why, and what stays in
// force, while the update itself goes as it would without the notes.
#include "app/workspace/update.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/workspace/update_fixture.hpp"

namespace tunnel {
namespace {

using namespace update_testing;

// Three objects (three_rows) in patterns 0, 1 and 2; t 7 in force.
constexpr const char* numbers_0_1_2 = "Object,Pattern\n1,0\n2,1\n3,2\n";

// Sends update requests to pattern_func and compares the ignored-field notes, table notes and
// click counts in its answers with exact expected values. The request built here loads three rows,
// their pattern numbers and t 7; tests change it or start from a plain page_request. A Workspace
// carries data, pattern numbers, accepted values and click counts from one call to the next, so
// the calls within a test must keep their order: an earlier call puts in force what a later note
// speaks of.
update_request loaded_request() {
    update_request request = page_request();
    request.load_data = data_url(three_rows);
    request.load_patterns = data_url(numbers_0_1_2);
    request.input_t = "7";
    return request;
}

// Each test gets its own workspace in which the loaded request has already been applied once.
// GoogleTest calls SetUp after the members are built, so request is filled before pattern_func
// reads it.
class IgnoredInputs : public ::testing::Test {
protected:
    void SetUp() override { pattern_func(workspace, request); }
    Workspace workspace;
    update_request request = loaded_request();
};

// Every case sends a loaded request and then a changed copy of it. The expected notes therefore
// end with what the first request put in force, such as 7 times for t, or with a starting value
// such as 0.1 for eps.
TEST_F(IgnoredInputs, EachUnusedTextIsNamedWithItsReasonAndWhatStaysInForce) {
    struct worked {
        const char* what;
        // Edits only the copy sent second; the request that loads the tables stays as it was.
        std::function<void(update_request&)> change;
        // The whole list of notes in answer order; an empty list means that each text was used or
        // had nothing to say.
        std::vector<ignored_input> expected;
    } cases[] = {
        {"letters for t", [](auto& r) { r.input_t = "abc"; },
         {{"input_t", "t: \"abc\" is not a whole number from 1 to 1 000 000; 7 times stays in force"}}},
        {"t above the bound", [](auto& r) { r.input_t = "2000000"; },
         {{"input_t", "t: \"2000000\" is not a whole number from 1 to 1 000 000; 7 times stays in force"}}},
        {"t beyond any integer", [](auto& r) { r.input_t = "99999999999999999999999"; },
         {{"input_t", "t: \"99999999999999999999999\" is not a whole number from 1 to 1 000 000; 7 times stays in force"}}},
        {"a letter for eps", [](auto& r) { r.input3 = "x"; },
         {{"input3", "eps: \"x\" is not a decimal number (digits and one point); 0.1 stays in force"}}},
        {"a comma in eps", [](auto& r) { r.input3 = "0,5"; },
         {{"input3", "eps: \"0,5\" is not a decimal number (digits and one point); 0.1 stays in force"}}},
        {"a sign in h", [](auto& r) { r.input4 = "-1"; },
         {{"input4", "h: \"-1\" is not a decimal number (digits and one point); 0.0 stays in force"}}},
        {"a union of patterns that do not exist", [](auto& r) { r.input1 = "99 100"; },
         {{"input1", "union: \"99 100\" names patterns that do not exist (the greatest pattern number is 2); "
                     "no patterns are merged"}}},
        {"a comma in the union", [](auto& r) { r.input1 = "1,2"; },
         {{"input1", "union: \"1,2\" may hold only digits, spaces and semicolons; no patterns are merged"}}},
        {"a semicolon in the selection", [](auto& r) { r.input2 = "1;2"; },
         {{"input2", "selection: \"1;2\" may hold only digits and spaces; the entire sample stays in force"}}},
        {"a selection of a pattern that does not exist", [](auto& r) { r.input2 = "3"; },
         {{"input2", "selection: \"3\" names patterns that do not exist (the greatest pattern number is 2); "
                     "the entire sample stays in force"}}},
        {"every field at once, in the order of the steps",
         [](auto& r) {
             // One letter breaks the rule of each of the five fields, so one answer must hold five
             // notes. They are expected as input1, input2, input3, input4, input_t, whatever order
             // the fields are set in here.
             r.input_t = std::string("t");
             r.input4 = std::string("h");
             r.input3 = std::string("e");
             r.input2 = std::string("s");
             r.input1 = std::string("u");
         },
         {{"input1", "union: \"u\" may hold only digits, spaces and semicolons; no patterns are merged"},
          {"input2", "selection: \"s\" may hold only digits and spaces; the entire sample stays in force"},
          {"input3", "eps: \"e\" is not a decimal number (digits and one point); 0.1 stays in force"},
          {"input4", "h: \"h\" is not a decimal number (digits and one point); 0.0 stays in force"},
          {"input_t", "t: \"t\" is not a whole number from 1 to 1 000 000; 7 times stays in force"}}},
        {"good texts",
         [](auto& r) {
             // Edge forms that leave no note: "0" for t, a decimal without a digit before its
             // point, the greatest existing pattern number 2 as a union, and a selection of one
             // blank, which names no pattern.
             r.input_t = std::string("0");
             r.input3 = std::string(".5");
             r.input1 = std::string("2");
             r.input2 = std::string(" ");
         },
         {}},
        {"empty texts",
         [](auto& r) {
             // An empty text and an absent one are treated alike: neither counts as an ignored
             // input.
             r.input_t = std::string();
             r.input3 = std::nullopt;
             r.input1 = std::string();
             r.input2 = std::string();
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new workspace for each case, since a value accepted in one case would change what
        // stays in force in the next.
        Workspace fresh;
        pattern_func(fresh, request);
        update_request changed = request;
        c.change(changed);
        // Compares the full vectors, so a surplus note, another order or a changed word fails as
        // well as a missing note.
        EXPECT_EQ(pattern_func(fresh, changed).ignored, c.expected);
    }
}

TEST_F(IgnoredInputs, NotesFollowWhatIsInForce) {
    // A valid selection goes in force first; the note on the later "9" must repeat it as typed, 2
    // before 0.
    request.input2 = "2 0";
    pattern_func(workspace, request);
    request.input2 = "9";
    // One request mixes a refused selection with a valid t: the 1 still comes into force, which
    // the next answer shows by "1 time", in the singular.
    request.input_t = "1";
    pattern_func(workspace, request);
    request.input_t = "x";
    // The request still carries "9", so its note comes again beside the new one for t; a note
    // lasts as long as the unused text is sent.
    const auto answer = pattern_func(workspace, request);
    EXPECT_EQ(answer.ignored,
              (std::vector<ignored_input>{
                  {"input2", "selection: \"9\" names patterns that do not exist (the greatest pattern number is 2); "
                             "patterns 2 0 stay in force"},
                  {"input_t", "t: \"x\" is not a whole number from 1 to 1 000 000; 1 time stays in force"}}));
    EXPECT_EQ(answer.input2, "9") << "the text stays in its field";

    // A calculation of the selected patterns clears the selection field, also of a text
    // that was not used: no note is left for it.
    request.input_t = "3";
    // A count above the last one acted on is a click. The field still holds "9" while patterns 2
    // and 0 are the selection in force, so the answer must clear both the text and its note.
    request.calculate = 1;
    const auto calculated = pattern_func(workspace, request);
    EXPECT_EQ(calculated.input2, "");
    EXPECT_TRUE(calculated.ignored.empty());
}

TEST_F(IgnoredInputs, ASelectionWhileOnlyPatternNumbersAreLoaded) {
    request.load_patterns = data_url("Object,Pattern\nx,0\ny,1\n");
    request.input2 = "5";
    const auto answer = pattern_func(workspace, request);
    // The labels x and y do not belong to the loaded rows, so the values are dropped. The ending
    // of the note below depends on this state, hence an ASSERT that stops the test if it does not
    // hold.
    ASSERT_TRUE(workspace.data.empty()) << "numbers-only mode";
    EXPECT_EQ(answer.ignored,
              (std::vector<ignored_input>{
                  {"input2", "selection: \"5\" names patterns that do not exist (the greatest pattern number is 1); "
                             "the field is hidden and no calculation runs while only pattern numbers are loaded"}}));
}

// ---- notes on the tables ---------------------------------------------------------------------

std::vector<std::string> table_notes(const update_answer& answer) { return answer.table_notes; }

TEST(TableNotes, StayWhileTheirTableIsInForce) {
    Workspace workspace;
    update_request request = page_request();
    request.load_data = data_url("id,housing\nP1,0.5\nP2,833\n");
    const std::vector<std::string> outside{"1 value lies outside 0 to 1: 833 at line 3, indicator \"housing\""};
    EXPECT_EQ(table_notes(pattern_func(workspace, request)), outside);
    request.input3 = "0.2";
    EXPECT_EQ(table_notes(pattern_func(workspace, request)), outside) << "in every answer while the file is in force";

    // Pattern numbers of other labels: the values and their notes are gone, and the line
    // says why the controls are.
    request.load_patterns = data_url("Object,Pattern\nx,0\n");
    // A list of one note also proves that the note on 833 went away with its data.
    const std::vector<std::string> numbers_only{numbers_only_note};
    EXPECT_EQ(table_notes(pattern_func(workspace, request)), numbers_only);
    // A union of the existing pattern 0 changes nothing in the mode, so the same note must remain.
    request.input1 = "0";
    EXPECT_EQ(table_notes(pattern_func(workspace, request)), numbers_only);

    // The new file's label x is the one the pattern numbers use, and its only value is in range,
    // so neither kind of note has a cause.
    request.load_data = data_url("id,a\nx,0.5\n");
    EXPECT_TRUE(table_notes(pattern_func(workspace, request)).empty()) << "a clean data file ends both";
}

TEST(TableNotes, AFileSentAgainOverAnotherPagesFileSaysSo) {
    Workspace workspace;
    update_request page_a = page_request();
    page_a.load_data = data_url(three_rows);
    page_a.load_data_name = "profiles.csv";
    page_a.load_data_again = true;  // a first load has nothing to replace: no note
    EXPECT_TRUE(table_notes(pattern_func(workspace, page_a)).empty());

    // Without load_data_again the file replaces the other page's file silently, though the same
    // workspace held profiles.csv.
    update_request page_b = page_request();
    page_b.load_data = data_url("id,a\nq,0.5\n");
    page_b.load_data_name = "noisy_profiles.csv";
    EXPECT_TRUE(table_notes(pattern_func(workspace, page_b)).empty()) << "a new file of a page's own";

    // The unchanged first request now meets a different file in force, and its again flag turns
    // the replacement into a note naming both files.
    EXPECT_EQ(table_notes(pattern_func(workspace, page_a)),
              (std::vector<std::string>{"this page's file profiles.csv was loaded again, replacing noisy_profiles.csv "
                                        "that another page loaded; the division starts afresh"}));
    // The three rows are back in place of the single row q.
    EXPECT_EQ(workspace.index.size(), 3u);
    // The same request once more finds its own file in force: nothing is replaced, so there is no
    // note.
    EXPECT_TRUE(table_notes(pattern_func(workspace, page_a)).empty()) << "said once, when it happens";

    // Without a name the note falls back to "this page's data file", while the replaced file is
    // still named from the earlier load.
    page_b.load_data_name.reset();
    page_b.load_data_again = true;
    EXPECT_EQ(table_notes(pattern_func(workspace, page_b)),
              (std::vector<std::string>{"this page's data file was loaded again, replacing profiles.csv that another "
                                        "page loaded; the division starts afresh"}));
}

TEST(ClickCounts, TheAnswerGivesTheCountsTheButtonsLastActedOn) {
    Workspace workspace;
    update_request request = loaded_request();
    // Three different counts, so that a mix-up between the buttons would show in the answer.
    request.calculate = 3;
    request.draw = 2;
    request.button_entire_sample = 5;
    request.input_t = "1";
    pattern_func(workspace, request);

    // A page that starts from 0 learns the counts; its click from there acts.
    update_request other = page_request();
    // The plain request's lower counts are not clicks and must not overwrite the stored 5, 3 and
    // 2.
    const update_answer answer = pattern_func(workspace, other);
    EXPECT_EQ(answer.clicks_entire_sample, 5);
    EXPECT_EQ(answer.clicks_calculate, 3);
    EXPECT_EQ(answer.clicks_draw, 2);
    // Marks all three objects with 7, so that a calculation, which writes new numbers, can be told
    // from a click that did nothing.
    workspace.num_patterns.assign(3, 7);
    // 3 + 1 = 4 is above the stored 3, so it acts; a page counting on from 0 would send 1.
    other.calculate = answer.clicks_calculate + 1;
    pattern_func(workspace, other);
    EXPECT_EQ(workspace.prev_calculate, 4);
    EXPECT_NE(workspace.num_patterns, std::vector<pattern_number>(3, 7)) << "the click calculated";
}

}  // namespace
}  // namespace tunnel
