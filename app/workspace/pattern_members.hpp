#pragma once
// The objects of each pattern number, for the views that go number by number (pattern
// list, chart cards, chart archive).
#include <cstddef>
#include <span>
#include <vector>

#include "mathmodel/find_patterns.hpp"

namespace tunnel {

// How many objects carry each number 0..count-1; other numbers are not counted.
std::vector<std::size_t> pattern_sizes(const std::vector<pattern_number>& num_patterns, std::size_t count);

// The objects of every number 0..count-1, each group in ascending object order; objects
// with other numbers belong to no group.
struct pattern_members {
    std::vector<std::size_t> offsets;  // count + 1 entries: group i is objects[offsets[i], offsets[i + 1])
    std::vector<std::size_t> objects;

    std::size_t count() const { return offsets.size() - 1; }
    std::span<const std::size_t> of(std::size_t number) const {
        return {objects.data() + offsets[number], offsets[number + 1] - offsets[number]};
    }
};

// Groups in O(objects + count) (a counting sort); `count` is usually pattern_view_count.
pattern_members group_members(const std::vector<pattern_number>& num_patterns, std::size_t count);

}  // namespace tunnel
