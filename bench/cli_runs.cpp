// tunnel-cluster end to end, as processes: the tries shared by two MPI ranks against one
// process (both on one thread each, so that the ranks do not share cores), and a 100 MB
// data file read and made ready to cluster against the workbench's upload of the same file.
// Also the time of one try on a million objects, for estimating runs across machines.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/workspace/labels.hpp"
#include "app/workspace/update.hpp"
#include "mathmodel/find_patterns.hpp"
#include "tests/support/data_url.hpp"
#include "tests/support/matrices.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tunnel;

const fs::path scratch = fs::temp_directory_path() / ("tunnel-cluster-bench-" + std::to_string(getpid()));

std::string csv_of(const matrix& m) {
    std::string text = "Object";
    for (std::size_t c = 0; c < m.cols; ++c) text += ",indicator " + std::to_string(c + 1);
    text += '\n';
    for (std::size_t r = 0; r < m.rows; ++r) {
        text += std::to_string(r + 1);
        for (double v : m.row(r)) text += "," + real_text(v);
        text += '\n';
    }
    return text;
}

std::string file_of(const std::string& name, const std::string& text) {
    fs::create_directories(scratch);
    const fs::path path = scratch / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
}

std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// CPU seconds of the children waited for: on a shared machine the wall-clock time also
// counts the waiting for a core.
double children_cpu = 0.0;

// Runs the command with standard output to `out`; its exit status.
int run(std::vector<std::string> args, const std::string& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return -1;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    children_cpu += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const std::string& uniform_file() {
    static const std::string path = file_of("uniform_10000x16.csv", csv_of(testing_support::uniform_matrix(10000, 16, 1)));
    return path;
}

std::vector<std::string> hundred_tries() {
    return {TUNNEL_CLUSTER, uniform_file(), "--tries", "100", "--threads", "1", "--seed", "1", "--quiet"};
}

void cli_uniform_10000x16_100_tries_one_process(benchmark::State& state) {
    const std::string out = (scratch / "one.csv").string();
    children_cpu = 0.0;
    for (auto _ : state) {
        if (run(hundred_tries(), out) != 0) state.SkipWithError("the command failed");
    }
    state.counters["child_cpu_s"] = children_cpu / static_cast<double>(state.iterations());
}
BENCHMARK(cli_uniform_10000x16_100_tries_one_process)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

void cli_uniform_10000x16_100_tries_mpirun_n2(benchmark::State& state) {
    if (std::string(MPIRUN).empty()) {
        state.SkipWithError("mpirun is not installed");
        return;
    }
    setenv("OMPI_ALLOW_RUN_AS_ROOT", "1", 1);
    setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1", 1);
    std::vector<std::string> args{MPIRUN, "--oversubscribe", "-n", "2"};
    for (const auto& arg : hundred_tries()) args.push_back(arg);
    const std::string out = (scratch / "two.csv").string();
    children_cpu = 0.0;
    for (auto _ : state) {
        if (run(args, out) != 0) state.SkipWithError("mpirun failed");
    }
    state.counters["child_cpu_s"] = children_cpu / static_cast<double>(state.iterations());
    const std::string one = (scratch / "one.csv").string();
    if (run(hundred_tries(), one) != 0 || read_whole(one) != read_whole(out)) {
        state.SkipWithError("two ranks wrote other bytes than one process");
    }
    state.counters["same_bytes"] = 1;
}
BENCHMARK(cli_uniform_10000x16_100_tries_mpirun_n2)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

// What mpirun itself costs: two ranks on three objects and one try.
void cli_tiny_mpirun_n2_start_up(benchmark::State& state) {
    if (std::string(MPIRUN).empty()) {
        state.SkipWithError("mpirun is not installed");
        return;
    }
    setenv("OMPI_ALLOW_RUN_AS_ROOT", "1", 1);
    setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1", 1);
    const std::string tiny = file_of("tiny.csv", "id,a\n1,0.1\n2,0.5\n3,0.9\n");
    const std::vector<std::string> args{MPIRUN, "--oversubscribe", "-n", "2", TUNNEL_CLUSTER, tiny, "--tries", "1",
                                        "--quiet"};
    children_cpu = 0.0;
    for (auto _ : state) {
        if (run(args, "/dev/null") != 0) state.SkipWithError("mpirun failed");
    }
    state.counters["child_cpu_s"] = children_cpu / static_cast<double>(state.iterations());
}
BENCHMARK(cli_tiny_mpirun_n2_start_up)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

// About 100 MB: 330 000 objects by 16 indicators in their shortest round-trip form.
const std::string& big_file() {
    static const std::string path = file_of("big.csv", csv_of(testing_support::uniform_matrix(330000, 16, 3)));
    return path;
}

// Read, checked, typed and stored, then the cheapest clustering there is (one try whose
// tube holds every object) and the export written to /dev/null.
void cli_read_100MB_command(benchmark::State& state) {
    const std::vector<std::string> args{TUNNEL_CLUSTER, big_file(), "--tries", "1", "--eps", "10", "--quiet"};
    children_cpu = 0.0;
    for (auto _ : state) {
        if (run(args, "/dev/null") != 0) state.SkipWithError("the command failed");
    }
    state.counters["child_cpu_s"] = children_cpu / static_cast<double>(state.iterations());
    state.counters["MB"] = static_cast<double>(fs::file_size(big_file())) / 1e6;
}
BENCHMARK(cli_read_100MB_command)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Read, checked and typed up to a last line that the reader refuses: the reading alone,
// without the try and the export of the run above.
void cli_read_100MB_command_reading_only(benchmark::State& state) {
    static const std::string refused = file_of("big_refused.csv", read_whole(big_file()) + "x,abc\n");
    const std::vector<std::string> args{TUNNEL_CLUSTER, refused, "--quiet"};
    children_cpu = 0.0;
    for (auto _ : state) {
        if (run(args, "/dev/null") != 2) state.SkipWithError("the command did not refuse the last line");
    }
    state.counters["child_cpu_s"] = children_cpu / static_cast<double>(state.iterations());
}
BENCHMARK(cli_read_100MB_command_reading_only)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The workbench's update with the same file dropped on "Upload data" (the data URL made
// beforehand, as the page sends it).
void cli_read_100MB_workbench_upload(benchmark::State& state) {
    const upload_content content(testing_support::data_url(read_whole(big_file())));
    for (auto _ : state) {
        Workspace workspace;
        update_request request;
        request.load_data = content;
        benchmark::DoNotOptimize(pattern_func(workspace, request));
    }
}
BENCHMARK(cli_read_100MB_workbench_upload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One try on a million objects in 40 tight groups, on one thread.
void cli_one_try_clustered_1000000x16(benchmark::State& state) {
    static const matrix m = testing_support::clustered_matrix(1'000'000, 16, 40, 2);
    clustering_options options;
    options.threads = 1;
    for (auto _ : state) benchmark::DoNotOptimize(cluster(m, 0.1, 0.0, "fixed", "abs", 4, 1, options));
    state.counters["per_try_s"] = benchmark::Counter(4.0, benchmark::Counter::kIsIterationInvariantRate |
                                                             benchmark::Counter::kInvert);
}
BENCHMARK(cli_one_try_clustered_1000000x16)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

struct cleanup {
    ~cleanup() { fs::remove_all(scratch); }
} cleaning;

}  // namespace
