// The main update: sixteen steps over the one Workspace, in a fixed order, under its lock.
#include "app/workspace/workspace.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <utility>

#include "app/workspace/charts.hpp"
#include "app/workspace/csv_reader.hpp"
#include "app/workspace/pattern_members.hpp"
#include "app/workspace/pattern_range.hpp"
#include "app/workspace/renumbering.hpp"
#include "app/workspace/table_files.hpp"
#include "mathmodel/error.hpp"

namespace tunnel {

namespace {

// What one update builds besides its changes to the Workspace: the field texts to send
// back and the parts of the answer that are made afresh every time.
struct update_context {
    // A reference, not a copy: the context lives only inside one pattern_func call, so the request
    // outlives it.
    const update_request& request;
    std::optional<std::string> input1;  // as received, or "" once applied
    // Emptied by an accepted selection and also by a calculation over selected patterns; otherwise
    // it goes back as received.
    std::optional<std::string> input2;
    // Filled by the export link step and moved into the status by the next one, so it is empty
    // after that.
    content_node link;
    std::vector<content_node> status;
    std::vector<std::string> pattern_list;
};

bool is_empty(const std::optional<std::string>& text) { return !text || text->empty(); }

// Gives an empty set rather than a null pointer. A fresh object replaces the old one, so an
// earlier answer that shares the previous charts keeps them unchanged.
std::shared_ptr<const std::vector<chart_card>> no_charts() {
    return std::make_shared<const std::vector<chart_card>>();
}

// ---- step 1, data upload -------------------------------------------------------------
void load_data_step(Workspace& workspace, update_context& update) {
    const auto& content = update.request.load_data;
    // The page sends its contents with each update, so equal content means nothing new was
    // uploaded. Without this test every update would reload the table and reset the pattern
    // numbers to 0.
    if (content == workspace.load_data_prev) return;
    // Recorded before the file is read: content that cannot be read fails one update, and later
    // updates with the same content skip it. Absent content is recorded too, so the same file can
    // be loaded again after an update without one.
    workspace.load_data_prev = content;
    if (!content) return;
    // The whole file is read into a local first; if reading throws, the table in force stays as it
    // was.
    data_file file = read_data_file(decode_upload(*content));
    // Taken before file.index is moved from, since the size is needed afterwards.
    const std::size_t n = file.index.size();
    workspace.index = std::move(file.index);
    workspace.indicators = std::move(file.indicators);
    workspace.data = std::move(file.data);
    // A new table starts with every object in pattern 0, one number per label, whatever numbering
    // was in force before.
    workspace.num_patterns.assign(n, 0);
    workspace.charts = no_charts();
    workspace.clustering_style = shown_style();
}

// ---- step 2, pattern-number upload -----------------------------------------------------
void load_patterns_step(Workspace& workspace, update_context& update) {
    const auto& content = update.request.load_patterns;
    if (content == workspace.load_patterns_prev) return;
    workspace.load_patterns_prev = content;
    if (!content) return;
    pattern_number_file file = read_pattern_number_file(decode_upload(*content));
    // Numbers belong to labels by position, so both lists must have the same length before either
    // reaches the workspace.
    if (file.index.size() != file.num_patterns.size()) {
        throw error("the pattern-number file gives " + std::to_string(file.num_patterns.size()) +
                    " numbers for " + std::to_string(file.index.size()) + " labels");
    }
    require_viewable_numbers(file.num_patterns, "cannot load the pattern numbers");
    // The labels are compared with those in force after step 1, so a data file and a number file
    // sent in one update are matched with each other. Equal labels keep the values, and only the
    // numbers change.
    if (!label_lists_equal(file.index, workspace.index)) {
        // Numbers-only mode: other objects than the loaded values describe.
        workspace.index = std::move(file.index);
        workspace.clustering_style = hidden_style();
        // The old values describe other objects. With the matrix emptied, the row count check in
        // the calculation step refuses to cluster until a data file is loaded.
        workspace.data = matrix{};
    }
    workspace.num_patterns = std::move(file.num_patterns);
    workspace.charts = no_charts();
}

// ---- step 3, union ---------------------------------------------------------------------
void union_step(Workspace& workspace, update_context& update) {
    const auto& text = update.request.input1;
    if (is_empty(text)) return;
    auto segments = accept_union_text(*text, workspace.num_patterns);
    // The text was not accepted: the numbering stays, and update.input1 still holds the text, so
    // the page gets it back.
    if (!segments) return;
    auto renumbered = union_renumber(workspace.num_patterns, *segments);
    // Checked before the assignment, so a numbering that cannot be viewed leaves the old one in
    // force.
    require_viewable_numbers(renumbered, "cannot apply the union");
    std::cout << "groups_union\n" << std::flush;
    workspace.num_patterns = std::move(renumbered);
    update.input1 = std::string();
}

// ---- step 4, selection -----------------------------------------------------------------
void selection_step(Workspace& workspace, update_context& update) {
    const auto& text = update.request.input2;
    if (is_empty(text)) return;
    // Checked against the numbering that the union step has just left, so numbers typed together
    // with a union mean the patterns after it.
    auto numbers = accept_selection_text(*text, workspace.num_patterns);
    if (!numbers) return;
    workspace.groups_calc = std::move(*numbers);
    update.input2 = std::string();
}

// ---- step 5, entire sample -------------------------------------------------------------
void entire_sample_step(Workspace& workspace, update_context& update) {
    // Buttons send running click counts. With 3 recorded, a count of 3 or less does nothing, while
    // 4 or 7 acts once and becomes the recorded count.
    if (update.request.button_entire_sample <= workspace.prev_button_entire_sample) return;
    workspace.prev_button_entire_sample = update.request.button_entire_sample;
    // An empty groups_calc stands for the entire sample. This step follows the selection, so a
    // click sent along with a selection text wins over it.
    workspace.groups_calc.clear();
}

// ---- steps 6 and 7, eps and h ------------------------------------------------------------
// A text of digits and points is read as a decimal number (the nearest double; below the
// smallest one that is zero); any other text leaves the parameter as it is. Digits and
// points that form no number, or a number beyond the range of a double, fail the update.
std::optional<double> decimal_parameter(const std::optional<std::string>& text, const char* name) {
    if (is_empty(text)) return std::nullopt;
    const std::string& digits = *text;
    // A sign, an exponent or a space is enough to leave the parameter alone: "-1" and "1e3" are
    // ignored, "0.5" gives 0.5, and "1.2.3" passes this test but fails below as no number.
    if (digits.find_first_not_of("1234567890.") != std::string::npos) return std::nullopt;
    double value = 0.0;
    const csv::number_status status = csv::read_real(digits, value);
    if (status == csv::number_status::out_of_range) {
        throw error(std::string(name) + " text " + csv::quoted_for_message(digits) +
                    " is beyond the range of real numbers");
    }
    if (status != csv::number_status::ok) {
        throw error(std::string(name) + " text " + csv::quoted_for_message(digits) + " is not a number");
    }
    return value;
}

void eps_step(Workspace& workspace, update_context& update) {
    if (auto value = decimal_parameter(update.request.input3, "eps")) workspace.eps = *value;
}

void h_step(Workspace& workspace, update_context& update) {
    if (auto value = decimal_parameter(update.request.input4, "h")) workspace.h = *value;
}

// ---- step 8, number of tries --------------------------------------------------------------
void try_times_step(Workspace& workspace, update_context& update) {
    const auto& text = update.request.input_t;
    // Only digits get past this line, so the value is never negative; "2.5" or "-5" keeps the
    // number of tries in force.
    if (is_empty(text) || text->find_first_not_of("1234567890") != std::string::npos) return;
    std::int64_t value = 0;
    const csv::number_status status = csv::read_integer(*text, value);
    if (status == csv::number_status::out_of_range) {
        throw error("t text " + csv::quoted_for_message(*text) + " is too large for a number of tries");
    }
    if (status != csv::number_status::ok) {
        throw error("t text " + csv::quoted_for_message(*text) + " is not a number");
    }
    workspace.try_times = value;
}

// ---- steps 9 and 10, value type and tube type ---------------------------------------------
void value_type_step(Workspace& workspace, update_context& update) {
    if (!is_empty(update.request.input5)) workspace.type_of_clasterisation = *update.request.input5;
}

void tube_type_step(Workspace& workspace, update_context& update) {
    if (!is_empty(update.request.input6)) workspace.tube_type = *update.request.input6;
}

// ---- step 11, calculation -----------------------------------------------------------------
std::vector<pattern_number> cluster(const Workspace& workspace, const matrix& rows) {
    // The parameters come from the workspace, so values accepted by steps 6 to 10 of the same
    // update already apply here.
    return find_patterns(rows, workspace.eps, workspace.h, workspace.tube_type, workspace.type_of_clasterisation,
                         workspace.try_times, process_random_source());
}

// A missing value (an empty cell or NA in the data file) cannot be clustered: name the
// object and the indicator, which the clustering itself knows only by position.
void require_values(const Workspace& workspace, std::size_t object) {
    const auto row = workspace.data.row(object);
    for (std::size_t column = 0; column < row.size(); ++column) {
        // Rejects infinities as well as NaN; one such value in any column is enough to stop the
        // calculation.
        if (std::isfinite(row[column])) continue;
        throw error("cannot calculate patterns: object " +
                    csv::quoted_for_message(label_text(workspace.index[object])) + " (row " +
                    std::to_string(object + 1) + ") has no value for indicator " +
                    csv::quoted_for_message(workspace.indicators[column]));
    }
}

// Re-clusters the objects that carry a number of groups_calc and merges the patterns found
// in front of the others.
std::vector<pattern_number> partial_clustering(const Workspace& workspace) {
    // Sorted because binary_search below requires it: a selection of 3, 1, 3 becomes 1, 3.
    const std::vector<pattern_number> selected = sorted_distinct(workspace.groups_calc);

    matrix rows;
    rows.cols = workspace.data.cols;
    // Rows are gathered in object order, so the k-th number that cluster returns belongs to the
    // k-th selected object. With numbers 0, 1, 3, 1 and the selection 1, 3, the rows are objects
    // 1, 2 and 3; the merge depends on this order.
    for (std::size_t object = 0; object < workspace.num_patterns.size(); ++object) {
        if (!std::binary_search(selected.begin(), selected.end(), workspace.num_patterns[object])) continue;
        require_values(workspace, object);
        auto row = workspace.data.row(object);
        // Values are appended row after row, so cols must stay that of the full table and rows
        // must grow by one for each appended object.
        rows.values.insert(rows.values.end(), row.begin(), row.end());
        ++rows.rows;
    }
    // A selection stays in force after a union or a calculation has changed the numbering, so its
    // numbers may no longer be carried by any object.
    if (rows.rows == 0) {
        throw error("cannot calculate patterns: no object carries any of the selected pattern numbers");
    }
    auto merged = partial_merge(workspace.num_patterns, workspace.groups_calc, cluster(workspace, rows));
    require_viewable_numbers(merged, "cannot merge the re-clustered patterns");
    return merged;
}

void calculation_step(Workspace& workspace, update_context& update) {
    if (update.request.calculate <= workspace.prev_calculate) return;
    // Recorded before the checks, so a calculation that fails uses up its click and is not
    // repeated by the next update.
    workspace.prev_calculate = update.request.calculate;
    // The steps below use one position for the row, the label and the pattern number of an object,
    // so the counts must agree. This is also where numbers-only mode stops, with 0 rows loaded.
    if (workspace.data.rows != workspace.num_patterns.size()) {
        throw error("cannot calculate patterns: " + std::to_string(workspace.num_patterns.size()) +
                    " objects have pattern numbers but " + std::to_string(workspace.data.rows) +
                    " rows of values are loaded; load a data file first");
    }
    if (!workspace.groups_calc.empty()) {
        // Assigned only once the merged numbering is complete and checked; an error on the way
        // leaves the old numbers.
        workspace.num_patterns = partial_clustering(workspace);
        update.input2 = std::string();
    } else {
        // Every object is checked before the clustering starts, so a missing value is reported by
        // label and indicator.
        for (std::size_t object = 0; object < workspace.data.rows; ++object) require_values(workspace, object);
        workspace.num_patterns = cluster(workspace, workspace.data);
    }
    // The cards showed the previous numbering. The charts step comes next, so a draw click in the
    // same update builds new ones.
    workspace.charts = no_charts();
}

// ---- step 12, charts --------------------------------------------------------------------
void charts_step(Workspace& workspace, update_context& update) {
    if (update.request.draw <= workspace.prev_draw) return;
    workspace.prev_draw = update.request.draw;
    // Drawn from the numbering as it stands after a calculation in this update. Later updates
    // reuse this set until a step drops or redraws it.
    workspace.charts = std::make_shared<const std::vector<chart_card>>(
        draw_func(workspace.num_patterns, workspace.data, workspace.index, workspace.indicators));
}

// ---- step 13, export link ---------------------------------------------------------------
void export_link_step(Workspace& workspace, update_context& update) {
    // Built in every update, after the last step that can change labels or numbers, so the link
    // matches the state being answered.
    update.link = export_link(workspace.index, workspace.num_patterns);
}

// ---- step 14, status content ------------------------------------------------------------
std::string value_type_label(const std::string& type) {
    if (type == "abs") return "absolute values";
    if (type == "tan") return "tangent of values";
    throw error("the value type " + csv::quoted_for_message(type) + " has no label; it must be abs or tan");
}

std::string status_text(const Workspace& workspace) {
    std::string text;
    if (workspace.groups_calc.empty()) {
        text = "Clustering will be applied to the entire sample ";
    } else {
        // The first letter is U+0421 CYRILLIC CAPITAL LETTER ES, as the page has always shown it.
        text = "\xD0\xA1" "lustering will be applied to patterns with numbers ";
        // Each number brings its own trailing space, which joins it to the text that follows: 1
        // and 3 give "numbers 1 3 with epsilon = ".
        for (pattern_number number : workspace.groups_calc) text += std::to_string(number) + " ";
    }
    text += "with epsilon = " + real_text(workspace.eps) + ", h = " + real_text(workspace.h) +
            ", type of values for classtering: " + value_type_label(workspace.type_of_clasterisation) +
            ", type of tube = " + workspace.tube_type + ", clustering will be carried out " +
            std::to_string(workspace.try_times) + " times";
    return text;
}

void status_step(Workspace& workspace, update_context& update) {
    update.status.clear();
    // The sentence describes a clustering to come, so it is left out while the controls are
    // hidden; the line break and the link are sent either way.
    if (workspace.clustering_style == shown_style()) {
        update.status.push_back({content_node::node_kind::text, status_text(workspace), {}});
    }
    update.status.push_back({content_node::node_kind::line_break, {}, {}});
    update.status.push_back(std::move(update.link));
}

// ---- step 15, pattern list -----------------------------------------------------------------
void pattern_list_step(Workspace& workspace, update_context& update) {
    update.pattern_list = list_of_patterns(workspace.num_patterns);
}

// ---- step 16, answer -----------------------------------------------------------------------
update_answer answer_step(Workspace& workspace, update_context& update) {
    update_answer answer;
    answer.union_div = shown_style();
    // The parameter fields and the calculate and draw controls share one style, so they appear and
    // vanish together with the loaded values.
    answer.params_div = workspace.clustering_style;
    answer.input5_div = workspace.clustering_style;
    answer.input6_div = workspace.clustering_style;
    answer.calculate = workspace.clustering_style;
    answer.patternlist_button = shown_style();
    answer.draw = workspace.clustering_style;
    answer.draw_save = workspace.clustering_style;
    answer.wrapper = shown_style();
    answer.wrapper_content = std::move(update.status);
    answer.wrapper_list = std::move(update.pattern_list);
    // Shares the set with the workspace instead of copying the cards; the pointee is const, and
    // steps replace the pointer rather than edit the set.
    answer.wrapper_charts = workspace.charts;
    answer.input1 = std::move(update.input1);
    answer.input2 = std::move(update.input2);
    return answer;
}

}  // namespace

update_answer pattern_func(Workspace& workspace, const update_request& request) {
    // Held until the answer is built, so no other update can change the workspace between a step
    // and the answer that reports it.
    std::scoped_lock hold(workspace.lock);
    update_context update{request, request.input1, request.input2, {}, {}, {}};
    // The order matters: tables come before the texts checked against them, parameters before the
    // calculation that reads them, and the calculation before the charts, link, status and list
    // that show its result. An error leaves at once, skipping the later steps.
    load_data_step(workspace, update);
    load_patterns_step(workspace, update);
    union_step(workspace, update);
    selection_step(workspace, update);
    entire_sample_step(workspace, update);
    eps_step(workspace, update);
    h_step(workspace, update);
    try_times_step(workspace, update);
    value_type_step(workspace, update);
    tube_type_step(workspace, update);
    calculation_step(workspace, update);
    charts_step(workspace, update);
    export_link_step(workspace, update);
    status_step(workspace, update);
    pattern_list_step(workspace, update);
    return answer_step(workspace, update);
}

// Gives one line per pattern number, counted from 0, with the number of objects that carry it:
// numbers 0, 1, 0 give 2 for pattern 0 and 1 for pattern 1.
std::vector<std::string> list_of_patterns(const std::vector<pattern_number>& num_patterns) {
    const std::size_t count = pattern_view_count(num_patterns, "cannot list the patterns");
    const std::vector<std::size_t> objects = pattern_sizes(num_patterns, count);
    std::vector<std::string> lines;
    lines.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        lines.push_back("Patern number " + std::to_string(i) + ": number of paterns " + std::to_string(objects[i]));
    }
    return lines;
}

}  // namespace tunnel
