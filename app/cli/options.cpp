// The command's arguments read with CLI11, each value checked as the workbench's fields check theirs.
#include "app/cli/options.hpp"

#include <CLI/CLI.hpp>

#include <charconv>
#include <iostream>

#include "app/workspace/csv_reader.hpp"
#include "app/workspace/workspace_state.hpp"

namespace tunnel::cli {

namespace {

// Passed to whole as the upper limit for --threads, which also keeps the later cast to unsigned
// from losing digits.
constexpr unsigned threads_max = 4096;

std::string quoted(const std::string& text) { return csv::quoted_for_message(text); }

// Written as in the workbench's eps and h fields: digits and at most one point.
double decimal(const std::string& text, const char* option) {
    // Stays 0.0 unless read_real fills it in; the value is returned only when the status is ok.
    double value = 0.0;
    // The character test refuses signs, exponents and words such as inf before read_real is
    // called, so no negative value can be given for --eps or --h. By itself it would let 1.2.3 or
    // a lone point through, so the form of the number rests on the status that read_real returns.
    if (text.empty() || text.find_first_not_of("1234567890.") != std::string::npos ||
        csv::read_real(text, value) != csv::number_status::ok) {
        throw usage_error(std::string(option) + " " + quoted(text) +
                          " must be a decimal number of digits and at most one point, such as 0.1");
    }
    return value;
}

// A run of digits from `least` to `most`.
std::uint64_t whole(const std::string& text, const char* option, std::uint64_t least, std::uint64_t most) {
    std::uint64_t value = 0;
    // from_chars stops at the first character that is no digit and reports success for what came
    // before: 12x yields 12 with end at the x. That is why end is compared with the end of the
    // text. A number too large for 64 bits is reported through ec and leaves value at 0.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || text.find_first_not_of("1234567890") != std::string::npos || ec != std::errc{} ||
        end != text.data() + text.size() || value < least || value > most) {
        throw usage_error(std::string(option) + " " + quoted(text) + " must be a whole number from " +
                          std::to_string(least) + " to " + std::to_string(most));
    }
    return value;
}

// Compares exactly, so Fixed is refused where fixed is accepted. The list for the message grows as
// the choices fail to match and is complete when the loop runs out, for example "abs, tan".
std::string one_of(const std::string& text, const char* option, std::initializer_list<const char*> choices) {
    std::string listed;
    for (const char* choice : choices) {
        if (text == choice) return text;
        listed += listed.empty() ? choice : std::string(", ") + choice;
    }
    throw usage_error(std::string(option) + " " + quoted(text) + " must be one of " + listed);
}

// Only splits the text; the three parts may be empty or no numbers at all. Their values are
// checked when run hands them to eps_sweep_values, whose error it turns into a usage_error.
command_options::explore_range explore_range_of(const std::string& text) {
    const std::size_t first = text.find(':');
    // A missing first colon is carried on as npos, so the one test of second below covers both no
    // colon and a single one.
    const std::size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos || text.find(':', second + 1) != std::string::npos) {
        throw usage_error("--explore " + quoted(text) + " must be FROM:TO:STEPS, such as 0.01:0.5:25");
    }
    // For 0.01:0.5:25 the colons stand at 4 and 8, so the middle part starts at 5 and is 8 - 4 - 1
    // = 3 characters long.
    return {text.substr(0, first), text.substr(first + 1, second - first - 1), text.substr(second + 1)};
}

}  // namespace

