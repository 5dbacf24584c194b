// tunnel-cluster as a user runs it, against the workbench's own update on the same data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/workspace/eps_sweep.hpp"
#include "app/workspace/operations.hpp"
#include "app/workspace/table_files.hpp"
#include "app/workspace/update.hpp"
#include "mathmodel/error.hpp"
#include "tests/cli/command.hpp"
#include "tests/workspace/update_fixture.hpp"

namespace tunnel {
namespace {

using namespace cli_testing;
using update_testing::data_url;
using update_testing::page_request;

// Both paths come from macros that the build has to define: the binary to run and the source tree
// that holds the example table.
const std::string program = TUNNEL_CLUSTER;
const std::string profiles = std::string(TUNNEL_SOURCE_DIR) + "/examples/profiles.csv";

// Runs the binary on `args` alone: the program path goes in front here, because run() takes the
// whole command line. The vector is taken by value, so the insertion leaves the caller's list as
// it was, and a test can pass the same arguments again.
outcome command(std::vector<std::string> args) {
    args.insert(args.begin(), program);
    return run(std::move(args));
}

// The seed of the workbench's next calculation once the process source is seeded with `s`:
// a calculation takes one draw.
std::uint64_t next_draw_after_seeding(std::uint64_t s) {
    // The draw is taken from a second source with the same seed, so the process source keeps its
    // first draw for the page. Call this right before the page's calculation: a draw in between
    // would leave the page and the command line on different seeds.
    process_random_source().seed(s);
    return random_source(s)();
}

// Takes the first href among the nodes of the answer's wrapper, in their order, and gives an empty
// text when no node has one.
std::string link_target(const update_answer& answer) {
    for (const auto& node : answer.wrapper_content) {
        for (const auto& [name, value] : node.attributes) {
            if (name == "href") return value;
        }
    }
    return "";
}

// Gives the digits as text, so that a test can hand them back to --seed unchanged. The line break
// in the pattern makes sure that the number is complete, and a run that prints no seed gives
// nothing.
std::optional<std::string> printed_seed(const std::string& err) {
    std::smatch found;
    if (!std::regex_search(err, found, std::regex("seed ([0-9]+)\n"))) return std::nullopt;
    return found[1].str();
}

// The value of the first indicator tells no object apart and a narrow tube leaves every
// object alone, so each try makes one pass per object.
std::string slow_table(std::size_t rows) {
    // The fixed seed makes the table the same from run to run, so the time a try takes does not
    // vary with the data.
    std::mt19937_64 random(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::string csv = "id,a,b,c,d\n";
    for (std::size_t i = 0; i < rows; ++i) {
        csv += std::to_string(i) + ",0.5";
        // Counts from 1 because column a is already written as the constant 0.5; the other three
        // columns get random values.
        for (int c = 1; c < 4; ++c) csv += "," + std::to_string(unit(random));
        csv += '\n';
    }
    return csv;
}

TEST(Command, TheSameSeedGivesTheSameBytesWhateverTheThreads) {
    // eps 0.05 breaks the profile groups into many small patterns that differ from try to try.
    const outcome one = command({profiles, "--eps", "0.05", "--seed", "11", "--threads", "1"});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(printed_seed(one.err), "11");
    for (const char* threads : {"2", "7"}) {
        EXPECT_EQ(command({profiles, "--eps", "0.05", "--seed", "11", "--threads", threads}).out, one.out)
            << threads << " threads";
    }
    // Without this check the comparisons above would also pass for a program that ignores its
    // seed.
    EXPECT_NE(command({profiles, "--eps", "0.05", "--seed", "12"}).out, one.out) << "the seed plays no part";

    // Without --seed one is drawn and printed, and repeats the run.
    const outcome drawn = command({profiles, "--eps", "0.05", "--quiet"});
    EXPECT_EQ(drawn.err, "");
    const outcome first = command({profiles, "--eps", "0.05"});
    const auto seed = printed_seed(first.err);
    // Has to stop the test here, since the next line dereferences the seed.
    ASSERT_TRUE(seed) << first.err;
    EXPECT_EQ(command({profiles, "--eps", "0.05", "--seed", *seed}).out, first.out);
}

TEST(Command, WritesWhatTheWorkbenchCalculatesAndUploadsIntoIt) {
    const std::string data = read_whole(profiles);
    // Taken before the page calculates: the number returned is the one that the page will draw for
    // itself, and it goes to the command line as --seed.
    const std::uint64_t seed = next_draw_after_seeding(2024);
    Workspace page;
    update_request request = page_request();
    request.load_data = data_url(data);
    request.input3 = "0.05";
    request.calculate = 1;
    const update_answer calculated = pattern_func(page, request);

    scratch files;
    const std::string output = files.path("numbers.csv");
    const outcome cli = command({profiles, "--eps", "0.05", "--seed", std::to_string(seed), "--output", output});
    ASSERT_EQ(cli.status, 0) << cli.err;
    // With --output the table goes to the file and standard output stays empty.
    EXPECT_EQ(cli.out, "");
    const std::string written = read_whole(output);
    EXPECT_EQ(written, export_csv(page.index, page.num_patterns));
    EXPECT_NE(cli.err.find(*division_quality_line(page) + "\n"), std::string::npos) << cli.err;

    // Uploaded as pattern numbers beside the same data, the file is taken as the numbers
    // of the loaded objects, and the export link is the page's own.
    Workspace other;
    // This request carries the written file and asks for no calculation, so the numbers on the
    // second page are those of the file.
    update_request upload = page_request();
    upload.load_data = data_url(data);
    upload.load_patterns = data_url(written);
    const update_answer uploaded = pattern_func(other, upload);
    EXPECT_EQ(other.clustering_style, shown_style());
    EXPECT_EQ(link_target(uploaded), link_target(calculated));
}

TEST(Command, UnionAndSelectionAgreeWithTheWorkbenchSteps) {
    const std::string data = read_whole(profiles);
    scratch files;
    const std::string five = files.file("five.csv", command({profiles, "--seed", "3"}).out);  // the five groups

    // By the union rules, "1 2" is one segment: 1 and 2 become 0, and the others close up behind
    // it, 0 to 1, 3 to 2 and 4 to 3. In "3; 0 4" there are two segments: 3 becomes 0, 0 and 4
    // become 1, and the rest follow, 1 to 1 + 2 - 1 = 2 and 2 to 2 + 2 - 1 = 3. A null pointer
    // leaves the option out altogether, which differs from passing an empty text.
    struct case_ {
        const char* union_text;  // nullptr: none
        const char* selection;
    };
    for (const case_ c : {case_{"1 2", "0"}, case_{nullptr, "3 1"}, case_{"3; 0 4", nullptr}}) {
        // Seeds anew for each case, since a calculation in the case before has already drawn from
        // the process source.
        const std::uint64_t seed = next_draw_after_seeding(77);
        Workspace page;
        update_request request = page_request();
        request.load_data = data_url(data);
        request.load_patterns = data_url(read_whole(five));
        // The first update only loads the data and the five groups. The union and selection texts
        // are checked against the pattern numbers that the page holds, so they follow in a second
        // update on the same page.
        pattern_func(page, request);
        request.input3 = "0.05";
        if (c.union_text) request.input1 = c.union_text;
        if (c.selection) {
            request.input2 = c.selection;
            request.calculate = 1;
        }
        pattern_func(page, request);

        std::vector<std::string> args{profiles, "--patterns", five, "--eps", "0.05", "--seed", std::to_string(seed)};
        if (c.union_text) args.insert(args.end(), {"--union", c.union_text});
        if (c.selection) args.insert(args.end(), {"--select", c.selection});
        const outcome cli = command(args);
        ASSERT_EQ(cli.status, 0) << cli.err;
        EXPECT_EQ(cli.out, export_csv(page.index, page.num_patterns))
            << "union " << (c.union_text ? c.union_text : "none") << ", selection "
            << (c.selection ? c.selection : "none");
    }
}

TEST(Command, ExploreWritesThePointsOfThePagesRun) {
    // The sweep has to meet the first draw after this seeding, so the comparison also relies on
    // the load below taking no draw.
    const std::uint64_t seed = next_draw_after_seeding(5);
    Workspace page;
    update_request request = page_request();
    request.load_data = data_url(read_whole(profiles));
    request.input_t = "20";
    pattern_func(page, request);
    eps_sweeps sweeps;
    // The three texts are the first eps, the last eps and the number of steps, which the command
    // line takes as "0.02:0.3:6". The 20 tries come from the page's input_t.
    const eps_sweep_answer answer = sweeps.run(page, {"0.02", "0.3", "6"});
    ASSERT_EQ(answer.points.size(), 6u);

    std::string expected = "eps,patterns,objects_alone,best_quality,patterns_of_two_or_more,agreement_with_previous\n";
    // Rebuilds the command's table from the page's points. A point without an agreement leaves its
    // last field empty but keeps the comma, so the row still has six fields.
    for (const sweep_point& p : answer.points) {
        expected += real_text(p.eps) + "," + std::to_string(p.patterns) + "," + std::to_string(p.alone) + "," +
                    real_text(p.quality) + "," + std::to_string(p.patterns_of_two_or_more) + "," +
                    (p.agreement ? real_text(*p.agreement) : "") + "\n";
    }
    const outcome cli = command({profiles, "--explore", "0.02:0.3:6", "--tries", "20", "--seed", std::to_string(seed)});
    ASSERT_EQ(cli.status, 0) << cli.err;
    EXPECT_EQ(cli.out, expected);
}

// Every refusal exits with status 2, says why on standard error and writes nothing.
void expect_refused(const std::vector<std::string>& args, const std::string& message, const scratch& files) {
    std::vector<std::string> with_output = args;
    // An output path is added to every refused call, so that a file opened before the arguments or
    // the data were checked would show up. For an empty `args` this option is all that the program
    // gets.
    with_output.insert(with_output.end(), {"--output", files.path("never.csv")});
    const outcome cli = command(with_output);
    EXPECT_EQ(cli.status, 2) << cli.err;
    EXPECT_EQ(cli.out, "");
    EXPECT_FALSE(fs::exists(files.path("never.csv")));
    // Looks for the message anywhere in standard error, so a caller may give just the telling part
    // of it.
    EXPECT_NE(cli.err.find(message), std::string::npos) << "expected " << message << "\ngot " << cli.err;
}

TEST(Command, RefusesAnInputFileWithTheWorkbenchsMessage) {
    scratch files;
    const std::string good = files.file("good.csv", "id,a,b\n1,0.1,0.2\n2,0.3,0.4\n");
    // In order: a cell that is no number, a row that is too short, an empty file, a quote that is
    // never closed, a byte E9 that is not valid UTF-8 here, and a number too large for a double.
    for (const std::string& data : {std::string("id,a,b\n1,0.5,abc\n"), std::string("id,a,b\n1,0.5\n"), std::string(""),
                                   std::string("id,a\n\"1,0.5\n"), std::string("id,a\n\xE9t\xE9,0.5\n"),
                                   std::string("id,a\n1,1e999\n")}) {
        std::string message;
        try {
            // The expected text is taken from the library itself, with the encoding checked before
            // the table is read. Where a text breaks both rules, the first check gives the
            // message.
            require_utf8(data, "data file");
            read_data_file(data);
        } catch (const error& e) {
            message = e.what();
        }
        // An empty message means that neither call threw, and then there would be nothing to
        // compare the program with.
        ASSERT_FALSE(message.empty()) << data;
        expect_refused({files.file("data.csv", data)}, "tunnel-cluster: " + message + "\n", files);
    }
    const std::string bad_number = "Object,Pattern\n1,0\n2,x\n";
    std::string message;
    try {
        read_pattern_number_file(bad_number);
    } catch (const error& e) {
        message = e.what();
    }
    expect_refused({good, "--patterns", files.file("p.csv", bad_number)}, message, files);
    // Labels are compared in order and objects are counted from 1: the second label is "3" in one
    // file and "2" in the other.
    expect_refused({good, "--patterns", files.file("p.csv", "Object,Pattern\n1,0\n3,1\n")},
                   "the pattern-number file names object 2 \"3\" where the data file has \"2\"", files);
    expect_refused({good, "--patterns", files.file("p.csv", "Object,Pattern\n1,0\n")},
                   "the pattern-number file has 1 objects and the data file 2", files);
    expect_refused({files.path("missing.csv")}, "cannot open the data file", files);
}

TEST(Command, SaysWhatATableCanHardlyBeMeantAsAndRefusesOneWithoutIndicators) {
    scratch files;
    // Without a comma each line is a single field, which serves as the label, so no indicator
    // column is left. The message then names the semicolon as the likely separator.
    expect_refused({files.file("semi.csv", "Object;a;b\nP1;0.5;0.25\nP2;0.75;0.5\n")},
                   "tunnel-cluster: data file: nothing to cluster: the file has no indicator columns; its lines are "
                   "separated by ';' \xE2\x80\x94 save it separated by commas\n",
                   files);
    // The line break right after "columns" is part of the expected text, so a hint about
    // separators would fail the match.
    expect_refused({files.file("labels.csv", "Object\nP1\nP2\n")},
                   "tunnel-cluster: data file: nothing to cluster: the file has no indicator columns\n", files);
    expect_refused({files.file("huge.csv", "id,a\n1,0.5\n2,1e308\n")}, "data file, line 3, column 2", files);
    // The length of 12 is needed because the text holds a zero byte: built from the bare literal,
    // the string would end after "x".
    expect_refused({files.file("nul.csv", std::string("id,a\nx\0,0.5\n", 12))}, "holds a NUL byte", files);

    const std::string outside = files.file("outside.csv", "id,housing\nP1,0.5\nP2,833\nP3,0.4\n");
    const std::string note = "tunnel-cluster: data file: 1 value lies outside 0 to 1: 833 at line 3, indicator \"housing\"\n";
    // A value outside 0 to 1 draws a note and the run goes on to status 0, unlike the refusals
    // above; --quiet silences the note too.
    const outcome noted = command({outside, "--tries", "2", "--seed", "1"});
    EXPECT_EQ(noted.status, 0) << noted.err;
    EXPECT_NE(noted.err.find(note), std::string::npos) << noted.err;
    const outcome quiet = command({outside, "--tries", "2", "--seed", "1", "--quiet"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
}

TEST(Command, ExploreWritesEachEpsInItsShortestText) {
    const outcome cli = command({profiles, "--explore", "0.02:0.3:3", "--tries", "2", "--seed", "1"});
    ASSERT_EQ(cli.status, 0) << cli.err;
    std::vector<std::string> eps;
    std::istringstream lines(cli.out);
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) eps.push_back(line.substr(0, line.find(',')));
    // Guards the accesses below to the first, middle and last eps.
    ASSERT_EQ(eps.size(), 3u);
    EXPECT_EQ(eps.front(), "0.02");
    EXPECT_EQ(eps.back(), "0.3");
    // The middle step, 0.02 * 15^(1/2) ("0.0" and its digits), needs every digit to read back.
    const double middle = std::strtod(eps[1].c_str(), nullptr);
    char shorter[64];
    // Prints the middle eps with one significant digit fewer than the program wrote. "0.0" takes
    // three characters and the rest are significant digits, so the size less 4 is one digit short:
    // "0.07746" has 7 characters and 4 digits, and 3 digits give 0.0775. If that read back as the
    // same double, the program's text would not be the shortest.
    std::snprintf(shorter, sizeof shorter, "%.*g", static_cast<int>(eps[1].size()) - 4, middle);
    EXPECT_NE(std::strtod(shorter, nullptr), middle) << eps[1];
}

TEST(Command, RefusesUnusableArguments) {
    scratch files;
    const std::string good = files.file("good.csv", "id,a,b\n1,0.1,0.2\n2,0.3,0.4\n");
    // Each message is a part of what has to appear on standard error. The seed is 2^64, one more
    // than 64 bits can hold. A sweep multiplies its way from eps to eps, so it cannot start at
    // zero. The union names a number while no pattern file is given, and a selection text may not
    // hold a semicolon.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "DATA.csv is required"},
        {{good, "--bogus"}, "--bogus"},
        {{good, "--eps", "1,5"}, "--eps \"1,5\" must be a decimal number"},
        {{good, "--h", "-1"}, "--h \"-1\" must be a decimal number"},
        {{good, "--tries", "0"}, "--tries \"0\" must be a whole number from 1 to 1000000"},
        {{good, "--seed", "18446744073709551616"}, "--seed"},
        {{good, "--tube", "wide"}, "--tube \"wide\" must be one of fixed, adaptive, combined"},
        {{good, "--values", "log"}, "--values \"log\" must be one of abs, tan"},
        {{good, "--explore", "0.1:0.5"}, "must be FROM:TO:STEPS"},
        {{good, "--explore", "0:0.5:5"}, "explore eps: from \"0\" must be a decimal number above zero"},
        {{good, "--explore", "0.1:0.5:5", "--select", "0"}, "it takes no --select"},
        {{good, "--union", "1"}, "--union \"1\" is not accepted"},
        {{good, "--select", "0;"}, "--select \"0;\" is not accepted"},
    };
    for (const auto& [args, message] : cases) expect_refused(args, message, files);
}

TEST(Command, MpirunGivesTheBytesOfOneProcess) {
    const std::string mpirun = MPIRUN;
    if (mpirun.empty()) GTEST_SKIP() << "mpirun is not installed";
    // Open MPI refuses to start as root, as in many containers, unless both variables are set.
    setenv("OMPI_ALLOW_RUN_AS_ROOT", "1", 1);
    setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1", 1);
    // In a sanitizer build, LeakSanitizer would fail every rank at exit on what Open MPI's
    // plugins keep (allocated in modules it has unloaded by then, so no suppression can
    // name them); the ranks are still checked for every other fault.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    const std::string sanitizer_options = asan ? asan : "";
    // Appended last, since a later option overrides an earlier one; the options already set stay
    // in force.
    setenv("ASAN_OPTIONS", (sanitizer_options + ":detect_leaks=0").c_str(), 1);
    // Puts the variable back however the test ends, including the early return of a failed ASSERT,
    // because later tests run in the same process. A variable that was not set before is removed
    // again, not left empty.
    struct restore {
        std::string options;
        bool had;
        ~restore() { had ? setenv("ASAN_OPTIONS", options.c_str(), 1) : unsetenv("ASAN_OPTIONS"); }
    } restoring{sanitizer_options, asan != nullptr};
    // Three ranks have to start on machines with fewer slots as well, which Open MPI allows with
    // --oversubscribe. This list begins with mpirun, so it goes to run() and not to command().
    const std::vector<std::string> ranks{mpirun, "--oversubscribe", "-n", "3", program};
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{profiles, "--eps", "0.05", "--seed", "9", "--threads", "1"},
          // Fewer tries than ranks: one rank has none.
          std::vector<std::string>{profiles, "--eps", "0.05", "--seed", "9", "--tries", "2"},
          // Blocks of steps on each rank: the agreement of a block's first step needs the
          // division of the block before.
          std::vector<std::string>{profiles, "--explore", "0.02:0.3:7", "--tries", "10", "--seed", "9"}}) {
        const outcome one = command(args);
        ASSERT_EQ(one.status, 0) << one.err;
        std::vector<std::string> across = ranks;
        across.insert(across.end(), args.begin(), args.end());
        const outcome three = run(across);
        EXPECT_EQ(three.status, 0) << three.err;
        EXPECT_EQ(three.out, one.out) << args.back();
        EXPECT_EQ(three.err, one.err) << "rank 0 says what one process says";
    }
    // A failure that every rank meets is said once, and ends the run.
    scratch files;
    // A table with one indicator passes the checks on arguments and input, and fails later, in the
    // calculation. Hence status 1 here, where a refusal gives 2.
    const std::string single = files.file("single.csv", "id,a\n1,0.1\n2,0.5\n");
    std::vector<std::string> across = ranks;
    across.insert(across.end(), {single, "--tube", "combined", "--values", "tan"});
    const outcome failed = run(across);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    const std::string message = "the combined tube needs at least one working coordinate";
    const auto first = failed.err.find(message);
    ASSERT_NE(first, std::string::npos) << failed.err;
    // Searches again from one character past the first match; finding nothing shows that the three
    // ranks did not each print the message.
    EXPECT_EQ(failed.err.find(message, first + 1), std::string::npos) << failed.err;
}

// The last "done/total tries" that the progress bar drew.
std::optional<long> tries_drawn(const std::string& terminal) {
    std::optional<long> last;
    // The word after the total has to be there, so a count that has arrived only in part is not
    // read. The bar is redrawn as it goes: after "0/5 tries" and "3/5 tries" the result is 3, and
    // before the first drawing it is empty.
    const std::regex drawn("([0-9]+)/[0-9]+ tries");
    for (auto it = std::sregex_iterator(terminal.begin(), terminal.end(), drawn); it != std::sregex_iterator(); ++it) {
        last = std::stol((*it)[1].str());
    }
    return last;
}

TEST(Command, CtrlCWritesTheBestCompletedTry) {
    scratch files;
    const std::string table = files.file("slow.csv", slow_table(3000));
    // The callback can run many times as output arrives; the flag keeps it to one signal.
    bool sent = false;
    // With 100000 tries the run is still far from its end when the signal comes, and waiting for a
    // count of at least 1 makes sure that there is a completed try to write.
    const outcome stopped = run_on_terminal(
        {program, table, "--eps", "0.01", "--tries", "100000", "--threads", "1", "--seed", "1"},
        [&](const std::string& terminal, pid_t pid) {
            const auto done = tries_drawn(terminal);
            if (!sent && done && *done >= 1) {
                kill(pid, SIGINT);
                sent = true;
            }
        });
    ASSERT_TRUE(sent) << stopped.err;
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_NE(stopped.err.find(" of 100000 tries; the best of them is written"), std::string::npos) << stopped.err;
    // A whole numbering: the header and one line per object.
    const auto lines = std::count(stopped.out.begin(), stopped.out.end(), '\n');
    EXPECT_EQ(lines, 3001);
    // rfind from position 0 can match only at the start, so this checks the header and that the
    // first object is 0.
    EXPECT_EQ(stopped.out.rfind("Object,Pattern\n0,", 0), 0u);
}

TEST(Command, CtrlCBeforeAnyTryWritesNothing) {
    scratch files;
    // With 60000 objects the first try lasts long enough for the signal to arrive while the bar
    // still shows 0.
    const std::string table = files.file("slower.csv", slow_table(60000));
    bool sent = false;
    const outcome stopped = run_on_terminal(
        {program, table, "--eps", "0.01", "--tries", "5", "--threads", "1", "--output", files.path("out.csv")},
        [&](const std::string& terminal, pid_t pid) {
            // An empty optional does not equal 0, so the signal waits until the bar has been drawn
            // with no try done.
            if (!sent && tries_drawn(terminal) == 0) {
                kill(pid, SIGINT);
                sent = true;
            }
        });
    ASSERT_TRUE(sent) << stopped.err;
    // 130 is the usual status for a run ended by Ctrl-C: 128 plus 2, the number of SIGINT.
    EXPECT_EQ(stopped.status, 130) << stopped.err;
    EXPECT_FALSE(fs::exists(files.path("out.csv")));
    EXPECT_NE(stopped.err.find("stopped before any try completed; nothing written"), std::string::npos) << stopped.err;
}

}  // namespace
}  // namespace tunnel
