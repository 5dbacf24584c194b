#pragma once
// The page's main update: its twelve inputs, the sixteen steps it runs over the Workspace
// in a fixed order under the workspace lock, and its fourteen outputs. The steps do their
// work through the shared operations (operations.hpp); what is the page's own is here.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/workspace/history.hpp"
#include "app/workspace/page_content.hpp"
#include "app/workspace/workspace_state.hpp"

namespace tunnel {

// A request that cannot be taken as it is (malformed, or beyond what an update may ask):
// refused as the client's fault before anything changes.
class bad_request : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An update names an upload by a token that this workspace does not hold (any more): the
// page has to send the content itself. Raised before anything changes.
class unknown_upload : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How far a click count may run ahead of the count a button last acted on.
inline constexpr std::int64_t click_count_step_max = 1'000'000;

// The note while only pattern numbers are loaded.
inline constexpr const char* numbers_only_note =
    "Only pattern numbers are loaded: their labels differ from the data's. Upload a data file with these labels "
    "to calculate and draw.";

// The twelve inputs of the main update, in order. Absent texts behave as empty ones.
// An upload may come as the token of a content the workspace remembers instead.
struct update_request {
    std::optional<upload_content> load_data;
    std::optional<upload_content> load_patterns;
    std::optional<std::string> load_data_token;
    std::optional<std::string> load_patterns_token;
    // The names of the files the contents come from, and whether the page sends its content
    // again because the workspace had taken another page's content in between.
    std::optional<std::string> load_data_name;
    std::optional<std::string> load_patterns_name;
    bool load_data_again = false;
    bool load_patterns_again = false;
    std::optional<std::string> input1;
    std::optional<std::string> input2;
    std::int64_t button_entire_sample = 0;
    std::optional<std::string> input3;
    std::optional<std::string> input4;
    std::optional<std::string> input_t;
    std::optional<std::string> input5;
    std::optional<std::string> input6;
    std::int64_t calculate = 0;
    std::int64_t draw = 0;
    // Besides the inputs: a move in the history ("undo", "redo", "step N", "gather", "show",
    // "restore N"), run before the steps.
    std::optional<std::string> history;
};

// A field whose text the update left unused, by its element id ("input1", "input2", "input3",
// "input4", "input_t"), and a note for the analyst: the field, why, and what is in force,
// e.g. `t: "abc" is not a whole number from 1 to 1 000 000; 100 times stays in force`.
struct ignored_input {
    std::string field;
    std::string note;
    friend bool operator==(const ignored_input&, const ignored_input&) = default;
};

// The fourteen outputs of the main update, in order.
struct update_answer {
    display_style union_div;
    display_style params_div;
    display_style input5_div;
    display_style input6_div;
    display_style calculate;
    display_style patternlist_button;
    display_style draw;
    display_style draw_save;
    display_style wrapper;
    std::vector<content_node> wrapper_content;                 // status text, line break, export link
    std::vector<std::string> wrapper_list;                     // one block per line
    std::shared_ptr<const chart_set> wrapper_charts;
    std::optional<std::string> input1;
    std::optional<std::string> input2;
    // Besides the outputs: the tokens of the remembered contents ("" for none) and the
    // number of the labels and pattern numbers that the export link holds.
    std::string load_data_token;
    std::string load_patterns_token;
    std::uint64_t numbering = 0;
    // The quality of the division while values are loaded and every object has a number.
    std::optional<std::string> quality;
    // The field texts the update left unused, in the order of the steps.
    std::vector<ignored_input> ignored;
    // Notes on the tables: a file loaded again over another page's (in the answer of that
    // update), what the data file in force can hardly be meant as, and why the controls are
    // gone while only pattern numbers are loaded (in every answer while it holds).
    std::vector<std::string> table_notes;
    // True while the cards show the patterns of a numbering that a later step changed.
    bool charts_out_of_date = false;
    // The counts the three buttons last acted on (button_entire_sample, calculate, draw):
    // a page starts its own counts from them, so that its first click acts.
    std::int64_t clicks_entire_sample = 0;
    std::int64_t clicks_calculate = 0;
    std::int64_t clicks_draw = 0;
    // The history of the division while a table is loaded, and what the last move did
    // ("gathered 20 one-object patterns"), if it has something to say.
    std::optional<history_view> history;
    std::optional<std::string> history_note;
};

// Runs the sixteen steps under the workspace lock. Throws tunnel::error when a step fails;
// the changes of the earlier steps stay. A change of the division or the selection is a
// step of the history, kept in the store before the answer: when it cannot be kept, the
// update fails and the workspace is as before it. Throws bad_request (a click count too far ahead)
// or unknown_upload before any step, changing nothing.
update_answer pattern_func(Workspace& workspace, const update_request& request);

}  // namespace tunnel
