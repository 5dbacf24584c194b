// A run over a range of eps against the plain clustering it is made of: 25 steps of 10
// tries on uniform 10 000 x 16, against 250 tries at the slowest eps of the range (the
// narrowest tube, where nearly every object ends alone). The counter `ratio` of the sweep
// is its time over that of the 250 tries.
#include "mathmodel/sweep.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

namespace {

using namespace tunnel;

const matrix& uniform_10000x16() {
    static const matrix m = [] {
        std::mt19937_64 random(1);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        matrix data{10000, 16, std::vector<double>(10000 * 16)};
        for (double& v : data.values) v = unit(random);
        return data;
    }();
    return m;
}

double seconds_of_slowest_tries() {
    static const double seconds = [] {
        const auto started = std::chrono::steady_clock::now();
        cluster(uniform_10000x16(), 0.01, 0.0, "fixed", "abs", 250, 77);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }();
    return seconds;
}

void BM_tries_at_slowest_eps(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(cluster(uniform_10000x16(), 0.01, 0.0, "fixed", "abs", 250, 77));
}
BENCHMARK(BM_tries_at_slowest_eps)->Name("sweep/uniform_10000x16/250_tries_at_eps0.01")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_sweep(benchmark::State& state) {
    const auto eps = log_spaced(0.01, 0.5, 25);
    double seconds = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(sweep_eps(uniform_10000x16(), eps, 0.0, "fixed", "abs", 10, 77));
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    state.counters["ratio"] = seconds / seconds_of_slowest_tries();
}
BENCHMARK(BM_sweep)->Name("sweep/uniform_10000x16/eps0.01_to_0.5_25_steps_10_tries")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
