// Time of the clustering on uniform and on clustered data: the plain row-by-row form
// (tests/support, reference/<case>), the column scan forced (column_scan/<case>, the form
// before the spatial index) and the clustering as find_patterns runs it (fast/<case>,
// which picks the index or the column scan), on the same data and the same per-try
// generators. Data come from fixed seeds, so every run clusters the same matrices.
// Counters: patterns = K of the result, per_try = seconds per try (wall clock). The label
// of a fast case names the instruction set the vector kernels run on.
// ratios/... time two works in turn, five times each within one iteration, and report the
// ratio of their medians as counters.
// groups_outliers_1000000x16 is the table of bench/browser_loop.mjs: "Calculate patterns"
// with the defaults (run it alone: --benchmark_filter=groups_outliers).
// uniform_1000000x16 reports peak_resident_MiB (of the process: run it alone with
// --benchmark_filter=uniform_1000000x16/fixed) and index_over_rows, the bytes of the
// spatial index over those of the working rows.
// One run: mathmodel_find_patterns --benchmark_repetitions=3
// --benchmark_report_aggregates_only=true
#include "mathmodel/find_patterns.hpp"
#include "mathmodel/detail/spatial_index.hpp"
#include "mathmodel/detail/tube_scan.hpp"
#include "tests/support/matrices.hpp"
#include "tests/support/reference_clustering.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using namespace tunnel;

using testing_support::clustered_matrix;
using testing_support::uniform_matrix;

template <std::size_t rows, std::uint64_t seed>
const matrix& uniform_x16() {
    static const matrix m = uniform_matrix(rows, 16, seed);
    return m;
}

const matrix& clustered_50000x16() {
    static const matrix m = clustered_matrix(50000, 16, 40, 2);
    return m;
}

// 200 tight groups, one object in twenty scattered uniformly.
const matrix& clustered_1000000x16() {
    static const matrix m = [] {
        matrix groups = clustered_matrix(1000000, 16, 200, 4);
        const matrix scattered = uniform_matrix(50000, 16, 5);
        std::copy(scattered.values.begin(), scattered.values.end(), groups.values.begin());
        return groups;
    }();
    return m;
}

