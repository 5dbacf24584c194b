#pragma once
// Chart cards of the patterns: one per pattern number from 0 to the greatest.
#include <string>
#include <vector>

#include "app/workspace/labels.hpp"
#include "app/workspace/page_content.hpp"
#include "mathmodel/find_patterns.hpp"

namespace tunnel {

chart_set draw_func(const std::vector<pattern_number>& num_patterns, const matrix& data,
                    const label_list& index, const std::vector<std::string>& indicators);

}  // namespace tunnel
