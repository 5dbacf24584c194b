// The objects of each pattern number, counted and grouped in passes over the numbers.
#include "app/workspace/pattern_members.hpp"

namespace tunnel {

namespace {

bool in_view(pattern_number number, std::size_t count) {
    return number >= 0 && static_cast<std::size_t>(number) < count;
}

// Adds one to sizes[number] for every object whose number is in 0..sizes.size()-1.
void count_members(const std::vector<pattern_number>& num_patterns, std::span<std::size_t> sizes) {
    for (pattern_number number : num_patterns) {
        if (in_view(number, sizes.size())) ++sizes[static_cast<std::size_t>(number)];
    }
}

}  // namespace

std::vector<std::size_t> pattern_sizes(const std::vector<pattern_number>& num_patterns, std::size_t count) {
    std::vector<std::size_t> sizes(count, 0);
    count_members(num_patterns, sizes);
    return sizes;
}

pattern_members group_members(const std::vector<pattern_number>& num_patterns, std::size_t count) {
    pattern_members groups;
    groups.offsets.assign(count + 1, 0);
    // The size of group i lands in offsets[i + 1]; running sums then give the starts.
    count_members(num_patterns, std::span(groups.offsets).subspan(1));
    for (std::size_t i = 0; i < count; ++i) groups.offsets[i + 1] += groups.offsets[i];
    groups.objects.resize(groups.offsets[count]);
    std::vector<std::size_t> next(groups.offsets.begin(), groups.offsets.end() - 1);
    for (std::size_t object = 0; object < num_patterns.size(); ++object) {
        const pattern_number number = num_patterns[object];
        if (in_view(number, count)) groups.objects[next[static_cast<std::size_t>(number)]++] = object;
    }
    return groups;
}

}  // namespace tunnel
