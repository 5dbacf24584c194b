#pragma once
// Hand renumbering: the union, the selection and the merge of a partial re-clustering.
#include <optional>
#include <string_view>
#include <vector>

#include "mathmodel/find_patterns.hpp"

namespace tunnel {

using segment_list = std::vector<std::vector<pattern_number>>;

// The segments of an accepted union text, or nothing when the text is not accepted
// (a character outside "1234567890 ;" or a number above the greatest of num_patterns).
// Throws when the characters pass and the text holds a number while num_patterns is empty.
std::optional<segment_list> accept_union_text(std::string_view text,
                                              const std::vector<pattern_number>& num_patterns);

// Objects in segment k get k; the others old + G - c (c: distinct union numbers below old).
std::vector<pattern_number> union_renumber(const std::vector<pattern_number>& num_patterns,
                                           const segment_list& segments);

// The numbers of an accepted selection text in the order typed, or nothing when not accepted.
std::optional<std::vector<pattern_number>> accept_selection_text(
    std::string_view text, const std::vector<pattern_number>& num_patterns);

// The numbers in ascending order, each once.
std::vector<pattern_number> sorted_distinct(std::vector<pattern_number> numbers);

// Selected objects (ascending) take `result`; the others old - c + K' (K' = max(result)+1).
std::vector<pattern_number> partial_merge(const std::vector<pattern_number>& num_patterns,
                                          const std::vector<pattern_number>& groups_calc,
                                          const std::vector<pattern_number>& result);

}  // namespace tunnel
