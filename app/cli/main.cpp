// tunnel-cluster: the workbench's calculation from the command line. The files are read,
// merged, selected and clustered by the workspace's own operations, in the order of the
// page's update; this file adds only the reading of the arguments, the progress, the seed
// and the output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "app/cli/interrupt.hpp"
#include "app/cli/options.hpp"
#include "app/cli/progress_bar.hpp"
#include "app/cli/ranks.hpp"
#include "app/cli/sweep_table.hpp"
#include "app/workspace/csv_reader.hpp"
#include "app/workspace/eps_sweep.hpp"
#include "app/workspace/operations.hpp"
#include "app/workspace/progress.hpp"
#include "app/workspace/table_files.hpp"
#include "app/workspace/workspace_state.hpp"
#include "mathmodel/error.hpp"

namespace tunnel::cli {

namespace {

// An input file the command cannot use: exit status 2, nothing written.
class input_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Exit statuses; a signal that stops the run before any try (or step) completed ends it
// with 128 + its number, as a shell reports a process that the signal ended.
constexpr int done = 0, failed = 1, unusable = 2;

std::string quoted(const std::string& text) { return csv::quoted_for_message(text); }

void say(const std::string& line) { std::cerr << line << '\n' << std::flush; }

// The whole file, as the user named it.
std::string read_file(const std::string& path, const char* what) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw input_error(std::string("cannot open the ") + what + " " + quoted(path) + ": " + std::strerror(errno));
    struct closer {
        int fd;
        ~closer() { close(fd); }
    } closing{fd};
    struct stat status {};
    if (fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) {
        throw input_error(std::string("cannot read the ") + what + " " + quoted(path) + ": it is a directory");
    }
    std::string text;
    if (S_ISREG(status.st_mode)) text.reserve(static_cast<std::size_t>(status.st_size));
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            throw input_error(std::string("cannot read the ") + what + " " + quoted(path) + ": " + std::strerror(errno));
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

// The workspace's readers refuse a file with a message naming its line, column and
// indicator; here that is the command's refusal of its input.
template <class Reading>
auto refused_as_input(Reading reading) {
    try {
        return reading();
    } catch (const error& e) {
        throw input_error(e.what());
    }
}

void load_inputs(Workspace& workspace, const command_options& options) {
    refused_as_input([&] {
        const std::string text = read_file(options.data_path, "data file");
        require_utf8(text, "data file");
        data_file file = read_data_file(text);
        // Without indicators there is nothing to cluster; the reader's notes say why else a
        // file may not be what was meant, as the workbench says them.
        if (file.indicators.empty()) {
            throw input_error("data file: nothing to cluster: " +
                              (file.notes.empty() ? std::string("the file has no indicator columns") : file.notes[0]));
        }
        if (!options.quiet) {
            for (const std::string& note : file.notes) say("tunnel-cluster: data file: " + note);
        }
        load_data(workspace, std::move(file));
        return 0;
    });
    if (!options.patterns_path) return;
    refused_as_input([&] {
        const std::string text = read_file(*options.patterns_path, "pattern-number file");
        require_utf8(text, "pattern-number file");
        pattern_number_file file = read_pattern_number_file(text);
        // The workbench would take other labels as numbers without values; here both files
        // must describe the same objects.
        const std::size_t n = label_lists_equal(file.index, workspace.index)
                                  ? 0
                                  : std::min(file.index.size(), workspace.index.size());
        for (std::size_t i = 0; i < n; ++i) {
            if (labels_equal(label_at(file.index, i), label_at(workspace.index, i))) continue;
            throw input_error("the pattern-number file names object " + std::to_string(i + 1) + " " +
                              quoted(label_text(file.index, i)) + " where the data file has " +
                              quoted(label_text(workspace.index, i)));
        }
        if (file.index.size() != workspace.index.size()) {
            throw input_error("the pattern-number file has " + std::to_string(file.index.size()) +
                              " objects and the data file " + std::to_string(workspace.index.size()));
        }
        load_pattern_numbers(workspace, std::move(file));
        return 0;
    });
}

std::string greatest_number(const Workspace& workspace) {
    if (workspace.num_patterns.empty()) return "(there are none)";
    return std::to_string(*std::max_element(workspace.num_patterns.begin(), workspace.num_patterns.end()));
}

void write_all(int fd, const std::string& text, const std::string& path) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t put = write(fd, text.data() + written, text.size() - written);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) throw error("cannot write " + quoted(path) + ": " + std::strerror(errno));
        written += static_cast<std::size_t>(put);
    }
}

struct fd_closer {
    int fd;
    ~fd_closer() {
        if (fd >= 0) close(fd);
    }
};

