#pragma once
// Runs build/tunnel-cluster as a user would: arguments, standard output and error, exit
// status; and with standard error on a pseudo-terminal, where it draws its progress bar.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace tunnel::cli_testing {

namespace fs = std::filesystem;

struct outcome {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

inline std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_whole(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A folder of its own for one test's files, removed afterwards.
struct scratch {
    fs::path dir;
    scratch() {
        std::string pattern = (fs::temp_directory_path() / "tunnel-cluster-test-XXXXXX").string();
        dir = mkdtemp(pattern.data());
    }
    ~scratch() { fs::remove_all(dir); }
    std::string file(const std::string& name, const std::string& text) const {
        write_whole(dir / name, text);
        return (dir / name).string();
    }
    std::string path(const std::string& name) const { return (dir / name).string(); }
};

inline int status_of(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

inline std::vector<char*> argv_of(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return argv;
}

// Runs `args` (args[0] the program) with standard input empty and the outputs caught in files.
inline outcome run(std::vector<std::string> args) {
    scratch files;
    const std::string out = files.path("out"), err = files.path("err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    auto argv = argv_of(args);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    outcome result;
    if (spawned != 0) return result;
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    result.status = status_of(wait_status);
    result.out = read_whole(out);
    result.err = read_whole(err);
    return result;
}

// Runs `args` with standard error on a pseudo-terminal; `watch` sees everything written to
// it so far, each time more arrives, and may act on the process (send it a signal). Gives
// up watching after `limit`.
inline outcome run_on_terminal(std::vector<std::string> args,
                               const std::function<void(const std::string&, pid_t)>& watch,
                               std::chrono::seconds limit = std::chrono::seconds(60)) {
    scratch files;
    const std::string out = files.path("out");
    int master = -1, slave = -1;
    outcome result;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, slave, 2);
    posix_spawn_file_actions_addclose(&actions, master);
    auto argv = argv_of(args);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(slave);
    if (spawned != 0) {
        close(master);
        return result;
    }
    const auto end = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    for (;;) {
        pollfd ready{master, POLLIN, 0};
        if (poll(&ready, 1, 100) > 0) {
            const ssize_t got = read(master, buffer, sizeof buffer);
            if (got <= 0) break;  // the process ended and closed the terminal
            result.err.append(buffer, static_cast<std::size_t>(got));
            watch(result.err, pid);
        }
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            break;
        }
    }
    close(master);
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    result.status = status_of(wait_status);
    result.out = read_whole(out);
    return result;
}

}  // namespace tunnel::cli_testing
