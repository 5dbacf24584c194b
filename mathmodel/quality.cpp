// The quality of a division given by pattern numbers, and the two functionals on their own.
//
// All through the same sums as a try (detail/quality_sums.hpp).
#include "mathmodel/quality.hpp"

#include "mathmodel/detail/checks.hpp"
#include "mathmodel/detail/quality_sums.hpp"
#include "mathmodel/error.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace tunnel {

using namespace detail;

// Rates a division given as one pattern number per row, and works out its two parts on their own.
// The rating fills one pattern_sums in order: the member rows and their bounds, then the centres,
// with the scatters of swept patterns alongside, and last rate reads it all. The two functionals
// skip the grouping: one takes ready centres, the other treats a whole table as a single pattern.
// Each sum is handed never and its result is dereferenced untested, so the code relies on sums
// that run to their end.
division_quality quality_of_division(const matrix& file, std::span<const pattern_number> numbers) {
    check_shape(file, "quality_of_division");
    if (numbers.size() != file.rows)
        throw error("quality_of_division: " + std::to_string(numbers.size()) +
                    " pattern numbers for " + std::to_string(file.rows) + " objects");
    // Rows and ranks are kept in 32 bits, and the greatest 32-bit value is reserved below as the
    // mark of a row without a pattern.
    if (file.rows >= std::numeric_limits<std::uint32_t>::max())
        throw error("quality_of_division: " + std::to_string(file.rows) + " objects are too many");
    // Objects of every pattern in ascending row order, patterns by number: counted into
    // place where the numbers run no further than about the objects (as the clustering's and
    // most files' do), else sorted.
    const std::size_t n = file.rows, m = file.cols;
    pattern_sums sums;
    pattern_rows& patterns = sums.patterns;
    // Stays -1 when no object has a number of 0 or more; the sorting branch then places nothing
    // and there are no patterns.
    pattern_number greatest = -1;
    for (const pattern_number number : numbers) greatest = std::max(greatest, number);
    // The pattern of every object by its rank among the numbers in use; `none` for a negative number.
    const auto none = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> pattern_of(n, none);
    // The counting tables grow with the greatest number, so this bound keeps them linear in the
    // rows: with 5 rows a greatest number of 10 is counted, 11 is sorted.
    if (greatest >= 0 && static_cast<std::uint64_t>(greatest) <= 2 * static_cast<std::uint64_t>(n)) {
        // Counts sit one place up, so that the running sum turns first[v] into the place where v's
        // rows begin. Numbers 2, 0, 2, -1 give 0, 1, 0, 2, then 0, 1, 1, 3, and the rows come out
        // as 1, 0, 2.
        std::vector<std::size_t> first(static_cast<std::size_t>(greatest) + 2, 0);
        for (const pattern_number number : numbers)
            if (number >= 0) ++first[static_cast<std::size_t>(number) + 1];
        std::vector<std::uint32_t> rank(static_cast<std::size_t>(greatest) + 1, none);
        std::uint32_t used = 0;
        for (std::size_t v = 0; v <= static_cast<std::size_t>(greatest); ++v) {
            // A number that no object holds gets no rank, so the patterns are numbered without
            // gaps.
            if (first[v + 1] == 0) continue;
            rank[v] = used++;
            patterns.starts.push_back(first[v + 1]);
        }
        // Must follow the loop above, which reads the entries as plain counts.
        for (std::size_t v = 1; v < first.size(); ++v) first[v] += first[v - 1];
        for (std::size_t p = 1; p < patterns.starts.size(); ++p) patterns.starts[p] += patterns.starts[p - 1];
        patterns.rows.resize(first.back());
        for (std::size_t i = 0; i < n; ++i) {
            if (numbers[i] < 0) continue;
            const auto v = static_cast<std::size_t>(numbers[i]);
            // The start of v moves on with each row placed; as i ascends, the rows of a pattern do
            // too.
            patterns.rows[first[v]++] = static_cast<std::uint32_t>(i);
            pattern_of[i] = rank[v];
        }
    } else {
        std::vector<std::pair<pattern_number, std::size_t>> placed;
        placed.reserve(n);
        for (std::size_t i = 0; i < n; ++i)
            if (numbers[i] >= 0) placed.emplace_back(numbers[i], i);
        // Pairs sort by number and then by row, which gives the same order as the counting branch.
        std::sort(placed.begin(), placed.end());
        for (std::size_t from = 0; from < placed.size();) {
            std::size_t to = from;
            while (to < placed.size() && placed[to].first == placed[from].first) ++to;
            for (std::size_t k = from; k < to; ++k) {
                patterns.rows.push_back(static_cast<std::uint32_t>(placed[k].second));
                // The count is read before this pattern's end is pushed, so it is the rank of the
                // pattern being filled.
                pattern_of[placed[k].second] = static_cast<std::uint32_t>(patterns.count());
            }
            patterns.starts.push_back(to);
            from = to;
        }
    }
    for (const std::uint32_t row : patterns.rows) check_finite_row(file, row, "quality_of_division");

    // Centres: large patterns in walks over every row where they hold much of the table,
    // the others gathered one by one; the same doubles either way.
    const std::size_t k = patterns.count();
    patterns.centres.resize(k * m);
    std::size_t large_rows = 0;
    for (std::size_t p = 0; p < k; ++p)
        if (patterns.starts[p + 1] - patterns.starts[p] >= swept_pattern_rows) large_rows += patterns.starts[p + 1] - patterns.starts[p];
    // Walking the whole table pays only if large patterns hold at least an eighth of it: 100 of
    // 800 rows.
    const bool sweep = large_rows * 8 >= n;
    for (std::size_t p = 0; p < k; ++p) {
        const std::size_t from = patterns.starts[p], size = patterns.starts[p + 1] - from;
        if (sweep && size >= swept_pattern_rows) {
            // Its centre is left to swept_sums below, so the marks must be complete before that
            // call.
            patterns.mark_swept(p);
            continue;
        }
        column_means(file.data(), m, size, [&](std::size_t r) { return std::size_t{patterns.rows[from + r]}; },
                     patterns.centres.data() + p * m, never);
    }
    if (sweep) {
        // Left-out rows carry the reserved value here, which is above any pattern's index.
        swept_sums(file.data(), m, n, [&](std::size_t i) { return std::size_t{pattern_of[i]}; }, patterns,
                   sums.scatters, never);
    }
    const std::size_t placed_count = patterns.rows.size();
    division_quality q = *rate(file.data(), m, sums, never);
    q.left_out = n - placed_count;
    return q;
}

// Lays the centres end to end, so that centre i begins at i * cols; no centres at all give 0.
double functional1(const std::vector<std::vector<double>>& patterns) {
    if (patterns.empty()) return 0.0;
    const std::size_t cols = patterns.front().size();
    std::vector<double> flat;
    flat.reserve(patterns.size() * cols);
    for (const auto& p : patterns) {
        // Checked before the values are appended, since one centre of another length would shift
        // those after it.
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
    // A mean over no rows is undefined, so an empty table is an error here, unlike an empty list
    // of centres above.
    if (vectors.rows == 0) throw error("functional2: no rows");
    std::vector<double> mean(vectors.cols);
    return *mean_and_scatter(vectors.data(), vectors.cols, vectors.rows,
                             [](std::size_t i) { return i; }, mean.data(), never);
}

}  // namespace tunnel