// The output file, or standard output; written only once everything has succeeded. A
// regular file (or a new one) is written whole beside the target under a temporary name,
// flushed to the disk and renamed over it, so that whatever stops the process leaves the
// old file or the whole new one. Anything else (a device, a pipe) is written in place.
void write_output(const std::optional<std::string>& path, const std::string& text, interrupt_as_stop& interrupt) {
    if (!path) {
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
            throw error(std::string("cannot write to standard output: ") + std::strerror(errno));
        }
        return;
    }
    struct stat target {};
    const bool exists = stat(path->c_str(), &target) == 0;
    if (exists && !S_ISREG(target.st_mode)) {
        const int fd = open(path->c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0) throw error("cannot open " + quoted(*path) + " for writing: " + std::strerror(errno));
        fd_closer closing{fd};
        write_all(fd, text, *path);
        return;
    }
    const std::size_t slash = path->rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path->substr(0, slash);
    const std::string name = slash == std::string::npos ? *path : path->substr(slash + 1);
    std::string temporary = (slash == std::string::npos ? "" : path->substr(0, slash + 1)) + "." + name + ".XXXXXX";
    const int fd = interrupt.open_temporary(temporary);
    if (fd < 0) throw error("cannot open " + quoted(*path) + " for writing: " + std::strerror(errno));
    struct remover {
        std::string path;
        interrupt_as_stop& interrupt;
        bool keep = false;
        ~remover() {
            if (keep) return;
            unlink(path.c_str());
            interrupt.temporary_gone();
        }
    } removing{temporary, interrupt};
    {
        fd_closer closing{fd};
        // The permissions a new file would get, or the old file's.
        mode_t mode = 0666;
        if (exists) {
            mode = target.st_mode & 07777;
        } else {
            const mode_t mask = umask(0);
            umask(mask);
            mode &= ~mask;
        }
        if (fchmod(fd, mode) != 0) throw error("cannot write " + quoted(*path) + ": " + std::strerror(errno));
        write_all(fd, text, *path);
        if (fsync(fd) != 0) throw error("cannot write " + quoted(*path) + ": " + std::strerror(errno));
        const int closed = close(fd);
        closing.fd = -1;
        if (closed != 0) throw error("cannot write " + quoted(*path) + ": " + std::strerror(errno));
    }
    interrupt.commit_output();
    if (rename(temporary.c_str(), path->c_str()) != 0) {
        throw error("cannot write " + quoted(*path) + ": " + std::strerror(errno));
    }
    removing.keep = true;
    // The rename itself reaches the disk with its folder.
    const int directory = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        fsync(directory);
        close(directory);
    }
}

std::size_t patterns_in_use(const std::vector<pattern_number>& numbers) {
    std::vector<pattern_number> distinct;
    for (pattern_number number : numbers) {
        if (number >= 0) distinct.push_back(number);
    }
    std::sort(distinct.begin(), distinct.end());
    return static_cast<std::size_t>(std::unique(distinct.begin(), distinct.end()) - distinct.begin());
}

struct command_run {
    const command_options& options;
    ranks& processes;
    calculation_progress& progress;
    interrupt_as_stop& interrupt;

    clustering_job job_of(const Workspace& workspace, std::uint64_t seed) const {
        return {workspace.eps, workspace.h, workspace.tube_type, workspace.type_of_clasterisation,
                workspace.try_times, seed, options.threads, options.rank_timeout};
    }

    std::uint64_t seed() const { return options.seed ? *options.seed : process_random_source()(); }

    int explore(Workspace& workspace, const std::vector<double>& eps_values) {
        require_explorable(workspace);
        const clustering_job job = job_of(workspace, seed());
        std::vector<sweep_point> points;
        {
            // Rank 0's own steps are what its bar follows.
            const try_share own = share_of(static_cast<std::int64_t>(eps_values.size()), 0, processes.size());
            running_calculation running(progress, job.try_times * (own.end - own.first), workspace.data.rows);
            interrupt.carry_into(progress);
            progress_bar bar(progress, !options.quiet);
            points = processes.sweep(workspace.data, eps_values, job, &progress.control);
        }
        if (points.empty()) {
            say("tunnel-cluster: stopped before any step completed; nothing written");
            return 128 + interrupt.signal_number();
        }
        write_output(options.output_path, sweep_table(points), interrupt);
        if (!options.quiet) {
            say("seed " + std::to_string(job.seed));
            if (const auto still = stable_eps(points)) {
                say("suggested eps " + real_text(still->eps) + ": from eps " + real_text(points[still->first].eps) +
                    " to " + real_text(points[still->last].eps) + " the division holds still, " +
                    std::to_string(still->patterns_of_two_or_more) + " patterns of two objects or more");
            }
            if (points.size() < eps_values.size()) {
                say("stopped after " + std::to_string(points.size()) + " of " + std::to_string(eps_values.size()) +
                    " steps; those are written");
            }
        }
        return done;
    }

