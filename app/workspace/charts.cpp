// Chart cards of the patterns: the profiles of a pattern's objects and their mean.
#include "app/workspace/charts.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "app/workspace/pattern_members.hpp"
#include "app/workspace/pattern_range.hpp"
#include "mathmodel/error.hpp"

namespace tunnel {

// Lays out one chart card per pattern number as flat arrays: for each pattern the rows of its
// member objects, then one mean row, appended as raw doubles to a single byte string. Names go
// into one string in the same trace order, with name_ends marking where each stops, and first
// takes the running trace total after each card. Sizes are checked against each other before the
// loops, which index without checks.
static_assert(std::endian::native == std::endian::little, "the page reads the chart values as little-endian");

chart_set draw_func(const std::vector<pattern_number>& num_patterns, const matrix& data,
                    const label_list& index, const std::vector<std::string>& indicators) {
    const std::size_t n = num_patterns.size();
    if (n == 0) return {};
    if (data.rows != n) {
        throw error("cannot draw charts: " + std::to_string(n) + " objects have pattern numbers but " +
                    std::to_string(data.rows) + " rows of values are loaded; load a data file first");
    }
    if (index.size() != n || data.cols != indicators.size() || data.values.size() != data.rows * data.cols) {
        throw error("cannot draw charts: labels, values and indicator names do not match");
    }
    const std::size_t count = pattern_view_count(num_patterns, "cannot draw charts");
    const pattern_members groups = group_members(num_patterns, count);

    const std::size_t m = data.cols;
    // One trace per object plus one mean per pattern: 5 objects in 2 patterns give 7 traces.
    const std::size_t traces = groups.objects.size() + count;
    chart_set set;
    set.categories = indicators;
    set.first.reserve(count + 1);
    set.name_ends.reserve(traces);
    // Appended row by row into room reserved once: sized first, the 128 MB of a million
    // rows of 16 would be zeroed to no purpose before being written.
    set.values.reserve(traces * m * sizeof(double));
    // The 7 is the length of "pattern". For labels that are not text, 12 bytes a name is only an
    // estimate, and longer names just make the string grow.
    set.names.reserve(index.kind == label_kind::text ? index.texts.size() + 7 * count : traces * 12);
    std::vector<double> sum(m);
    for (std::size_t i = 0; i < count; ++i) {
        const auto members = groups.of(i);
        std::fill(sum.begin(), sum.end(), 0.0);
        for (std::size_t object : members) {
            const auto row = data.row(object);
            set.values.append(reinterpret_cast<const char*>(row.data()), m * sizeof(double));
            for (std::size_t c = 0; c < m; ++c) sum[c] += row[c];
            append_label_text(set.names, index, object);
            set.name_ends.push_back(set.names.size());
        }
        for (double& value : sum) {
            // A pattern number without members still gets its mean trace, filled with NaN, so
            // cards stay in step with pattern numbers.
            value = members.empty() ? std::numeric_limits<double>::quiet_NaN()
                                    : value / static_cast<double>(members.size());
        }
        set.values.append(reinterpret_cast<const char*>(sum.data()), m * sizeof(double));
        set.names += "pattern";
        set.name_ends.push_back(set.names.size());
        // Pushed after the mean, so the total includes it: patterns of 2 and 3 objects add 3, then
        // 7.
        set.first.push_back(set.name_ends.size());
    }
    return set;
}

}  // namespace tunnel
