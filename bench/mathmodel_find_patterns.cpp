// Time of the clustering on uniform and on clustered data, the fast form (cluster(), as
// find_patterns runs it) against the plain row-by-row form (tests/support) on the same
// data and the same per-try generators: compare reference/<case> with fast/<case>.
// Data come from fixed seeds, so every run clusters the same matrices.
// Counters: patterns = K of the result, per_try = seconds per try (wall clock). The label
// of a fast case names the instruction set the tube scan runs on. The ratios come from
// one run: mathmodel_find_patterns --benchmark_repetitions=3
// --benchmark_report_aggregates_only=true
#include "mathmodel/find_patterns.hpp"
#include "mathmodel/tube_scan.hpp"
#include "tests/support/matrices.hpp"
#include "tests/support/reference_clustering.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

namespace {

using namespace tunnel;

using testing_support::clustered_matrix;
using testing_support::uniform_matrix;

const matrix& uniform_10000x16() {
    static const matrix m = uniform_matrix(10000, 16, 1);
    return m;
}

const matrix& uniform_100000x16() {
    static const matrix m = uniform_matrix(100000, 16, 3);
    return m;
}

const matrix& clustered_50000x16() {
    static const matrix m = clustered_matrix(50000, 16, 40, 2);
    return m;
}

struct bench_case {
    const matrix& (*data)();
    double eps;
    const char* tube;
    const char* kind;
    std::int64_t try_times;
};

constexpr std::uint64_t seed = 12345;

void report(benchmark::State& state, const clustering_result& result, std::int64_t try_times) {
    state.counters["patterns"] =
        static_cast<double>(*std::max_element(result.assignment.begin(), result.assignment.end()) + 1);
    state.counters["per_try"] = benchmark::Counter(static_cast<double>(try_times),
                                                   benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

void add_reference(const std::string& name, bench_case c) {
    benchmark::RegisterBenchmark(("reference/" + name).c_str(), [c](benchmark::State& state) {
        const matrix& data = c.data();
        clustering_result result;
        for (auto _ : state) {
            result = testing_support::reference_cluster(data, c.eps, 0.0, c.tube, c.kind, c.try_times, seed);
            benchmark::DoNotOptimize(result.assignment.data());
        }
        report(state, result, c.try_times);
    })->Unit(benchmark::kMillisecond)->UseRealTime();
}

void add_fast(const std::string& name, bench_case c, unsigned threads) {
    benchmark::RegisterBenchmark(("fast/" + name).c_str(), [c, threads](benchmark::State& state) {
        const matrix& data = c.data();
        clustering_result result;
        for (auto _ : state) {
            result = cluster(data, c.eps, 0.0, c.tube, c.kind, c.try_times, seed, {.threads = threads});
            benchmark::DoNotOptimize(result.assignment.data());
        }
        report(state, result, c.try_times);
        state.SetLabel(detail::scan_target_name());
    })->Unit(benchmark::kMillisecond)->UseRealTime();
}

void add_both(const std::string& name, bench_case c) {
    add_reference(name, c);
    add_fast(name, c, 1);
}

const bool registered = [] {
    add_both("uniform_10000x16/fixed_eps0.1/tries1", {uniform_10000x16, 0.1, "fixed", "abs", 1});
    add_both("uniform_10000x16/fixed_eps0.1_tan/tries1", {uniform_10000x16, 0.1, "fixed", "tan", 1});
    add_both("uniform_10000x16/adaptive_eps0.1/tries1", {uniform_10000x16, 0.1, "adaptive", "abs", 1});
    add_both("uniform_10000x16/combined_eps0.1/tries1", {uniform_10000x16, 0.1, "combined", "abs", 1});
    add_both("clustered_50000x16/fixed_eps0.1/tries10", {clustered_50000x16, 0.1, "fixed", "abs", 10});
    add_both("clustered_50000x16/adaptive_eps0.1/tries10", {clustered_50000x16, 0.1, "adaptive", "abs", 10});
    add_both("clustered_50000x16/combined_eps0.1/tries10", {clustered_50000x16, 0.1, "combined", "abs", 10});
    // Threads: the same 100 tries on one and on two threads.
    add_fast("uniform_10000x16/fixed_eps0.1/tries100/threads1", {uniform_10000x16, 0.1, "fixed", "abs", 100}, 1);
    add_fast("uniform_10000x16/fixed_eps0.1/tries100/threads2", {uniform_10000x16, 0.1, "fixed", "abs", 100}, 2);
    // The plain form would take about half a minute here.
    add_fast("uniform_100000x16/fixed_eps0.1/tries1", {uniform_100000x16, 0.1, "fixed", "abs", 1}, 1);
    return true;
}();

}  // namespace
