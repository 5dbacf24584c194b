#pragma once
// The sums behind the quality of a division: centres, scatters and the two functionals.
//
// They are taken in fixed steps so that a try and quality_of_division rate one division
// bit for bit alike. Each loop over rows asks a halt() callback every few thousand rows,
// so that a stop reaches a try summing a large pattern.
#include <hwy/contrib/sort/vqsort.h>

#include "mathmodel/types.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace tunnel::detail {

// The scatter of k rows of `cols` reals (row i at data + row_of(i) * cols) is computed in
// two passes, which keep it accurate for tight groups: the column means, summed row after
// row and divided by k; then the squared deviations from them, summed row after row and
// column after column, divided by k. Every scatter of the system takes exactly these
// steps, so that one division always rates bit for bit alike.

// Rows visited between two looks at a stop flag.
inline constexpr std::size_t rows_between_checks = 4096;

// The rows of a pattern lie far apart in memory: the loops over them ask for the row
// some way ahead while summing this one.
inline constexpr std::size_t prefetch_ahead = 16;

inline void prefetch_row(const double* row, std::size_t cols) {
    const char* bytes = reinterpret_cast<const char*>(row);
    for (std::size_t at = 0; at < cols * sizeof(double); at += 64) __builtin_prefetch(bytes + at);
}

// The means of the rows row_at(0) to row_at(k - 1) into `mean`; false when halt() said so
// (asked every few thousand rows).
template <class RowAt, class Halt>
bool means_of_rows(std::size_t cols, std::size_t k, RowAt row_at, double* mean, Halt halt) {
    std::fill(mean, mean + cols, 0.0);
    for (std::size_t i = 0; i < k; ++i) {
        if (i % rows_between_checks == rows_between_checks - 1 && halt()) return false;
        if (i + prefetch_ahead < k) prefetch_row(row_at(i + prefetch_ahead), cols);
        const double* x = row_at(i);
        for (std::size_t c = 0; c < cols; ++c) mean[c] += x[c];
    }
    const double count = static_cast<double>(k);
    for (std::size_t c = 0; c < cols; ++c) mean[c] /= count;
    return true;
}

// The same over rows of `data` chosen by row_of(0) to row_of(k - 1).
template <class RowOf, class Halt>
bool column_means(const double* data, std::size_t cols, std::size_t k, RowOf row_of,
                  double* mean, Halt halt) {
    return means_of_rows(cols, k, [&](std::size_t i) { return data + row_of(i) * cols; }, mean, halt);
}

template <class RowAt, class Halt>
std::optional<double> scatter_of_rows(std::size_t cols, std::size_t k, RowAt row_at, double* mean, Halt halt) {
    if (!means_of_rows(cols, k, row_at, mean, halt)) return std::nullopt;
    double sum = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
        if (i % rows_between_checks == rows_between_checks - 1 && halt()) return std::nullopt;
        const double* x = row_at(i);
        for (std::size_t c = 0; c < cols; ++c) {
            const double dev = x[c] - mean[c];
            sum += dev * dev;
        }
    }
    return sum / static_cast<double>(k);
}

template <class RowOf, class Halt>
std::optional<double> mean_and_scatter(const double* data, std::size_t cols, std::size_t k,
                                       RowOf row_of, double* mean, Halt halt) {
    return scatter_of_rows(cols, k, [&](std::size_t i) { return data + row_of(i) * cols; }, mean, halt);
}

// An allocator whose vectors grow without filling the new elements.
template <class T>
struct uninitialised : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = uninitialised<U>;
    };
    uninitialised() = default;
    template <class U>
    uninitialised(const uninitialised<U>&) noexcept {}
    template <class U>
    void construct(U* at) noexcept {
        ::new (static_cast<void*>(at)) U;
    }
    template <class U, class... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

// Patterns given by their rows (pattern p: rows[starts[p]] to rows[starts[p + 1] - 1],
// ascending) and centres (row after row); their scatters are worked out at the end.
struct pattern_rows {
    std::vector<std::uint32_t> rows;
    std::vector<std::size_t> starts{0};
    // Grown without being filled: the centre of a pattern of one object is never written,
    // and its page is never touched.
    std::vector<double, uninitialised<double>> centres;
    // Bit p set: pattern p's centre and scatter were summed by swept_sums (empty: none).
    std::vector<std::uint64_t> swept;

