// The chart archive end to end: a server in this process, the archive fetched with curl and checked with unzip -t; prints the time, the size and the server's peak memory.
// A plain timing program (its own main), run by hand:
//   build/bench/launcher_archive_stream groups     1 000 000 objects x 16 in 20 groups +- 0.03, 5 % random
//                                                  objects each a pattern of its own (about 50 000 patterns)
//   build/bench/launcher_archive_stream big        20 patterns of 50 000 members
//   build/bench/launcher_archive_stream singles N  N one-object patterns of random objects
// The server's memory is the process's resident peak while the archive passes, less what it
// held before (the table).
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include <chrono>

#include "app/launcher/http_server.hpp"
#include "app/workspace/pattern_range.hpp"

namespace {

constexpr std::size_t indicators = 16;

std::size_t status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::string(field).size(), nullptr, 10);
    }
    return 0;
}

void fill(tunnel::Workspace& workspace, const std::string& shape, std::size_t singles) {
    std::mt19937_64 random(20261217);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::size_t objects = shape == "singles" ? singles : 1'000'000;
    workspace.data = tunnel::matrix{objects, indicators, std::vector<double>(objects * indicators)};
    workspace.num_patterns.assign(objects, 0);
    for (std::size_t j = 0; j < indicators; ++j) workspace.indicators.push_back("indicator " + std::to_string(j + 1));
    std::vector<std::vector<double>> profiles(20, std::vector<double>(indicators));
    for (auto& profile : profiles) {
        for (double& v : profile) v = 0.1 + 0.8 * unit(random);
    }
    tunnel::pattern_number next_single = 20;
    for (std::size_t i = 0; i < objects; ++i) {
        double* row = workspace.data.values.data() + i * indicators;
        const bool random_object = shape == "singles" || (shape == "groups" && unit(random) < 0.05);
        if (random_object) {
            for (std::size_t j = 0; j < indicators; ++j) row[j] = unit(random);
            workspace.num_patterns[i] = shape == "singles" ? static_cast<tunnel::pattern_number>(i) : next_single++;
        } else {
            const std::size_t group = i % 20;
            for (std::size_t j = 0; j < indicators; ++j) row[j] = profiles[group][j] + 0.03 * (2 * unit(random) - 1);
            workspace.num_patterns[i] = static_cast<tunnel::pattern_number>(group);
        }
    }
}

int run(const std::string& command) { return std::system(command.c_str()); }

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string shape = argc > 1 ? argv[1] : "big";
    const std::size_t singles = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50'000;
    tunnel::Workspace workspace;
    fill(workspace, shape, singles);
    tunnel::server_settings settings;
    settings.access_password = "benchmark password";
    tunnel::server_state state(workspace, std::move(settings));
    tunnel::http_server server(state, "127.0.0.1", 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    const std::string jar = "/tmp/archive_stream_cookies.txt";
    const std::string file = "/tmp/archive_stream_charts.zip";
    run("curl -s -o /dev/null -c " + jar + " " + base + "/");
    run("curl -s -o /dev/null -b " + jar + " -c " + jar + " -H 'Content-Type: application/json' -d '{\"inputs\":[\"benchmark password\"]}' " +
        base + "/reaction/check_password");

    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const std::size_t before = status_kib("VmRSS:");
    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    const int fetched = run("curl -s -f -o " + file + " -b " + jar + " -H 'Content-Type: application/json' -d '{\"inputs\":[1]}' " +
                            base + "/reaction/func");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpu_seconds() - cpu_before;
    const std::size_t peak = status_kib("VmHWM:");
    std::ifstream sized(file, std::ios::binary | std::ios::ate);
    const auto size = static_cast<double>(sized.tellg());
    std::printf("%s: %zu patterns, curl %s, %.1f s (server CPU %.1f s), %.2f GB, server resident %.0f MiB before, peak %.0f MiB (+%.0f MiB)\n",
                shape.c_str(), tunnel::pattern_view_count(workspace.num_patterns, "bench"), fetched == 0 ? "ok" : "FAILED",
                seconds, cpu, size / 1e9, before / 1024.0, peak / 1024.0, (static_cast<double>(peak) - before) / 1024.0);
    std::fflush(stdout);
    const int tested = run("unzip -tq " + file + " | tail -1");
    std::printf("unzip -t: %s\n", tested == 0 ? "passed" : "FAILED");
    std::remove(file.c_str());
    std::remove(jar.c_str());
    return fetched == 0 && tested == 0 ? 0 : 1;
}
