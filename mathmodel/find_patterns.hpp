#pragma once
// Randomized tunnel (tube) clustering: a pure function of a matrix, five
// parameters and a random source.
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <string_view>
#include <vector>

namespace tunnel {

using pattern_number = std::int64_t;

// Dense row-major matrix of doubles: rows objects, cols indicators.
struct matrix {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<double> values;  // rows * cols, row after row

    std::span<const double> row(std::size_t r) const { return {values.data() + r * cols, cols}; }
    double at(std::size_t r, std::size_t c) const { return values[r * cols + c]; }
    bool empty() const { return rows == 0; }
};

using random_source = std::mt19937_64;

// The process-wide random source, seeded from the operating system at first use.
random_source& process_random_source();

// One pattern number per row of `file`, numbered 0..K-1 in creation order, from the
// best of `try_times` tries (the earliest on a tie). Throws tunnel::error on no rows,
// try_times < 1, a combined tube without working coordinates, a non-finite value in
// `file` (naming its row and column) and a negative or non-finite eps or h.
std::vector<pattern_number> find_patterns(const matrix& file, double eps = 0.01, double h = 0.0,
                                          std::string_view tube_type = "fixed",
                                          std::string_view type_of_clasterisation = "abs",
                                          std::int64_t try_times = 100,
                                          random_source& random = process_random_source());

// Tube test: one flag per row of `rows`: inside the tube of half-widths `d` around `base_vector`.
std::vector<bool> check_pattern(std::span<const double> base_vector, const matrix& rows,
                                std::span<const double> d);

// Spread of the centres: sum over pairs i<j of squared distances, divided by 2*K^2.
double functional1(const std::vector<std::vector<double>>& patterns);

// Scatter of the rows around their mean: sum of squared deviations divided by the row count.
double functional2(const matrix& vectors);

}  // namespace tunnel
