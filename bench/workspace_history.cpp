// The history at 1 000 000 objects by 10 indicators, with the session store on a temporary
// directory:
//   step_write/K - a step's write (numbering packed, one transaction) after a calculation
//                  (K=0), a union (1) and a selection (2), and of numberings that pack badly
//                  (3, 4: see numbering_case); counters: the bytes it adds;
//   undo, redo, jump - a whole update that moves in the history (division, list, export link);
//   upload, restore - a data upload against the restore of its session after a restart.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "app/workspace/history.hpp"
#include "app/workspace/session_store.hpp"
#include "app/workspace/update.hpp"
#include "tests/support/clustered_table.hpp"
#include "tests/support/data_url.hpp"

namespace {

using namespace tunnel;

constexpr std::size_t objects = 1'000'000;
constexpr std::size_t indicator_count = 10;
constexpr std::size_t cluster_count = 20;

std::string clustered_csv() {
    return testing_support::clustered_csv(objects, indicator_count, cluster_count, 20241216, "x");
}

update_request page_request() {
    update_request request;
    request.input3 = "0.1";
    request.input4 = "0.0";
    request.input_t = "1";
    request.input5 = "abs";
    request.input6 = "fixed";
    return request;
}

// A workspace with a table, a calculation, a union and a selection, kept in a store.
struct history_setup {
    std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("workspace-history-bench-" + std::to_string(::getpid()));
    std::string data = testing_support::data_url(clustered_csv());
    Workspace workspace;
    std::vector<std::string> numberings;  // after the calculation, the union, the selection
    double upload_seconds = 0;

    history_setup() {
        std::filesystem::remove_all(directory);
        workspace.history.store = open_session_store(directory.string()).store;
        update_request request = page_request();
        request.load_data = data;
        request.load_data_name = "clustered.csv";
        const auto start = std::chrono::steady_clock::now();
        pattern_func(workspace, request);
        upload_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        request = page_request();
        request.calculate = 1;
        pattern_func(workspace, request);
        numberings.push_back(pack_numbering(workspace.num_patterns));
        request.input1 = "1 2";
        pattern_func(workspace, request);
        numberings.push_back(pack_numbering(workspace.num_patterns));
        request.input1.reset();
        request.input2 = "0 3";
        pattern_func(workspace, request);
        numberings.push_back(pack_numbering(workspace.num_patterns));
    }
    ~history_setup() {
        workspace.history.store.reset();
        std::filesystem::remove_all(directory);
    }
};

history_setup& setup() {
    static history_setup kept;
    return kept;
}

// The numbering a step writes: those the setup's steps left (0-2), numbers drawn at random
// among 1000 patterns (3: the order of the objects says nothing), every object a pattern of
// its own in shuffled order (4: the hardest to pack).
std::vector<pattern_number> numbering_case(const history_setup& s, std::int64_t which) {
    if (which < 3) return unpack_numbering(s.numberings[static_cast<std::size_t>(which)], objects);
    std::vector<pattern_number> numbers(objects);
    std::mt19937_64 random(7);
    if (which == 3) {
        std::uniform_int_distribution<pattern_number> pattern(0, 999);
        for (auto& n : numbers) n = pattern(random);
    } else {
        for (std::size_t i = 0; i < objects; ++i) numbers[i] = static_cast<pattern_number>(i);
        std::shuffle(numbers.begin(), numbers.end(), random);
    }
    return numbers;
}

// A step as an update adds it: its numbering and selection packed, then written in one
// transaction, over the step written the time before.
void step_write(benchmark::State& state) {
    auto& s = setup();
    auto& w = s.workspace;
    const std::vector<pattern_number> kept = w.num_patterns;
    const std::size_t position = w.history.position;
    w.num_patterns = numbering_case(s, state.range(0));
    std::size_t bytes = 0;
    for (auto _ : state) {
        add_step(w, "a step", std::nullopt);
        state.PauseTiming();
        bytes = w.history.entries.back().numbering.size();
        w.history.entries.resize(position + 1);
        w.history.position = position;
        state.ResumeTiming();
    }
    w.num_patterns = kept;
    w.history.store->set_position(w.history.session, position);
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(step_write)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Iterations(10);

void move(benchmark::State& state, const char* forth, const char* back) {
    auto& s = setup();
    for (auto _ : state) {
        update_request request = page_request();
        request.calculate = 1;
        request.history = forth;
        benchmark::DoNotOptimize(pattern_func(s.workspace, request));
        state.PauseTiming();
        request.history = back;
        pattern_func(s.workspace, request);
        state.ResumeTiming();
    }
}
void undo(benchmark::State& state) { move(state, "undo", "redo"); }
void redo(benchmark::State& state) {
    update_request request = page_request();
    request.calculate = 1;
    request.history = "undo";
    pattern_func(setup().workspace, request);
    move(state, "redo", "undo");
    request.history = "redo";
    pattern_func(setup().workspace, request);
}
void jump(benchmark::State& state) { move(state, "step 0", "step 3"); }
BENCHMARK(undo)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(redo)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(jump)->Unit(benchmark::kMillisecond)->Iterations(10);

void upload(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) {
        Workspace fresh;
        update_request request = page_request();
        request.load_data = s.data;
        benchmark::DoNotOptimize(pattern_func(fresh, request));
    }
}

void restore(benchmark::State& state) {
    auto& s = setup();
    const std::int64_t session = s.workspace.history.session;
    for (auto _ : state) {
        Workspace fresh;
        fresh.history.store = s.workspace.history.store;
        update_request request = page_request();
        request.history = "restore " + std::to_string(session);
        benchmark::DoNotOptimize(pattern_func(fresh, request));
    }
}
BENCHMARK(upload)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(restore)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
