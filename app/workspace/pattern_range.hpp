#pragma once
// How far the per-pattern views (pattern list, chart cards) run: every number from 0 to
// the greatest pattern number. A pattern-number file, or many empty union segments, can
// bring numbers far above the object count, and every view would then hold that many
// entries; past a fixed headroom above the object count such a numbering is refused.
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "mathmodel/error.hpp"
#include "mathmodel/find_patterns.hpp"

namespace tunnel {

// Numbers with no object that a view may still show beyond the object count.
inline constexpr pattern_number pattern_headroom = 100000;

// The count of pattern numbers 0..greatest that a view shows: 0 when there are no
// objects or every number is negative. Throws tunnel::error, naming `view`, when the
// greatest number is at least the object count plus pattern_headroom.
inline std::size_t pattern_view_count(const std::vector<pattern_number>& num_patterns, const char* view) {
    if (num_patterns.empty()) return 0;
    const pattern_number greatest = *std::max_element(num_patterns.begin(), num_patterns.end());
    if (greatest < 0) return 0;
    const auto limit = static_cast<pattern_number>(num_patterns.size()) + pattern_headroom;
    if (greatest >= limit) {
        throw error(std::string(view) + ": the greatest pattern number " + std::to_string(greatest) +
                    " is too far above the " + std::to_string(num_patterns.size()) +
                    " objects (at most " + std::to_string(limit - 1) +
                    " is shown); merge or renumber the patterns, or load other pattern numbers");
    }
    return static_cast<std::size_t>(greatest) + 1;
}

// Refuses, before they are stored, numbers that the views could not show, so that a
// file, a union or a merge that would bring them fails by itself and changes nothing.
inline void require_viewable_numbers(const std::vector<pattern_number>& num_patterns, const char* action) {
    pattern_view_count(num_patterns, action);
}

}  // namespace tunnel
