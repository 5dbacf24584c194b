#pragma once
// The command's arguments: read with CLI11, and every value checked as the workbench's
// fields check theirs before anything is read or run.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace tunnel::cli {

// Arguments the command cannot use: said with a hint at --help, exit status 2.
class usage_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct command_options {
    std::string data_path;
    double eps = 0.1;
    double h = 0.0;
    std::string tube_type = "fixed";
    std::string type_of_clasterisation = "abs";
    std::int64_t try_times = 100;
    std::optional<std::uint64_t> seed;  // none: drawn
    unsigned threads = 0;               // 0: one per core
    std::uint32_t rank_timeout = 600;   // under mpirun: seconds without a word from a rank
    std::optional<std::string> patterns_path;
    std::optional<std::string> select;
    std::optional<std::string> union_text;
    std::optional<std::string> output_path;  // none: standard output
    // --explore FROM:TO:STEPS, as the three texts of the page's fields.
    struct explore_range {
        std::string from, to, steps;
    };
    std::optional<explore_range> explore;
    bool quiet = false;
};

// The arguments read, or nothing when --help was asked for and written to standard output.
// Throws usage_error.
std::optional<command_options> read_options(int argc, const char* const* argv);

}  // namespace tunnel::cli
