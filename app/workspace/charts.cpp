// Chart cards of the patterns: the profiles of a pattern's objects and their mean.
#include "app/workspace/charts.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "app/workspace/pattern_members.hpp"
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
    const pattern_members groups = group_members(num_patterns, count);

    const std::size_t m = data.cols;
    std::vector<chart_card> cards;
    cards.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        chart_card card;
        card.title = "pattern " + std::to_string(i);
        card.categories = indicators;
        const auto members = groups.of(i);
        card.traces.reserve(members.size() + 1);
        std::vector<double> sum(m, 0.0);
        for (std::size_t object : members) {
            auto row = data.row(object);
            for (std::size_t c = 0; c < m; ++c) sum[c] += row[c];
            card.traces.push_back({label_text(index, object), std::vector<double>(row.begin(), row.end()),
                                   member_colour});
        }
        for (double& value : sum) {
            value = members.empty() ? std::numeric_limits<double>::quiet_NaN()
                                    : value / static_cast<double>(members.size());
        }
        card.traces.push_back({"pattern", std::move(sum), mean_colour});
        cards.push_back(std::move(card));
    }
    return cards;
}

}  // namespace tunnel
