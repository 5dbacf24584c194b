// A run over a range of eps against the plain clustering it is made of: 25 steps of 10
// tries on uniform 10 000 x 16 from eps 0.01 to 0.5, against 250 tries at the slowest eps
// of the range (found by timing 10 tries at each). The counter `ratio` of the run is its
// time over that of the 250 tries; `slowest_eps` names the eps they were made at.
// The same run on uniform 100 000 x 16 on two threads, as the workbench makes it, timed
// once (its first steps, where every object ends alone, cost the most). The
// agreement of neighbouring steps, which the run computes 24 times, is timed on its own on
// divisions of the same table: its counter `share_of_run` is 24 of them over the run.
#include "mathmodel/sweep.hpp"
#include "tests/support/matrices.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

namespace {

using namespace tunnel;

const matrix& uniform_10000x16() {
    static const matrix m = testing_support::uniform_matrix(10000, 16, 1);
    return m;
}

const std::vector<double>& range() {
    static const std::vector<double> eps = log_spaced(0.01, 0.5, 25);
    return eps;
}

template <class Work>
double seconds_of(Work work) {
    const auto started = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

double slowest_eps() {
    static const double slowest = [] {
        double eps = range().front(), longest = 0;
        for (const double candidate : range()) {
            const double seconds = seconds_of([&] { cluster(uniform_10000x16(), candidate, 0.0, "fixed", "abs", 10, 77); });
            if (seconds > longest) longest = seconds, eps = candidate;
        }
        return eps;
    }();
    return slowest;
}

double seconds_of_slowest_tries() {
    static const double seconds =
        seconds_of([] { cluster(uniform_10000x16(), slowest_eps(), 0.0, "fixed", "abs", 250, 77); });
    return seconds;
}

void BM_tries_at_slowest_eps(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(cluster(uniform_10000x16(), slowest_eps(), 0.0, "fixed", "abs", 250, 77));
    state.counters["slowest_eps"] = slowest_eps();
}
BENCHMARK(BM_tries_at_slowest_eps)->Name("sweep/uniform_10000x16/250_tries_at_slowest_eps")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_sweep(benchmark::State& state) {
    double seconds = 0;
    for (auto _ : state) {
        seconds = seconds_of([] { benchmark::DoNotOptimize(sweep_eps(uniform_10000x16(), range(), 0.0, "fixed", "abs", 10, 77)); });
    }
    state.counters["ratio"] = seconds / seconds_of_slowest_tries();
}
BENCHMARK(BM_sweep)->Name("sweep/uniform_10000x16/eps0.01_to_0.5_25_steps_10_tries")->Unit(benchmark::kMillisecond)->UseRealTime();

const matrix& uniform_100000x16() {
    static const matrix m = testing_support::uniform_matrix(100000, 16, 3);
    return m;
}

void BM_sweep_large(benchmark::State& state) {
    uniform_100000x16();
    for (auto _ : state)
        benchmark::DoNotOptimize(sweep_eps(uniform_100000x16(), range(), 0.0, "fixed", "abs", 10, 77, {.threads = 2}));
}
BENCHMARK(BM_sweep_large)
    ->Name("sweep/uniform_100000x16/eps0.01_to_0.5_25_steps_10_tries/threads2")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
void BM_agreement(benchmark::State& state) {
    static const auto first = cluster(uniform_10000x16(), 0.3, 0.0, "fixed", "abs", 1, 5).assignment;
    static const auto second = cluster(uniform_10000x16(), 0.35, 0.0, "fixed", "abs", 1, 6).assignment;
    double seconds = 0;
    std::int64_t rounds = 0;
    for (auto _ : state) {
        seconds += seconds_of([] { benchmark::DoNotOptimize(adjusted_rand_index(first, second)); });
        ++rounds;
    }
    const double run = seconds_of([] { benchmark::DoNotOptimize(sweep_eps(uniform_10000x16(), range(), 0.0, "fixed", "abs", 10, 77)); });
    state.counters["share_of_run"] = 24 * seconds / static_cast<double>(rounds) / run;
}
BENCHMARK(BM_agreement)->Name("sweep/uniform_10000x16/adjusted_rand_index")->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
