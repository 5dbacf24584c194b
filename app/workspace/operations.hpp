#pragma once
// The operations behind the update's steps, shared by every front end: the page's update
// and the command line call these, and keep only their own reading of inputs, their
// progress and their output.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/workspace/table_files.hpp"
#include "app/workspace/workspace_state.hpp"
#include "mathmodel/find_patterns.hpp"

namespace tunnel {

// Takes a data file's labels, names, values and the reader's notes on them; every object
// in pattern 0; clustering controls shown.
void load_data(Workspace& workspace, data_file file);

// Takes a pattern-number file's numbers. Labels that differ from `index` enter
// numbers-only mode (no values, no notes on them). Throws, changing nothing, on a count that does not fit
// or numbers too far above the objects.
void load_pattern_numbers(Workspace& workspace, pattern_number_file file);

// A union text as the union field applies it: false, changing nothing, when the text is
// not accepted. Writes nothing: "groups_union" is the update step's line.
bool apply_union(Workspace& workspace, std::string_view text);

// A selection text as the selection field applies it: groups_calc := its numbers; false,
// changing nothing, when the text is not accepted.
bool apply_selection(Workspace& workspace, std::string_view text);

// Runs the clustering of the rows a calculation chose: one pattern number per row, 0..K-1.
using clustering_function = std::function<std::vector<pattern_number>(const matrix& rows)>;

// The calculation: the objects that carry a number of groups_calc, re-clustered by
// `cluster` and merged in front of the others; or, with groups_calc empty, every object.
// The numbers are replaced only once `cluster` has returned; charts emptied. Throws when
// no values are loaded for the objects, a row to cluster misses a value, no object
// carries a selected number, or `cluster` fails.
void calculate_patterns(Workspace& workspace, const clustering_function& cluster);

// The quality line of the division in force while values are loaded; none when a value is
// missing or the quality is not a number.
std::optional<std::string> division_quality_line(const Workspace& workspace);

// Refuses a calculation over an object with a missing value, naming the object and the
// indicator.
void require_values(const Workspace& workspace, std::size_t object);

// "quality 0.4132 = centre spread 0.4410 − mean scatter 0.0278 over 3 patterns", and how
// many objects with a negative number it leaves out; none without a pattern.
std::optional<std::string> quality_line(const division_quality& quality);

// "Patern number {i}: number of paterns {count}" for i = 0..greatest.
std::vector<std::string> list_of_patterns(const std::vector<pattern_number>& num_patterns);

}  // namespace tunnel
