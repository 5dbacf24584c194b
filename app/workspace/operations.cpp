// The operations behind the update's steps, written once for the page's update and the
// command line.
#include "app/workspace/operations.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <utility>

#include "app/workspace/csv_reader.hpp"
#include "app/workspace/labels.hpp"
#include "app/workspace/pattern_members.hpp"
#include "app/workspace/pattern_range.hpp"
#include "app/workspace/renumbering.hpp"
#include "mathmodel/error.hpp"

namespace tunnel {

namespace {

// Changes a workspace by the steps of an update (loading, hand renumbering, selecting, clustering)
// and words the quality and pattern lines drawn from it. Where input can be refused, the new
// numbers are built and checked first and moved into the workspace only afterwards, so a throw
// leaves the old ones in force. Each replacement of the numbers is followed by numbering_changed;
// loads and calculations also swap in an empty chart set. apply_selection only stores groups_calc,
// which calculate_patterns reads later, and the clustering itself comes in as a callback.
std::shared_ptr<const chart_set> no_charts() {
    return std::make_shared<const chart_set>();
}

}  // namespace

void load_data(Workspace& workspace, data_file file) {
    // Taken before file.index is moved from, because its size cannot be relied on afterwards.
    const std::size_t n = file.index.size();
    workspace.index = std::move(file.index);
    workspace.indicators = std::move(file.indicators);
    workspace.data = std::move(file.data);
    workspace.data_notes = std::move(file.notes);
    workspace.num_patterns.assign(n, 0);
    numbering_changed(workspace);
    workspace.charts = no_charts();
    workspace.clustering_style = shown_style();
}

void load_pattern_numbers(Workspace& workspace, pattern_number_file file) {
    // Both checks run before the first write to the workspace, so a refused file leaves it as it
    // was.
    if (file.index.size() != file.num_patterns.size()) {
        throw error("the pattern-number file gives " + std::to_string(file.num_patterns.size()) +
                    " numbers for " + std::to_string(file.index.size()) + " labels");
    }
    require_viewable_numbers(file.num_patterns, "cannot load the pattern numbers");
    if (!label_lists_equal(file.index, workspace.index)) {
        // Numbers-only mode: other objects than the loaded values describe.
        workspace.index = std::move(file.index);
        // With the values emptied here, division_quality_line gives no line. When the labels are
        // equal this branch is skipped, and values, notes and style stay for a later calculation.
        workspace.clustering_style = hidden_style();
        workspace.data = matrix{};
        workspace.data_notes.clear();
    }
    workspace.num_patterns = std::move(file.num_patterns);
    numbering_changed(workspace);
    workspace.charts = no_charts();
}

bool apply_union(Workspace& workspace, std::string_view text) {
    auto segments = accept_union_text(text, workspace.num_patterns);
    if (!segments) return false;
    // For the numbers 0, 1, 2, 3 and the text "1 3;0", 1 and 3 become 0, 0 becomes 1, and 2
    // becomes 2 + 2 - 2 = 2, which gives 1, 0, 2, 0.
    auto renumbered = union_renumber(workspace.num_patterns, *segments);
    // Empty segments count as groups too, so a long run of semicolons can push the remaining
    // numbers past what the views show.
    require_viewable_numbers(renumbered, "cannot apply the union");
    workspace.num_patterns = std::move(renumbered);
    numbering_changed(workspace);
    return true;
}

bool apply_selection(Workspace& workspace, std::string_view text) {
    auto numbers = accept_selection_text(text, workspace.num_patterns);
    if (!numbers) return false;
    // A blank text is accepted as an empty list, which makes calculate_patterns take every object.
    workspace.groups_calc = std::move(*numbers);
    return true;
}

void calculate_patterns(Workspace& workspace, const clustering_function& cluster) {
    // Rows are addressed by object position below, so the two counts must agree.
    if (workspace.data.rows != workspace.num_patterns.size()) {
        throw error("cannot calculate patterns: " + std::to_string(workspace.num_patterns.size()) +
                    " objects have pattern numbers but " + std::to_string(workspace.data.rows) +
                    " rows of values are loaded; load a data file first");
    }
    if (!workspace.groups_calc.empty()) {
        // The objects that carry a number of groups_calc, re-clustered and merged in front
        // of the others.
        const std::vector<pattern_number> selected = sorted_distinct(workspace.groups_calc);
        // The chosen rows are copied one after another into a matrix of their own; rows.rows goes
        // up with each append, so that it matches the values held.
        matrix rows;
        rows.cols = workspace.data.cols;
        for (std::size_t object = 0; object < workspace.num_patterns.size(); ++object) {
            // The binary search relies on the ascending order from sorted_distinct. With 0 and 2
            // selected, the numbers 0, 1, 2, 2 give objects 0, 2 and 3.
            if (!std::binary_search(selected.begin(), selected.end(), workspace.num_patterns[object])) continue;
            // Only gathered objects are checked, so a missing value in an unselected one does not
            // stop a partial calculation.
            require_values(workspace, object);
            auto row = workspace.data.row(object);
            rows.values.insert(rows.values.end(), row.begin(), row.end());
            ++rows.rows;
        }
        // An accepted selection can still match nothing: for the numbers 0, 0, 3 the text "1"
        // passes, being below the greatest, yet no object carries 1.
        if (rows.rows == 0) {
            throw error("cannot calculate patterns: no object carries any of the selected pattern numbers");
        }
        // The rows were gathered in ascending object order, the order in which partial_merge hands
        // the results out. With the numbers 0, 1, 2, 1, selection 1 and result 0, 1, the merge is
        // 2, 0, 3, 1.
        auto merged = partial_merge(workspace.num_patterns, workspace.groups_calc, cluster(rows));
        require_viewable_numbers(merged, "cannot merge the re-clustered patterns");
        workspace.num_patterns = std::move(merged);
    } else {
        // All rows are checked before the clustering starts, so that a gap is reported by label
        // and indicator without waiting for a run.
        for (std::size_t object = 0; object < workspace.data.rows; ++object) require_values(workspace, object);
        workspace.num_patterns = cluster(workspace.data);
    }
    numbering_changed(workspace);
    workspace.charts = no_charts();
}

std::optional<std::string> division_quality_line(const Workspace& workspace) {
    if (workspace.clustering_style != shown_style() || workspace.data.rows == 0 ||
        workspace.data.rows != workspace.num_patterns.size()) {
        return std::nullopt;
    }
    // A missing value leaves no quality to give.
    try {
        const division_quality quality = quality_of_division(workspace.data, workspace.num_patterns);
        // An infinite or NaN quality is treated like a missing one, and an error thrown by the
        // computation ends in the same empty answer, so the caller needs no handling of its own.
        return std::isfinite(quality.quality) ? quality_line(quality) : std::nullopt;
    } catch (const error&) {
        return std::nullopt;
    }
}

// A missing value (an empty cell or NA in the data file) cannot be clustered: name the
// object and the indicator, which the clustering itself knows only by position.
void require_values(const Workspace& workspace, std::size_t object) {
    const auto row = workspace.data.row(object);
    for (std::size_t column = 0; column < row.size(); ++column) {
        // NaN and the infinities alike count as no value; the first such column is the one
        // reported.
        if (std::isfinite(row[column])) continue;
        throw error("cannot calculate patterns: object " +
                    csv::quoted_for_message(label_text(workspace.index, object)) + " (row " +
                    std::to_string(object + 1) + ") has no value for indicator " +
                    csv::quoted_for_message(workspace.indicators[column]));
    }
}

std::optional<std::string> quality_line(const division_quality& quality) {
    if (quality.patterns == 0) return std::nullopt;
    const auto fixed = [](double value) {
        // snprintf ends the text within the 64 bytes, so a very large value is cut short rather
        // than written past the buffer.
        char text[64];
        std::snprintf(text, sizeof text, "%.4f", value);
        return std::string(text);
    };
    std::string line = "quality " + fixed(quality.quality) + " = centre spread " + fixed(quality.centre_spread) +
                       " \xE2\x88\x92 mean scatter " + fixed(quality.mean_scatter) + " over " +
                       std::to_string(quality.patterns) + (quality.patterns == 1 ? " pattern" : " patterns");
    if (quality.left_out > 0) {
        line += " (" + std::to_string(quality.left_out) +
                (quality.left_out == 1 ? " object" : " objects") + " with a negative number left out)";
    }
    return line;
}

std::vector<std::string> list_of_patterns(const std::vector<pattern_number>& num_patterns) {
    // Throws before any line is built when the greatest number is too far up. Numbers without
    // objects still get a line: 0, 2, 2 gives three lines with the counts 1, 0 and 2.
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
