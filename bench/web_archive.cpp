// Chart archive build: 100 pattern images over 10 000 objects x 16 indicators.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "app/web/archive.hpp"

namespace {

void write_archive_uniform(benchmark::State& state) {
    const std::size_t objects = 10'000;
    const std::size_t indicators = 16;
    const auto patterns = static_cast<tunnel::pattern_number>(state.range(0));

    std::mt19937_64 random(20240611);
    std::uniform_real_distribution<double> value(0.0, 1.0);
    tunnel::matrix data{objects, indicators, {}};
    data.values.resize(objects * indicators);
    for (double& v : data.values) v = value(random);
    std::vector<std::string> names;
    for (std::size_t j = 0; j < indicators; ++j) names.push_back("indicator " + std::to_string(j + 1));
    std::vector<tunnel::pattern_number> numbers(objects);
    for (std::size_t i = 0; i < objects; ++i) numbers[i] = static_cast<tunnel::pattern_number>(i) % patterns;

    tunnel::prepare_offscreen_renderer();
    std::string buffer;
    for (auto _ : state) {
        tunnel::write_archive(buffer, numbers, data, names);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(state.iterations() * patterns);  // images
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
    state.counters["archive_MB"] = static_cast<double>(buffer.size()) / 1e6;
    state.counters["seconds_per_image"] = benchmark::Counter(
        static_cast<double>(patterns), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(write_archive_uniform)
    ->Name("write_archive/uniform_10000x16/patterns")
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
