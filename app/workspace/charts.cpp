// Chart cards of the patterns: the profiles of a pattern's objects and their mean.
#include "app/workspace/charts.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "app/workspace/pattern_range.hpp"
#include "mathmodel/error.hpp"

namespace tunnel {

namespace {

constexpr const char* member_colour = "LightSkyBlue";
constexpr const char* mean_colour = "MediumPurple";

}  // namespace

std::vector<chart_card> draw_func(const std::vector<pattern_number>& num_patterns, const matrix& data,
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

    // Objects bucketed by pattern number, each bucket in ascending object order.
    std::vector<std::size_t> start(count + 1, 0);
    for (pattern_number number : num_patterns) {
        if (number >= 0) ++start[static_cast<std::size_t>(number) + 1];
    }
    for (std::size_t i = 0; i < count; ++i) start[i + 1] += start[i];
    std::vector<std::size_t> members(start[count]);
    {
        std::vector<std::size_t> fill(start.begin(), start.end() - 1);
        for (std::size_t object = 0; object < n; ++object) {
            if (num_patterns[object] >= 0) members[fill[static_cast<std::size_t>(num_patterns[object])]++] = object;
        }
    }

    const std::size_t m = data.cols;
    std::vector<chart_card> cards;
    cards.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        chart_card card;
        card.title = "pattern " + std::to_string(i);
        card.categories = indicators;
        card.traces.reserve(start[i + 1] - start[i] + 1);
        std::vector<double> sum(m, 0.0);
        for (std::size_t k = start[i]; k < start[i + 1]; ++k) {
            const std::size_t object = members[k];
            auto row = data.row(object);
            for (std::size_t c = 0; c < m; ++c) sum[c] += row[c];
            card.traces.push_back({label_text(index[object]), std::vector<double>(row.begin(), row.end()),
                                   member_colour});
        }
        const std::size_t member_count = start[i + 1] - start[i];
        for (double& value : sum) {
            value = member_count == 0 ? std::numeric_limits<double>::quiet_NaN()
                                      : value / static_cast<double>(member_count);
        }
        card.traces.push_back({"pattern", std::move(sum), mean_colour});
        cards.push_back(std::move(card));
    }
    return cards;
}

}  // namespace tunnel
