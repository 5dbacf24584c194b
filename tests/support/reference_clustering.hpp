#pragma once
// The plain form of the clustering, kept to check the fast one and to measure it against:
// one thread, tries in order with the same per-try generators, every pass tests every
// unplaced object row by row over a list kept in ascending order. Same input, same seed:
// same division and bit for bit the same quality. Shared by the tests and the benchmarks.
#include "mathmodel/find_patterns.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <string_view>
#include <vector>

namespace tunnel::testing_support {

// Whether two doubles are the same bit for bit, as the fast and the plain form must give them.
inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

namespace reference_detail {

// Column means of the rows row_of(0..k-1) into `mean`; returns the sum of squared
// deviations from them divided by k.
template <class RowOf>
double mean_and_scatter(const double* data, std::size_t cols, std::size_t k, RowOf row_of,
                        double* mean) {
    std::fill(mean, mean + cols, 0.0);
    for (std::size_t i = 0; i < k; ++i) {
        const double* x = data + row_of(i) * cols;
        for (std::size_t c = 0; c < cols; ++c) mean[c] += x[c];
    }
    const double count = static_cast<double>(k);
    for (std::size_t c = 0; c < cols; ++c) mean[c] /= count;
    double sum = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
        const double* x = data + row_of(i) * cols;
        for (std::size_t c = 0; c < cols; ++c) {
            const double dev = x[c] - mean[c];
            sum += dev * dev;
        }
    }
    return sum / count;
}

inline bool beats(double qa, std::int64_t a, double qb, std::int64_t b) {
    const bool nan_a = std::isnan(qa), nan_b = std::isnan(qb);
    if (nan_a != nan_b) return nan_b;
    if (!nan_a && qa != qb) return qa > qb;
    return a < b;
}

}  // namespace reference_detail

// The tries of find_patterns/cluster for seed `seed`, on valid input only.
inline clustering_result reference_cluster(const matrix& file, double eps, double h,
                                           std::string_view tube_type,
                                           std::string_view type_of_clasterisation,
                                           std::int64_t try_times, std::uint64_t seed) {
    using reference_detail::mean_and_scatter;
    const std::size_t n = file.rows, m = file.cols;
    const bool steps = type_of_clasterisation == "tan";
    const std::size_t wm = steps ? (m > 0 ? m - 1 : 0) : m;
    std::vector<double> work(n * wm);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < wm; ++j)
            work[i * wm + j] = steps ? file.at(i, j + 1) - file.at(i, j) : file.at(i, j);
    const double* input = file.values.data();

    clustering_result best;
    std::int64_t best_try = 0;
    std::vector<pattern_number> assignment(n);
    std::vector<std::size_t> unplaced, members;
    std::vector<double> d(wm), limit(wm), centres, scatters, ordered, mean;
    std::vector<std::size_t> first_members, order;
    for (std::int64_t t = 0; t < try_times; ++t) {
        random_source random = try_generator(seed, t);
        unplaced.resize(n);
        std::iota(unplaced.begin(), unplaced.end(), std::size_t{0});
        centres.clear();
        scatters.clear();
        first_members.clear();
        pattern_number pattern_num = 0;
        while (!unplaced.empty()) {
            std::uniform_int_distribution<std::size_t> pick(0, unplaced.size() - 1);
            const std::size_t base = unplaced[pick(random)];
            const double* b = work.data() + base * wm;
            double greatest = 0.0;
            for (std::size_t j = 0; j < wm; ++j) greatest = std::max(greatest, std::abs(b[j]));
            for (std::size_t j = 0; j < wm; ++j) {
                if (tube_type == "fixed") d[j] = eps;
                else if (tube_type == "adaptive") d[j] = std::abs(b[j]) * eps + h;
                else d[j] = greatest * eps + h;
            }
            // limit_j = min(d_j, d_{j-1}), NaN when either is NaN.
            for (std::size_t j = 0; j < wm; ++j) {
                const double before = j == 0 ? d[0] : d[j - 1];
                limit[j] = std::isnan(d[j]) || std::isnan(before)
                               ? std::numeric_limits<double>::quiet_NaN()
                               : std::min(d[j], before);
            }
            members.clear();
            std::size_t kept = 0;
            for (std::size_t p = 0; p < unplaced.size(); ++p) {
                const std::size_t i = unplaced[p];
                const double* x = work.data() + i * wm;
                bool inside = true;
                for (std::size_t j = 0; j < wm && inside; ++j) inside = std::abs(b[j] - x[j]) <= limit[j];
                if (inside || i == base)
                    members.push_back(i);
                else
                    unplaced[kept++] = i;
            }
            unplaced.resize(kept);
            for (const std::size_t i : members) assignment[i] = pattern_num;
            const std::size_t offset = centres.size();
            centres.resize(offset + m);
            scatters.push_back(mean_and_scatter(
                input, m, members.size(), [&](std::size_t k) { return members[k]; }, centres.data() + offset));
            first_members.push_back(members.front());
            ++pattern_num;
        }
        // The quality, summed over the patterns by their lowest object.
        const auto k = static_cast<std::size_t>(pattern_num);
        order.resize(k);
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::sort(order.begin(), order.end(),
                  [&](std::size_t a, std::size_t b) { return first_members[a] < first_members[b]; });
        ordered.resize(k * m);
        double distance_in_pattern = 0.0;
        for (std::size_t p = 0; p < k; ++p) {
            std::copy_n(centres.data() + order[p] * m, m, ordered.data() + p * m);
            distance_in_pattern += scatters[order[p]];
        }
        double spread = 0.0;
        if (k >= 2) {
            mean.resize(m);
            spread = mean_and_scatter(ordered.data(), m, k, [](std::size_t i) { return i; }, mean.data()) / 2.0;
        }
        const double quality = spread - distance_in_pattern / static_cast<double>(k);
        if (t == 0 || reference_detail::beats(quality, t, best.quality, best_try)) {
            best.quality = quality;
            best.assignment.swap(assignment);
            assignment.resize(n);
            best_try = t;
            best.best_try = t;
        }
        ++best.tries_completed;
    }
    return best;
}

}  // namespace tunnel::testing_support