// The workbench's large table: 20 profiles in [0.1, 0.9], each object its group's profile
// plus a uniform scatter of +-0.03, and one object in twenty of random values instead (about
// 50 000 patterns at eps 0.1, nearly all of one object, beside 20 of some 47 500).
const matrix& groups_outliers_1000000x16() {
    static const matrix m = [] {
        constexpr std::size_t rows = 1000000, cols = 16, groups = 20;
        random_source random(23);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::vector<double> profiles(groups * cols);
        for (double& v : profiles) v = 0.1 + 0.8 * unit(random);
        matrix out{rows, cols, std::vector<double>(rows * cols)};
        for (std::size_t i = 0; i < rows; ++i) {
            const bool alone = unit(random) < 0.05;
            const auto g = static_cast<std::size_t>(unit(random) * groups);
            for (std::size_t c = 0; c < cols; ++c)
                out.values[i * cols + c] =
                    alone ? unit(random) : std::clamp(profiles[g * cols + c] + (unit(random) * 2 - 1) * 0.03, 0.0, 1.0);
        }
        return out;
    }();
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

clustering_result run(bench_case c, unsigned threads, member_search search) {
    return cluster(c.data(), c.eps, 0.0, c.tube, c.kind, c.try_times, seed, {.threads = threads, .search = search});
}

benchmark::internal::Benchmark* add_fast(const std::string& name, bench_case c, unsigned threads,
                                         member_search search = member_search::automatic) {
    const std::string form = search == member_search::column_scan ? "column_scan/" : "fast/";
    return benchmark::RegisterBenchmark((form + name).c_str(), [c, threads, search](benchmark::State& state) {
               c.data();
               clustering_result result;
               for (auto _ : state) {
                   result = run(c, threads, search);
                   benchmark::DoNotOptimize(result.assignment.data());
               }
               report(state, result, c.try_times);
               state.SetLabel(detail::scan_target_name());
           })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

void add_all(const std::string& name, bench_case c) {
    add_reference(name, c);
    add_fast(name, c, 1, member_search::column_scan);
    add_fast(name, c, 1);
}

template <class Work>
double seconds_of(Work work) {
    const auto started = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// The median time of `pairs` runs of each of two works, run in turn so that whatever else
// the machine does falls on both alike; one stray run cannot move a ratio.
template <class First, class Second>
std::pair<double, double> median_seconds(int pairs, First first, Second second) {
    std::vector<double> a, b;
    for (int i = 0; i < pairs; ++i) {
        a.push_back(seconds_of(first));
        b.push_back(seconds_of(second));
    }
    const auto median = [](std::vector<double>& v) {
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    return {median(a), median(b)};
}

constexpr int ratio_pairs = 5;

const bench_case uniform_30000{uniform_x16<30000, 6>, 0.1, "fixed", "abs", 1};
const bench_case uniform_100000{uniform_x16<100000, 3>, 0.1, "fixed", "abs", 1};
const bench_case uniform_300000{uniform_x16<300000, 7>, 0.1, "fixed", "abs", 1};
const bench_case uniform_1000000{uniform_x16<1000000, 8>, 0.1, "fixed", "abs", 1};

// One try on 300 000 objects over one on 30 000, both as find_patterns runs them.
void BM_growth(benchmark::State& state) {
    uniform_30000.data();
    uniform_300000.data();
    double small = 0, large = 0;
    for (auto _ : state) {
        std::tie(small, large) = median_seconds(ratio_pairs, [] { run(uniform_30000, 1, member_search::automatic); },
                                                [] { run(uniform_300000, 1, member_search::automatic); });
    }
    state.counters["ratio_300000_over_30000"] = large / small;
}
BENCHMARK(BM_growth)->Name("ratios/uniform_x16/fixed_eps0.1/tries1/300000_over_30000")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The column scan over the index on one try of 100 000 objects, one thread.
void BM_speed_up(benchmark::State& state) {
    uniform_100000.data();
    double scan = 0, index = 0;
    for (auto _ : state) {
        std::tie(scan, index) = median_seconds(ratio_pairs, [] { run(uniform_100000, 1, member_search::column_scan); },
                                               [] { run(uniform_100000, 1, member_search::spatial_index); });
    }
    state.counters["column_scan_over_index"] = scan / index;
}
BENCHMARK(BM_speed_up)->Name("ratios/uniform_100000x16/fixed_eps0.1/tries1/column_scan_over_index")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Peak resident memory of the process and the bytes of the index over the working rows'.
void BM_million(benchmark::State& state) {
    const matrix& data = uniform_1000000.data();
    clustering_result result;
    for (auto _ : state) {
        result = run(uniform_1000000, 1, member_search::automatic);
        benchmark::DoNotOptimize(result.assignment.data());
    }
    report(state, result, 1);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_resident_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    detail::spatial_index index;
    detail::build_spatial_index(data.values.data(), data.rows, data.cols, index, nullptr, 0);
    detail::code_leaves(index, nullptr);
    state.counters["index_over_rows"] =
        static_cast<double>(index.bytes()) / static_cast<double>(data.values.size() * sizeof(double));
    state.SetLabel(detail::scan_target_name());
}
BENCHMARK(BM_million)->Name("fast/uniform_1000000x16/fixed_eps0.1/tries1")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

const bool registered = [] {
    const auto uniform_10000 = uniform_x16<10000, 1>;
    add_all("uniform_10000x16/fixed_eps0.1/tries1", {uniform_10000, 0.1, "fixed", "abs", 1});
    add_all("uniform_10000x16/fixed_eps0.1_tan/tries1", {uniform_10000, 0.1, "fixed", "tan", 1});
    add_all("uniform_10000x16/adaptive_eps0.1/tries1", {uniform_10000, 0.1, "adaptive", "abs", 1});
    add_all("uniform_10000x16/combined_eps0.1/tries1", {uniform_10000, 0.1, "combined", "abs", 1});
    add_all("clustered_50000x16/fixed_eps0.1/tries10", {clustered_50000x16, 0.1, "fixed", "abs", 10});
    add_all("clustered_50000x16/adaptive_eps0.1/tries10", {clustered_50000x16, 0.1, "adaptive", "abs", 10});
    add_all("clustered_50000x16/combined_eps0.1/tries10", {clustered_50000x16, 0.1, "combined", "abs", 10});
    // Threads: the same 100 tries on one and on two threads.
    const bench_case hundred{uniform_10000, 0.1, "fixed", "abs", 100};
    add_fast("uniform_10000x16/fixed_eps0.1/tries100/threads1", hundred, 1);
    add_fast("uniform_10000x16/fixed_eps0.1/tries100/threads2", hundred, 2);
    // The plain form would take about half a minute at 100 000, hours at 1 000 000.
    add_fast("uniform_100000x16/fixed_eps0.1/tries1", uniform_100000, 1, member_search::column_scan);
    add_fast("uniform_100000x16/fixed_eps0.1/tries1", uniform_100000, 1);
    add_fast("uniform_30000x16/fixed_eps0.1/tries1", uniform_30000, 1);
    add_fast("uniform_300000x16/fixed_eps0.1/tries1", uniform_300000, 1)->Iterations(1);
    add_fast("clustered_1000000x16/fixed_eps0.1/tries1", {clustered_1000000x16, 0.1, "fixed", "abs", 1}, 1,
             member_search::column_scan)->Iterations(1);
    add_fast("clustered_1000000x16/fixed_eps0.1/tries1", {clustered_1000000x16, 0.1, "fixed", "abs", 1}, 1)
        ->Iterations(1);
    // "Calculate patterns" with the defaults on the workbench's large table, on two threads.
    add_fast("groups_outliers_1000000x16/fixed_eps0.1/tries100/threads2",
             {groups_outliers_1000000x16, 0.1, "fixed", "abs", 100}, 2)
        ->Iterations(1);
    return true;
}();

}  // namespace
