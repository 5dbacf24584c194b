// The quality of a division given by pattern numbers, and the two functionals on their own.
//
// All through the same sums as a try (detail/quality_sums.hpp).
#include "mathmodel/quality.hpp"

#include "mathmodel/detail/checks.hpp"
#include "mathmodel/detail/quality_sums.hpp"
#include "mathmodel/error.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace tunnel {

using namespace detail;

division_quality quality_of_division(const matrix& file, std::span<const pattern_number> numbers) {
    check_shape(file, "quality_of_division");
    if (numbers.size() != file.rows)
        throw error("quality_of_division: " + std::to_string(numbers.size()) +
                    " pattern numbers for " + std::to_string(file.rows) + " objects");
    if (file.rows >= std::numeric_limits<std::uint32_t>::max())
        throw error("quality_of_division: " + std::to_string(file.rows) + " objects are too many");
    // Objects of every pattern in ascending row order, patterns by number.
    std::vector<std::pair<pattern_number, std::size_t>> placed;
    placed.reserve(file.rows);
    for (std::size_t i = 0; i < file.rows; ++i)
        if (numbers[i] >= 0) placed.emplace_back(numbers[i], i);
    std::sort(placed.begin(), placed.end());
    for (const auto& [number, row] : placed) check_finite_row(file, row, "quality_of_division");

    const std::size_t m = file.cols;
    pattern_sums sums;
    pattern_rows& patterns = sums.patterns;
    for (const auto& [number, row] : placed) patterns.rows.push_back(static_cast<std::uint32_t>(row));
    for (std::size_t from = 0; from < placed.size();) {
        std::size_t to = from;
        while (to < placed.size() && placed[to].first == placed[from].first) ++to;
        const std::size_t offset = patterns.centres.size();
        patterns.centres.resize(offset + m);
        column_means(file.data(), m, to - from,
                     [&](std::size_t k) { return std::size_t{patterns.rows[from + k]}; },
                     patterns.centres.data() + offset, never);
        patterns.starts.push_back(to);
        from = to;
    }
    division_quality q = *rate(file.data(), m, sums, never);
    q.left_out = file.rows - placed.size();
    return q;
}

double functional1(const std::vector<std::vector<double>>& patterns) {
    if (patterns.empty()) return 0.0;
    const std::size_t cols = patterns.front().size();
    std::vector<double> flat;
    flat.reserve(patterns.size() * cols);
    for (const auto& p : patterns) {
        if (p.size() != cols)
            throw error("functional1: centres of unequal length (" + std::to_string(cols) +
                        " and " + std::to_string(p.size()) + ")");
        flat.insert(flat.end(), p.begin(), p.end());
    }
    std::vector<double> mean;
    return *centre_spread(patterns.size(), cols, [&](std::size_t i) { return flat.data() + i * cols; }, mean, never);
}

double functional2(const matrix& vectors) {
    check_shape(vectors, "functional2");
    if (vectors.rows == 0) throw error("functional2: no rows");
    std::vector<double> mean(vectors.cols);
    return *mean_and_scatter(vectors.data(), vectors.cols, vectors.rows,
                             [](std::size_t i) { return i; }, mean.data(), never);
}

}  // namespace tunnel