    void clear() {
        rows.clear();
        starts.assign(1, 0);
        centres.clear();
        swept.clear();
    }
    std::size_t count() const { return starts.size() - 1; }
    bool is_swept(std::size_t p) const { return p / 64 < swept.size() && (swept[p / 64] >> (p % 64) & 1) != 0; }
    void mark_swept(std::size_t p) {
        if (swept.size() <= p / 64) swept.resize(p / 64 + 1, 0);
        swept[p / 64] |= std::uint64_t{1} << (p % 64);
    }
    // work(p) for every pattern p marked swept, in ascending order.
    template <class Work>
    void each_swept(Work work) const {
        for (std::size_t w = 0; w < swept.size(); ++w)
            for (std::uint64_t bits = swept[w]; bits != 0; bits &= bits - 1)
                work(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
    }
};

// Members from which a pattern counts as large: at most n / 1024 patterns are, so that their
// centres stay in cache while walks over every row sum them (swept_sums).
inline constexpr std::size_t swept_pattern_rows = 1024;

// The centres and scatters of the patterns marked in patterns.swept, in two walks over
// every row in ascending order (pattern_of(i): the pattern of row i, any value when it is
// unmarked) instead of two gathers per pattern: the members of large patterns spread over
// the whole table, and a walk fetches their rows as one stream where a gather waits on
// each. Each pattern still takes its own rows in ascending order: its centre is the same
// additions and the same division as column_means, its scatter the same sum of squared
// deviations as pattern_scatters, so both are the same doubles. Every row adds into its
// pattern's centre, so the marked patterns should be few enough for their centres to
// stay in cache. False when halt() said so (asked every few thousand rows).
template <class PatternOf, class Halt>
bool swept_sums(const double* data, std::size_t cols, std::size_t n, PatternOf pattern_of,
                pattern_rows& patterns, std::vector<double>& scatters, Halt halt) {
    scatters.resize(patterns.count());
    double* const centres = patterns.centres.data();
    patterns.each_swept([&](std::size_t p) {
        std::fill(centres + p * cols, centres + (p + 1) * cols, 0.0);
        scatters[p] = 0.0;
    });
    for (std::size_t i = 0; i < n; ++i) {
        if (i % rows_between_checks == rows_between_checks - 1 && halt()) return false;
        const auto p = static_cast<std::size_t>(pattern_of(i));
        if (!patterns.is_swept(p)) continue;
        const double* x = data + i * cols;
        double* mean = centres + p * cols;
        for (std::size_t c = 0; c < cols; ++c) mean[c] += x[c];
    }
    patterns.each_swept([&](std::size_t p) {
        const double count = static_cast<double>(patterns.starts[p + 1] - patterns.starts[p]);
        for (std::size_t c = 0; c < cols; ++c) centres[p * cols + c] /= count;
    });
    for (std::size_t i = 0; i < n; ++i) {
        if (i % rows_between_checks == rows_between_checks - 1 && halt()) return false;
        const auto p = static_cast<std::size_t>(pattern_of(i));
        if (!patterns.is_swept(p)) continue;
        const double* x = data + i * cols;
        const double* mean = centres + p * cols;
        double sum = scatters[p];
        for (std::size_t c = 0; c < cols; ++c) {
            const double dev = x[c] - mean[c];
            sum += dev * dev;
        }
        scatters[p] = sum;
    }
    patterns.each_swept([&](std::size_t p) {
        scatters[p] /= static_cast<double>(patterns.starts[p + 1] - patterns.starts[p]);
    });
    return true;
}

// The scatters of the patterns, in their order, into `scatters`; false when halt() said so.
// Each is summed in its own order as above, but four patterns side by side: the additions
// of one pattern wait on each other, those of different patterns need not. A pattern of
// one row has scatter 0 exactly (its mean is the row, every deviation 0, the values being
// finite) and is not read; one that swept_sums summed keeps its scatter.
template <class Halt>
bool pattern_scatters(const double* data, std::size_t cols, const pattern_rows& patterns,
                      std::vector<double>& scatters, Halt halt) {
    constexpr std::size_t side_by_side = 4;
    const std::size_t k = patterns.count();
    scatters.resize(k);
    std::size_t visited = 0;
    std::size_t pattern_of[side_by_side];
    for (std::size_t next = 0; next < k;) {
        std::size_t group = 0;
        for (; next < k && group < side_by_side; ++next) {
            if (patterns.starts[next + 1] - patterns.starts[next] == 1)
                scatters[next] = 0.0;
            else if (!patterns.is_swept(next))
                pattern_of[group++] = next;
        }
        if (group == 0) continue;
        const std::uint32_t* rows[side_by_side];
        const double* mean[side_by_side];
        std::size_t size[side_by_side];
        double sum[side_by_side] = {};
        std::size_t common = std::numeric_limits<std::size_t>::max();
        for (std::size_t q = 0; q < group; ++q) {
            const std::size_t p = pattern_of[q];
            rows[q] = patterns.rows.data() + patterns.starts[p];
            size[q] = patterns.starts[p + 1] - patterns.starts[p];
            mean[q] = patterns.centres.data() + p * cols;
            common = std::min(common, size[q]);
        }
        const auto add_row = [&](std::size_t q, std::size_t i) {
            if (i + prefetch_ahead < size[q]) prefetch_row(data + std::size_t{rows[q][i + prefetch_ahead]} * cols, cols);
            const double* x = data + std::size_t{rows[q][i]} * cols;
            for (std::size_t c = 0; c < cols; ++c) {
                const double dev = x[c] - mean[q][c];
                sum[q] += dev * dev;
            }
        };
        if (group == side_by_side) {
            for (std::size_t i = 0; i < common; ++i) {
                if (i % rows_between_checks == rows_between_checks - 1 && halt()) return false;
                add_row(0, i);
                add_row(1, i);
                add_row(2, i);
                add_row(3, i);
            }
        } else {
            common = 0;
        }
        for (std::size_t q = 0; q < group; ++q) {
            for (std::size_t i = common; i < size[q]; ++i) {
                if (i % rows_between_checks == rows_between_checks - 1 && halt()) return false;
                add_row(q, i);
            }
            scatters[pattern_of[q]] = sum[q] / static_cast<double>(size[q]);
            visited += size[q];
        }
        if (visited >= rows_between_checks) {
            visited = 0;
            if (halt()) return false;
        }
    }
    return true;
}

// Spread of k centres of `cols` reals, centre i at centres + row_of(i) * cols: the sum of
// the squared distances over all pairs, divided by 2 k^2. Over pairs i < j,
// sum |P_i - P_j|^2 = k * sum |P_i - mean|^2, so the spread is (sum |P_i - mean|^2) / 2k,
// which takes k * cols steps instead of k^2 * cols.
template <class RowAt, class Halt>
std::optional<double> centre_spread(std::size_t k, std::size_t cols, RowAt centre_at, std::vector<double>& mean,
                                    Halt halt) {
    if (k < 2) return 0.0;
    mean.resize(cols);
    const auto scatter = scatter_of_rows(cols, k, centre_at, mean.data(), halt);
    if (!scatter) return std::nullopt;
    // scatter = sum |P_i - mean|^2 / k
    return *scatter / 2.0;
}

inline constexpr auto never = [] { return false; };

// The quality of patterns, summed in the order of their lowest objects, so that every
// road to one division rates it exactly alike.
struct pattern_sums {
    pattern_rows patterns;
    std::vector<double> scatters;
    std::vector<std::uint64_t> order;  // lowest row << 32 | pattern
    std::vector<std::uint64_t> single;  // bit p: pattern p holds one object
    std::vector<double> scratch;
    hwy::Sorter sorter;
};

template <class Halt>
std::optional<division_quality> rate(const double* data, std::size_t cols, pattern_sums& sums,
                                     Halt halt) {
    const pattern_rows& patterns = sums.patterns;
    const std::size_t k = patterns.count();
    division_quality q;
    q.patterns = k;
    if (k == 0) return q;
    if (!pattern_scatters(data, cols, patterns, sums.scatters, halt)) return std::nullopt;
    sums.order.resize(k);
    sums.single.assign(k / 64 + 1, 0);
    for (std::size_t p = 0; p < k; ++p) {
        sums.order[p] = std::uint64_t{patterns.rows[patterns.starts[p]]} << 32 | p;
        sums.single[p / 64] |= std::uint64_t{patterns.starts[p + 1] - patterns.starts[p] == 1} << (p % 64);
    }
    sums.sorter(sums.order.data(), k, hwy::SortAscending());
    const auto pattern_at = [&](std::size_t p) { return static_cast<std::size_t>(sums.order[p] & 0xffffffffu); };
    double distance_in_pattern = 0.0;
    for (std::size_t p = 0; p < k; ++p) distance_in_pattern += sums.scatters[pattern_at(p)];
    // The centres are read in place through the order, not copied into it: a copy would
    // touch as much fresh memory as the centres themselves. The centre of a pattern of one
    // object is read from its row, in the order of the rows: it differs from the summed
    // centre only where the row holds -0 (the sum gives +0), which changes no sum, no
    // difference from a mean and no square below.
    // A pattern of one object is known by a bit, and its row from the order: the patterns
    // come in no order of their rows, and their starts lie far apart.
    const auto centre_at = [&](std::size_t p) {
        const std::size_t pattern = pattern_at(p);
        return (sums.single[pattern / 64] >> (pattern % 64) & 1) != 0 ? data + (sums.order[p] >> 32) * cols
                                                                       : patterns.centres.data() + pattern * cols;
    };
    const auto spread = centre_spread(k, cols, centre_at, sums.scratch, halt);
    if (!spread) return std::nullopt;
    q.centre_spread = *spread;
    q.mean_scatter = distance_in_pattern / static_cast<double>(k);
    q.quality = q.centre_spread - q.mean_scatter;
    return q;
}

}  // namespace tunnel::detail
