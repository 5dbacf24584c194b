// Whole main updates on a loaded table of 100 000 objects by 16 indicators:
//   unchanged  - an update that changes nothing (both upload contents compared, status,
//                export link and pattern list built afresh): the common case;
//   draw       - "Draw interactive charts" over 20 patterns;
//   calculate  - "Calculate patterns" on the entire sample with 3 tries.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "app/workspace/update.hpp"
#include "tests/support/clustered_table.hpp"
#include "tests/support/data_url.hpp"

namespace {

using namespace tunnel;

constexpr std::size_t objects = 100000;
constexpr std::size_t indicator_count = 16;
constexpr std::size_t cluster_count = 20;
constexpr std::int64_t calculation_tries = 3;

std::string clustered_csv() {
    return testing_support::clustered_csv(objects, indicator_count, cluster_count, 20240611, "indicator_");
}

struct loaded_table {
    Workspace workspace;
    update_request request;
    std::string content;

    loaded_table() {
        content = testing_support::data_url(clustered_csv());
        request.load_data = content;
        request.input3 = "0.1";
        request.input4 = "0.0";
        request.input_t = std::to_string(calculation_tries);
        request.input5 = "abs";
        request.input6 = "fixed";
        pattern_func(workspace, request);
        // The page sends its own copy of the content with every request.
        request.load_data = std::string(content);
    }
};

loaded_table& table() {
    static loaded_table instance;
    return instance;
}

void update_unchanged(benchmark::State& state) {
    auto& t = table();
    for (std::size_t i = 0; i < objects; ++i) t.workspace.num_patterns[i] = static_cast<pattern_number>(i % cluster_count);
    for (auto _ : state) {
        auto answer = pattern_func(t.workspace, t.request);
        benchmark::DoNotOptimize(answer);
    }
    state.counters["upload_bytes"] = static_cast<double>(t.content.size());
}

void update_draw(benchmark::State& state) {
    auto& t = table();
    for (std::size_t i = 0; i < objects; ++i) t.workspace.num_patterns[i] = static_cast<pattern_number>(i % cluster_count);
    for (auto _ : state) {
        t.request.draw = t.workspace.prev_draw + 1;
        auto answer = pattern_func(t.workspace, t.request);
        benchmark::DoNotOptimize(answer);
    }
    state.counters["cards"] = static_cast<double>(t.workspace.charts->size());
}

void update_calculate(benchmark::State& state) {
    auto& t = table();
    for (auto _ : state) {
        t.request.calculate = t.workspace.prev_calculate + 1;
        auto answer = pattern_func(t.workspace, t.request);
        benchmark::DoNotOptimize(answer);
    }
    state.counters["patterns"] = static_cast<double>(
        *std::max_element(t.workspace.num_patterns.begin(), t.workspace.num_patterns.end()) + 1);
    state.counters["tries"] = static_cast<double>(calculation_tries);
}

BENCHMARK(update_unchanged)->Name("workspace_update/unchanged/100000x16")->Unit(benchmark::kMillisecond);
BENCHMARK(update_draw)->Name("workspace_update/draw/100000x16_20patterns")->Unit(benchmark::kMillisecond);
BENCHMARK(update_calculate)
    ->Name("workspace_update/calculate/100000x16_fixed_eps0.1_3tries")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