    int calculate(Workspace& workspace) {
        if (options.union_text && !apply_union(workspace, *options.union_text)) {
            throw usage_error("--union " + quoted(*options.union_text) +
                              " is not accepted: it may hold only digits, spaces and semicolons, and no number "
                              "above the greatest pattern number " + greatest_number(workspace));
        }
        if (options.select && !apply_selection(workspace, *options.select)) {
            throw usage_error("--select " + quoted(*options.select) +
                              " is not accepted: it may hold only digits and spaces, and no number above the "
                              "greatest pattern number " + greatest_number(workspace));
        }
        // A union alone is a merge: clustering every object afterwards would undo it.
        const bool clustering = !options.union_text || options.select;
        std::optional<clustering_job> job;
        std::int64_t tries_completed = 0;
        if (clustering) {
            job = job_of(workspace, seed());
            calculate_patterns(workspace, [&](const matrix& rows) {
                const try_share own = share_of(job->try_times, 0, processes.size());
                running_calculation running(progress, own.end - own.first, rows.rows);
                interrupt.carry_into(progress);
                progress_bar bar(progress, !options.quiet);
                clustering_result result = processes.cluster(rows, *job, &progress.control);
                tries_completed = result.tries_completed;
                return std::move(result.assignment);
            });
        }
        write_output(options.output_path, export_csv(workspace.index, workspace.num_patterns), interrupt);
        if (!options.quiet) {
            if (job) say("seed " + std::to_string(job->seed));
            if (job && tries_completed < job->try_times) {
                say("stopped after " + std::to_string(tries_completed) + " of " + std::to_string(job->try_times) +
                    " tries; the best of them is written");
            }
            const std::size_t patterns = patterns_in_use(workspace.num_patterns);
            say(std::to_string(patterns) + (patterns == 1 ? " pattern" : " patterns"));
            if (auto line = division_quality_line(workspace)) say(*line);
        }
        return done;
    }
};

int run(int argc, char** argv, ranks& processes, calculation_progress& progress, interrupt_as_stop& interrupt) {
    try {
        const std::optional<command_options> options = read_options(argc, argv);
        if (!options) return done;
        std::vector<double> eps_values;
        if (options->explore) {
            try {
                eps_values = eps_sweep_values({options->explore->from, options->explore->to, options->explore->steps});
            } catch (const error& e) {
                throw usage_error(std::string("--explore: ") + e.what());
            }
        }
        Workspace workspace;
        load_inputs(workspace, *options);
        workspace.eps = options->eps;
        workspace.h = options->h;
        workspace.try_times = options->try_times;
        workspace.tube_type = options->tube_type;
        workspace.type_of_clasterisation = options->type_of_clasterisation;
        command_run command{*options, processes, progress, interrupt};
        return options->explore ? command.explore(workspace, eps_values) : command.calculate(workspace);
    } catch (const usage_error& e) {
        say(std::string("tunnel-cluster: ") + e.what() + "\nRun tunnel-cluster --help for the options.");
        return unusable;
    } catch (const input_error& e) {
        say(std::string("tunnel-cluster: ") + e.what());
        return unusable;
    } catch (const failed_elsewhere& e) {
        return e.status;
    } catch (const error& e) {
        if (interrupt.interrupted() && std::string_view(e.what()) == "calculation stopped") {
            say("tunnel-cluster: stopped before any try completed; nothing written");
            return 128 + interrupt.signal_number();
        }
        say(std::string("tunnel-cluster: ") + e.what());
        return failed;
    } catch (const std::bad_alloc&) {
        say("tunnel-cluster: out of memory");
        return failed;
    } catch (const std::exception& e) {
        say(std::string("tunnel-cluster: ") + e.what());
        return failed;
    }
}

}  // namespace

}  // namespace tunnel::cli

int main(int argc, char** argv) {
    // For the life of the process: the thread that takes the signals refers to both. It is
    // started first, so that MPI's threads, too, leave the signals to it.
    static tunnel::calculation_progress progress;
    static tunnel::cli::interrupt_as_stop interrupt(progress);
    tunnel::cli::ranks processes(argc, argv, interrupt.signal());
    if (!processes.leader()) return processes.serve();
    return tunnel::cli::run(argc, argv, processes, progress, interrupt);
}
