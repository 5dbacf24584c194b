// Time of find_patterns on uniform and on clustered data. Data come from fixed seeds, so
// every run clusters the same matrices; the clustering's own draws use a fixed seed too.
// Counters: patterns = K of the result, per_try = seconds per try.
#include "mathmodel/find_patterns.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

namespace {

using namespace tunnel;

matrix uniform_matrix(std::size_t rows, std::size_t cols, std::uint64_t seed) {
    random_source random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    matrix m{rows, cols, std::vector<double>(rows * cols)};
    for (double& v : m.values) v = unit(random);
    return m;
}

// `groups` tight Gaussian groups (deviation 0.01 per coordinate) with centres drawn in
// [0.15, 0.85]; objects assigned to groups at random; values clamped to [0, 1].
matrix clustered_matrix(std::size_t rows, std::size_t cols, std::size_t groups, std::uint64_t seed) {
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

void run(benchmark::State& state, const matrix& data, double eps, const char* tube,
         const char* kind, std::int64_t try_times) {
    std::size_t patterns = 0;
    for (auto _ : state) {
        random_source random(12345);
        const auto division = find_patterns(data, eps, 0.0, tube, kind, try_times, random);
        patterns = static_cast<std::size_t>(*std::max_element(division.begin(), division.end())) + 1;
        benchmark::DoNotOptimize(division.data());
    }
    state.counters["patterns"] = static_cast<double>(patterns);
    state.counters["per_try"] = benchmark::Counter(static_cast<double>(try_times),
                                                   benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

const matrix& uniform_10000x16() {
    static const matrix m = uniform_matrix(10000, 16, 1);
    return m;
}

const matrix& clustered_50000x16() {
    static const matrix m = clustered_matrix(50000, 16, 40, 2);
    return m;
}

void add(const std::string& name, const matrix& (*data)(), double eps, const char* tube,
         const char* kind, std::int64_t try_times) {
    benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
        run(state, data(), eps, tube, kind, try_times);
    })->Unit(benchmark::kMillisecond);
}

const bool registered = [] {
    add("find_patterns/uniform_10000x16/fixed_eps0.1/tries1", uniform_10000x16, 0.1, "fixed", "abs", 1);
    add("find_patterns/uniform_10000x16/fixed_eps0.1/tries10", uniform_10000x16, 0.1, "fixed", "abs", 10);
    add("find_patterns/uniform_10000x16/fixed_eps0.1_tan/tries1", uniform_10000x16, 0.1, "fixed", "tan", 1);
    add("find_patterns/clustered_50000x16/fixed_eps0.1/tries10", clustered_50000x16, 0.1, "fixed", "abs", 10);
    add("find_patterns/clustered_50000x16/fixed_eps0.1/tries100", clustered_50000x16, 0.1, "fixed", "abs", 100);
    add("find_patterns/clustered_50000x16/adaptive_eps0.1/tries1", clustered_50000x16, 0.1, "adaptive", "abs", 1);
    add("find_patterns/clustered_50000x16/combined_eps0.1/tries10", clustered_50000x16, 0.1, "combined", "abs", 10);
    return true;
}();

}  // namespace