std::optional<command_options> read_options(int argc, const char* const* argv) {
    command_options options;
    // Numbers are taken as plain text so that CLI11 converts nothing and decimal, whole and
    // explore_range_of decide what is accepted. CLI11 keeps references to these strings and fills
    // them during parse, so they are empty until then.
    std::string eps, h, tries, seed, threads, explore, rank_timeout;

    CLI::App app{"Divides the objects of DATA.csv into patterns by randomized tunnel clustering and writes\n"
                 "their numbers in the layout of \"Download numbers of patterns\".",
                 "tunnel-cluster"};
    app.get_formatter()->column_width(34);
    // A name without leading dashes makes this a positional argument.
    app.add_option("DATA.csv", options.data_path, "the data file: labels, then one column per indicator")
        ->required()
        ->type_name("");
    app.add_option("--eps", eps, "tube width factor (default 0.1)")->type_name("EPS");
    app.add_option("--h", h, "additive tube width (default 0.0)")->type_name("H");
    app.add_option("--tube", options.tube_type, "fixed, adaptive or combined (default fixed)")->type_name("TUBE");
    app.add_option("--values", options.type_of_clasterisation, "abs or tan (default abs)")->type_name("abs|tan");
    app.add_option("--tries", tries, "number of randomized tries t (default 100)")->type_name("T");
    app.add_option("--seed", seed, "makes the division reproducible; drawn and printed when absent")->type_name("N");
    app.add_option("--threads", threads, "threads per process (default: one per core)")->type_name("N");
    app.add_option("--patterns", options.patterns_path, "pattern numbers to start from (an exported file)")
        ->type_name("NUMBERS.csv");
    app.add_option("--select", options.select, "cluster again only the patterns with these numbers, e.g. \"0 3\"")
        ->type_name("NUMBERS");
    app.add_option("--union", options.union_text, "merge patterns first, e.g. \"1 2; 3 4\"; alone: merge only")
        ->type_name("GROUPS");
    app.add_option("--explore", explore, "one line per eps: STEPS values from FROM to TO on a log scale")
        ->type_name("FROM:TO:STEPS");
    app.add_option("--output", options.output_path, "write here instead of standard output")->type_name("FILE");
    app.add_option("--rank-timeout", rank_timeout,
                   "under mpirun: end the run when a rank says nothing for this long (default 600)")
        ->type_name("SECONDS");
    app.add_flag("--quiet", options.quiet, "say nothing on standard error but failures");
    app.footer(
        "Ctrl-C, SIGTERM and SIGUSR1 stop it: the best completed try is written.\n"
        "Exit status: 0 done (also when a signal stopped it after a try), 1 the calculation failed,\n"
        "2 unusable arguments or input files, 128 + the signal's number (130 Ctrl-C, 143 SIGTERM,\n"
        "138 SIGUSR1) stopped before any try completed, nothing written.");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        // CallForHelp derives from ParseError, so its handler has to come first; otherwise --help
        // would be thrown on as a usage_error.
        std::cout << app.help();
        return std::nullopt;
    } catch (const CLI::ParseError& e) {
        throw usage_error(e.what());
    }

    // Asks whether the option was on the command line, not whether its text is empty. An absent
    // option keeps the default from command_options, while one given with empty text is still
    // checked and refused.
    const auto given = [&](const char* option) { return app.count(option) > 0; };
    if (given("--eps")) options.eps = decimal(eps, "--eps");
    if (given("--h")) options.h = decimal(h, "--h");
    if (given("--tries")) options.try_times = static_cast<std::int64_t>(whole(tries, "--tries", 1, try_times_max));
    // The whole 64-bit range is accepted, 0 included; the optional keeps a given seed of 0 apart
    // from no seed, for which command_run draws one.
    if (given("--seed")) options.seed = whole(seed, "--seed", 0, UINT64_MAX);
    if (given("--rank-timeout")) {
        options.rank_timeout = static_cast<std::uint32_t>(whole(rank_timeout, "--rank-timeout", 1, 1'000'000));
    }
    // The least value is 1 because 0 in this field already means one thread per core.
    if (given("--threads")) options.threads = static_cast<unsigned>(whole(threads, "--threads", 1, threads_max));
    // CLI11 writes these two straight into options, so the returned text is not needed and the
    // call serves only to throw. The defaults are among the choices, so no given test is needed.
    one_of(options.tube_type, "--tube", {"fixed", "adaptive", "combined"});
    one_of(options.type_of_clasterisation, "--values", {"abs", "tan"});
    if (given("--explore")) {
        options.explore = explore_range_of(explore);
        // command_run::explore reads neither select nor union_text, so without this refusal they
        // would be dropped without a word.
        for (const char* other : {"--patterns", "--select", "--union"}) {
            if (given(other)) {
                throw usage_error(std::string("--explore clusters every object of the data file; it takes no ") +
                                  other);
            }
        }
    }
    return options;
}

}  // namespace tunnel::cli
