#pragma once
// Value matrices for the clustering's tests and benchmarks, made from fixed seeds so that
// every run sees the same data.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "mathmodel/find_patterns.hpp"

namespace tunnel::testing_support {

// Values uniform in [0, 1).
inline matrix uniform_matrix(std::size_t rows, std::size_t cols, std::uint64_t seed) {
    random_source random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    matrix m{rows, cols, std::vector<double>(rows * cols)};
    for (double& v : m.values) v = unit(random);
    return m;
}

// `groups` tight Gaussian groups (deviation 0.01 per coordinate) with centres drawn in
// [0.15, 0.85]; objects assigned to groups at random; values clamped to [0, 1].
inline matrix clustered_matrix(std::size_t rows, std::size_t cols, std::size_t groups, std::uint64_t seed) {
    random_source random(seed);
    std::uniform_real_distribution<double> centre_value(0.15, 0.85);
    std::uniform_int_distribution<std::size_t> group_of(0, groups - 1);
    std::normal_distribution<double> noise(0.0, 0.01);
    std::vector<double> centres(groups * cols);
    for (double& v : centres) v = centre_value(random);
    matrix m{rows, cols, std::vector<double>(rows * cols)};
    for (std::size_t i = 0; i < rows; ++i) {
        const std::size_t g = group_of(random);
        for (std::size_t c = 0; c < cols; ++c)
            m.values[i * cols + c] = std::clamp(centres[g * cols + c] + noise(random), 0.0, 1.0);
    }
    return m;
}

}  // namespace tunnel::testing_support
