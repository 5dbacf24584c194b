// The fast clustering against the plain row-by-row form (tests/support): the same per-try
// generators must give the same division and bit for bit the same quality, on every
// thread count; a stop ends a call with the best of the tries it completed.
#include "mathmodel/error.hpp"
#include "mathmodel/find_patterns.hpp"
#include "mathmodel/detail/tube_scan.hpp"
#include "tests/support/matrices.hpp"
#include "tests/support/reference_clustering.hpp"

#include <hwy/targets.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>

namespace tunnel {
namespace {

using testing_support::reference_cluster;
using testing_support::same_bits;

matrix uniform(std::size_t rows, std::size_t cols, std::uint64_t seed) {
    return testing_support::uniform_matrix(rows, cols, seed);
}

matrix clustered(std::size_t rows, std::size_t cols, std::size_t groups, std::uint64_t seed) {
    return testing_support::clustered_matrix(rows, cols, groups, seed);
}

// Values on a grid of sixteenths: many equal rows, and with eps a multiple of 1/16 many
// differences exactly on a tube's edge.
matrix on_grid(std::size_t rows, std::size_t cols, int steps, std::uint64_t seed) {
    // A whole number over 16 is exact in binary, so differences are exact as well and can equal
    // eps to the last bit. Both ends are included: steps 4 gives the five values 0 to 0.25, and
    // steps 16 gives seventeen from 0 to 1.
    random_source random(seed);
    std::uniform_int_distribution<int> step(0, steps);
    matrix m{rows, cols, std::vector<double>(rows * cols)};
    for (double& v : m.values) v = step(random) / 16.0;
    return m;
}

// Finite values whose steps overflow: "tan" working rows hold infinities, a base can lie
// outside its own tube and the quality can be NaN.
matrix overflowing() {
    matrix m = on_grid(40, 3, 4, 77);
    for (std::size_t i = 0; i < m.rows; i += 3) {
        // The step from 1e308 to -1e308 is -2e308, beyond the largest double of about 1.8e308, so
        // it becomes minus infinity; odd rows give plus infinity. Infinity less itself is NaN,
        // which passes no comparison, and that is how a base falls outside its own tube.
        m.values[i * 3] = i % 2 == 0 ? 1e308 : -1e308;
        m.values[i * 3 + 1] = i % 2 == 0 ? -1e308 : 1e308;
    }
    return m;
}

// Both ways of finding a pass's members; automatic picks one of them.
constexpr member_search searches[] = {member_search::column_scan, member_search::spatial_index};

const char* name_of(member_search search) {
    return search == member_search::column_scan ? "column scan" : "spatial index";
}

struct data_set {
    const char* name;
    matrix file;
};

TEST(Reference, FastFormGivesTheSameDivisionAndQualityOnEveryDataSet) {
    const data_set sets[] = {
        {"uniform", uniform(300, 5, 1)},
        {"uniform, many small patterns", uniform(2500, 3, 2)},
        {"clustered", clustered(600, 6, 12, 3)},
        {"ties on a grid", on_grid(400, 4, 4, 4)},
        {"values on the tube's edge", on_grid(300, 3, 16, 5)},
        {"single object", matrix{1, 4, {0.2, 0.9, 0.4, 0.4}}},
        {"single indicator", uniform(1500, 1, 6)},
        {"no indicators", matrix{5, 0, {}}},
        {"overflowing steps", overflowing()},
    };
    // Zero, 1/16 and 1/8 are grid distances and put values exactly on an edge; 0.3 is not one.
    const double epsilons[] = {0.0, 0.0625, 0.125, 0.3};
    for (const auto& set : sets)
        for (const char* tube : {"fixed", "adaptive", "combined"})
            for (const char* kind : {"abs", "tan"})
                for (const double eps : epsilons) {
                    // Only eps 0.125 gets a non-zero h, itself a grid distance, so that both terms
                    // of a half-width are exercised without doubling the cases.
                    const double h = eps == 0.125 ? 0.0625 : 0.0;
                    // Gives each eps its own seed: 1000, 1004, 1008 and, with 19.2 cut to 19,
                    // 1019.
                    const std::uint64_t seed = 1000 + static_cast<std::uint64_t>(eps * 64);
                    const std::string where = std::string(set.name) + ", " + tube + ", " + kind +
                                              ", eps " + std::to_string(eps);
                    // Counts the coordinates the tube works on. Steps are one fewer than columns,
                    // and the test for zero columns keeps the unsigned subtraction from wrapping
                    // round.
                    const std::size_t wm = std::string(kind) == "tan" && set.file.cols > 0
                                               ? set.file.cols - 1
                                               : set.file.cols;
                    // The combined tube has no half-width to take without coordinates, so the call
                    // must throw and there is no division to compare with the reference.
                    if (std::string(tube) == "combined" && wm == 0) {
                        EXPECT_THROW(cluster(set.file, eps, h, tube, kind, 3, seed), error) << where;
                        continue;
                    }
                    const auto expected = reference_cluster(set.file, eps, h, tube, kind, 3, seed);
                    for (const member_search search : searches) {
                        const auto actual = cluster(set.file, eps, h, tube, kind, 3, seed,
                                                    {.threads = 1, .search = search});
                        // Stops the test at the first differing division, since a quality of
                        // another division would tell nothing more.
                        ASSERT_EQ(actual.assignment, expected.assignment) << where << ", " << name_of(search);
                        // A NaN can carry different bits and still be the same answer, so two NaNs
                        // are accepted. Everything else must agree to the bit, which a tolerance
                        // would not show.
                        EXPECT_TRUE(same_bits(actual.quality, expected.quality) ||
                                    (std::isnan(actual.quality) && std::isnan(expected.quality)))
                            << where << ", " << name_of(search) << ": " << actual.quality << " against "
                            << expected.quality;
                        EXPECT_EQ(actual.tries_completed, 3) << where;
                        EXPECT_EQ(actual.best_try, expected.best_try) << where;
                    }
                }
}

TEST(Reference, FastFormGivesTheSameDivisionOnALargeLayout) {
    // More objects than one squeeze of the layout handles at a time.
    const matrix file = clustered(70000, 3, 10, 7);
    for (const char* tube : {"fixed", "adaptive", "combined"}) {
        const auto expected = reference_cluster(file, 0.1, 0.0, tube, "abs", 2, 99);
        for (const member_search search : searches) {
            const auto actual = cluster(file, 0.1, 0.0, tube, "abs", 2, 99, {.threads = 1, .search = search});
            EXPECT_EQ(actual.assignment, expected.assignment) << tube << ", " << name_of(search);
            EXPECT_TRUE(same_bits(actual.quality, expected.quality)) << tube << ", " << name_of(search);
        }
    }
}

// Rows of the values 0.25 and 0.75 only: every split of the index falls on a value that
// many objects share, and every difference of 0.5 lies exactly on a tube of eps 0.5.
matrix two_values(std::size_t rows, std::size_t cols, std::uint64_t seed) {
    // Both values and their difference of 0.5 are exact in binary, so membership at eps 0.5 rests
    // on the boundary being included, not on rounding.
    random_source random(seed);
    std::bernoulli_distribution coin;
    matrix m{rows, cols, std::vector<double>(rows * cols)};
    for (double& v : m.values) v = coin(random) ? 0.75 : 0.25;
    return m;
}

// `distinct` rows repeated over and over, in a shuffled order.
matrix repeated(std::size_t rows, std::size_t cols, std::size_t distinct, std::uint64_t seed) {
    const matrix pool = uniform(distinct, cols, seed);
    // A seed of its own keeps the choice of rows from replaying the number stream of the seed used
    // for the pool.
    random_source random(seed + 1);
    // Rows are picked with repetition, so a pool row may be absent from the result. A pool of one
    // makes every row equal.
    std::uniform_int_distribution<std::size_t> pick(0, distinct - 1);
    matrix m{rows, cols, {}};
    for (std::size_t i = 0; i < rows; ++i) {
        const auto row = pool.row(pick(random));
        m.values.insert(m.values.end(), row.begin(), row.end());
    }
    return m;
}

// For the rows of two values under "fixed" and "abs", eps 0 joins equal rows only, 0.5 puts every
// unequal value exactly on the edge, and 1 holds them with room to spare.
TEST(Reference, IndexStressCasesGiveTheSameDivision) {
    const data_set sets[] = {
        {"duplicate rows in large numbers", repeated(2000, 6, 7, 51)},
        {"every row equal", repeated(400, 5, 1, 52)},
        {"two values only", two_values(1200, 5, 53)},
        {"two objects", matrix{2, 3, {0.1, 0.5, 0.9, 0.2, 0.5, 0.8}}},
        {"64 indicators", uniform(400, 64, 54)},
        {"64 indicators, clustered", clustered(500, 64, 6, 55)},
    };
    for (const auto& set : sets)
        for (const char* tube : {"fixed", "adaptive", "combined"})
            for (const char* kind : {"abs", "tan"})
                for (const double eps : {0.0, 0.5, 1.0}) {
                    const std::string where =
                        std::string(set.name) + ", " + tube + ", " + kind + ", eps " + std::to_string(eps);
                    const auto expected = reference_cluster(set.file, eps, 0.0, tube, kind, 2, 77);
                    for (const member_search search : searches) {
                        const auto actual = cluster(set.file, eps, 0.0, tube, kind, 2, 77, {.threads = 2, .search = search});
                        ASSERT_EQ(actual.assignment, expected.assignment) << where << ", " << name_of(search);
                        EXPECT_TRUE(same_bits(actual.quality, expected.quality)) << where << ", " << name_of(search);
                    }
                }
}

// Small groups of one to five objects a little apart, the groups far from each other
// next to eps: most tubes hold a few objects or none, so their contents are listed once
// and later tries take members from the lists, some of them placed already.
matrix small_groups(std::size_t groups, std::size_t cols, std::uint64_t seed) {
    const matrix centres = uniform(groups, cols, seed);
    random_source random(seed + 1);
    std::uniform_int_distribution<std::size_t> size(1, 5);
    // Two members of a group differ by up to 0.04 in a value, and by up to 0.08 in a step, where
    // two jitters add. An eps of 0.01 therefore tends to split groups, while 0.08 covers these
    // differences.
    std::uniform_real_distribution<double> jitter(-0.02, 0.02);
    // The row count starts at zero and grows with each object, because the sizes are drawn along
    // the way. It must rise together with the values pushed, or the matrix would not be filled.
    matrix m{0, cols, {}};
    for (std::size_t g = 0; g < groups; ++g)
        for (std::size_t k = size(random); k > 0; --k, ++m.rows)
            for (const double v : centres.row(g)) m.values.push_back(v + jitter(random));
    return m;
}

TEST(Reference, ListedTubesGiveTheSameDivisionOnAnyNumberOfThreads) {
    const matrix file = small_groups(300, 10, 61);
    for (const char* tube : {"fixed", "adaptive", "combined"})
        for (const char* kind : {"abs", "tan"})
            for (const double eps : {0.01, 0.03, 0.08}) {
                const std::string where = std::string(tube) + ", " + kind + ", eps " + std::to_string(eps);
                const auto expected = reference_cluster(file, eps, 0.0, tube, kind, 6, 23);
                // Seven threads are more than the six tries, so not every thread can have one. The
                // result must not depend on how tries and threads are matched.
                for (const unsigned threads : {1u, 2u, 7u}) {
                    const auto actual = cluster(file, eps, 0.0, tube, kind, 6, 23,
                                                {.threads = threads, .search = member_search::spatial_index});
                    ASSERT_EQ(actual.assignment, expected.assignment) << where << ", " << threads << " threads";
                    EXPECT_TRUE(same_bits(actual.quality, expected.quality)) << where << ", " << threads << " threads";
                }
            }
}

TEST(Reference, EveryInstructionSetOfTheScanGivesTheSameDivision) {
    // Pins each instruction set the scan is built for and this processor runs, in turn.
    struct unpin {
        // The pinned instruction set holds for the whole process. Resetting it in a destructor
        // restores the processor's own choice on every way out of the test, so later tests do not
        // run on the last one pinned.
        ~unpin() { hwy::SetSupportedTargetsForTest(0); }
    } at_end;
    // Built before any pinning, so every instruction set works on the same data. On the second set
    // eps 0.125 and h 0.0625 are both multiples of the grid step and bring exact boundaries.
    const data_set sets[] = {{"uniform", uniform(600, 5, 31)}, {"values on the tube's edge", on_grid(500, 4, 16, 32)}};
    for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
        // From here until the next pin, the calls choose their scan from this single target, so a
        // difference below belongs to the target that the message names.
        hwy::SetSupportedTargetsForTest(target);
        for (const auto& set : sets)
            for (const char* tube : {"fixed", "adaptive", "combined"})
                for (const char* kind : {"abs", "tan"}) {
                    const auto expected = reference_cluster(set.file, 0.125, 0.0625, tube, kind, 2, 5);
                    for (const member_search search : searches) {
                        const auto actual =
                            cluster(set.file, 0.125, 0.0625, tube, kind, 2, 5, {.threads = 1, .search = search});
                        EXPECT_EQ(actual.assignment, expected.assignment) << detail::scan_target_name() << ", "
                                                                          << set.name << ", " << tube << ", "
                                                                          << kind << ", " << name_of(search);
                    }
                }
    }
}

// All inputs come from one generator in a fixed order, so a failing round can be repeated only by
// running the rounds before it too, or by rebuilding the file from its values.
TEST(Reference, SameDivisionOnRandomSmallMatrices) {
    random_source setup(20240611);
    // Zero columns are included on purpose: they lead to tubes without coordinates and, for
    // "combined", to the error branch.
    std::uniform_int_distribution<std::size_t> rows_of(1, 25), cols_of(0, 4), grid(0, 20);
    std::uniform_int_distribution<int> tries_of(1, 8), coin(0, 1);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double epsilons[] = {0.0, 0.05, 0.1, 0.25, 0.6};
    // Names are compared exactly, so "Fixed" is not "fixed" and falls to the combined tube. In the
    // same way the kind "other" works on the values themselves, as "abs" does.
    const char* tubes[] = {"fixed", "adaptive", "combined", "Fixed"};
    const char* kinds[] = {"abs", "tan", "other"};

    for (int round = 0; round < 400; ++round) {
        const std::size_t n = rows_of(setup), m = cols_of(setup);
        matrix file{n, m, {}};
        const bool on_grid = coin(setup) == 1;  // grid values bring equal rows and exact boundaries
        for (std::size_t i = 0; i < n * m; ++i)
            file.values.push_back(on_grid ? static_cast<double>(grid(setup)) * 0.05 : unit(setup));
        // The eps changes each round, the tube every 5 and the kind every 20, so 60 rounds run
        // through all combinations and 400 meet each at least six times. Round 47 takes eps 0.1,
        // "adaptive" and "other".
        const double eps = epsilons[round % 5];
        const double h = coin(setup) == 1 ? 0.0 : 0.02;
        const char* tube = tubes[(round / 5) % 4];
        const char* kind = kinds[(round / 20) % 3];
        const std::int64_t try_times = tries_of(setup);
        const std::size_t wm = std::string(kind) == "tan" ? (m > 0 ? m - 1 : 0) : m;
        const bool combined = std::string(tube) != "fixed" && std::string(tube) != "adaptive";
        const auto seed = static_cast<std::uint64_t>(round);
        // Every draw of the round has been made by now, so leaving early does not shift the data
        // of later rounds.
        if (combined && wm == 0) {
            EXPECT_THROW(cluster(file, eps, h, tube, kind, try_times, seed), error);
            continue;
        }
        const auto expected = reference_cluster(file, eps, h, tube, kind, try_times, seed).assignment;
        for (const member_search search : searches)
            EXPECT_EQ(cluster(file, eps, h, tube, kind, try_times, seed, {.threads = 2, .search = search}).assignment,
                      expected)
                << "round " << round << ": n " << n << " m " << m << " eps " << eps << " h " << h << " " << tube
                << " " << kind << " tries " << try_times << ", " << name_of(search);
    }
}

TEST(Threads, AnyNumberOfThreadsGivesTheSameResult) {
    // Three tries are fewer than seven threads and forty are more, so both idle threads and
    // threads that run several tries occur.
    const matrix file = uniform(500, 4, 9);
    for (const member_search search : searches)
        for (const std::int64_t try_times : {3, 40}) {
            const auto one = cluster(file, 0.2, 0.0, "adaptive", "abs", try_times, 31, {.threads = 1, .search = search});
            EXPECT_EQ(one.tries_completed, try_times);
            for (const unsigned threads : {2u, 7u, 0u}) {
                const auto many =
                    cluster(file, 0.2, 0.0, "adaptive", "abs", try_times, 31, {.threads = threads, .search = search});
                EXPECT_EQ(many.assignment, one.assignment)
                    << threads << " threads, " << try_times << " tries, " << name_of(search);
                EXPECT_TRUE(same_bits(many.quality, one.quality)) << threads << " threads, " << name_of(search);
                EXPECT_EQ(many.tries_completed, try_times);
            }
        }
    // Tries that reach one division tie exactly; the lowest index wins on any thread count.
    const matrix apart{3, 1, {0.0, 0.5, 1.0}};
    for (std::uint64_t seed = 0; seed < 20; ++seed) {
        // All three objects stay alone at eps 0.05, so thirty tries differ only in numbering and
        // tie in quality. The numbering of try 0 must survive even when another thread finishes
        // its try sooner.
        const auto first = cluster(apart, 0.05, 0.0, "fixed", "abs", 1, seed).assignment;
        for (const unsigned threads : {1u, 2u, 7u})
            EXPECT_EQ(cluster(apart, 0.05, 0.0, "fixed", "abs", 30, seed, {.threads = threads}).assignment, first)
                << "seed " << seed << ", " << threads << " threads";
    }
}

TEST(TryRange, BestOfTwoPartsIsTheWholeCall) {
    // Parts split where a tie is likely: the small column reaches one division in many tries.
    struct case_ {
        const char* name;
        matrix file;
        double eps;
    };
    const case_ cases[] = {{"uniform", uniform(400, 4, 41), 0.2}, {"ties", matrix{3, 1, {0.0, 0.5, 1.0}}, 0.05}};
    // The parts must be given this same total and seed. A try is known by its index in the whole
    // call, so try 7 is the same work whichever part runs it.
    const std::int64_t try_times = 12;
    for (const auto& c : cases) {
        const auto whole = cluster(c.file, c.eps, 0.0, "fixed", "abs", try_times, 8, {.threads = 2});
        EXPECT_EQ(whole.tries_completed, try_times);
        // The index is used below as the start of a range, and a negative one would be refused
        // there.
        ASSERT_GE(whole.best_try, 0);
        // The range from best_try up to a total of best_try + 1 holds exactly one try, so this
        // repeats the winner alone.
        EXPECT_EQ(whole.assignment, cluster(c.file, c.eps, 0.0, "fixed", "abs", whole.best_try + 1, 8,
                                            {.first_try = whole.best_try})
                                        .assignment)
            << c.name << ": the winner is the try its index names";
        // The splits at best_try and best_try + 1 put the winner first in the upper part and last
        // in the lower. The other two cut off a single try at either end.
        for (const std::int64_t split : {std::int64_t{1}, whole.best_try, whole.best_try + 1, try_times - 1}) {
            // A winner at index 0 or 11 would make one of these splits 0 or 12, leaving an empty
            // part, which is refused as a range. Repeated splits do no harm.
            if (split <= 0 || split >= try_times) continue;
            const auto low = cluster(c.file, c.eps, 0.0, "fixed", "abs", try_times, 8, {.threads = 1, .end_try = split});
            // Different thread counts for the two parts show that they can be computed under
            // unlike conditions and still be joined.
            const auto high = cluster(c.file, c.eps, 0.0, "fixed", "abs", try_times, 8,
                                      {.threads = 7, .first_try = split, .end_try = try_times});
            EXPECT_EQ(low.tries_completed, split);
            EXPECT_EQ(high.tries_completed, try_times - split);
            // The reported index counts from the start of the whole call, not of the part.
            // Otherwise two parts could not settle a tie by the lower index.
            EXPECT_LT(low.best_try, split);
            EXPECT_GE(high.best_try, split);
            // The greater quality wins, the lower index on a tie.
            const bool high_wins = high.quality > low.quality;
            const auto& best = high_wins ? high : low;
            EXPECT_EQ(best.assignment, whole.assignment) << c.name << ", split at " << split;
            EXPECT_TRUE(same_bits(best.quality, whole.quality)) << c.name << ", split at " << split;
            EXPECT_EQ(best.best_try, whole.best_try) << c.name << ", split at " << split;
        }
    }
    const matrix file = uniform(10, 2, 42);
    // With five tries these are a negative start, an empty range, a reversed one, an end past the
    // last try, a start past the last try and a negative end.
    for (const auto& [first, end] : std::initializer_list<std::pair<std::int64_t, std::int64_t>>{
             {-1, 3}, {3, 3}, {4, 3}, {0, 6}, {5, -1}, {0, -2}}) {
        EXPECT_THROW(cluster(file, 0.1, 0.0, "fixed", "abs", 5, 1, {.first_try = first, .end_try = end}), error)
            << first << " to " << end;
        random_source random(1);
        // Keeps the state so that a refusal can be shown to come before the draw, leaving the
        // caller's later random numbers as they were.
        const random_source before = random;
        EXPECT_THROW(find_patterns(file, 0.1, 0.0, "fixed", "abs", 5, random, {.first_try = first, .end_try = end}),
                     error);
        EXPECT_TRUE(random == before) << "a refused range takes no draw";
    }
}

TEST(Draws, FindPatternsTakesOneDrawAndRunsClusterWithIt) {
    const matrix file = uniform(200, 3, 12);
    random_source random(5);
    // Must be copied before the call. Drawing once from the copy then gives the very seed the call
    // used and also leaves the copy where the original should stand.
    random_source copy = random;
    const auto division = find_patterns(file, 0.15, 0.0, "combined", "tan", 6, random, {.threads = 2});
    const std::uint64_t seed = copy();
    EXPECT_TRUE(random == copy) << "find_patterns must take exactly one draw";
    // The left side ran on two threads and the right with default options. They can agree only
    // because neither the seed nor the result depends on threads.
    EXPECT_EQ(division, cluster(file, 0.15, 0.0, "combined", "tan", 6, seed).assignment);
}

TEST(Quality, OfTheWinningDivisionIsBitForBitTheReportedOne) {
    for (const matrix& file : {uniform(400, 5, 21), clustered(500, 4, 8, 22)})
        for (const char* tube : {"fixed", "adaptive", "combined"}) {
            const auto result = cluster(file, 0.1, 0.01, tube, "abs", 5, 8);
            // Equality to the bit requires quality_of_division to add in the same order as the
            // clustering, since another order could round differently.
            const auto q = quality_of_division(file, result.assignment);
            EXPECT_TRUE(same_bits(q.quality, result.quality)) << tube << ": " << q.quality << " " << result.quality;
            // Numbers run from 0 without gaps, so the largest plus one is the count of patterns.
            EXPECT_EQ(q.patterns, static_cast<std::size_t>(
                                      *std::max_element(result.assignment.begin(), result.assignment.end()) + 1));
            EXPECT_EQ(q.left_out, 0u);
        }
}

// ---- Watching and stopping

TEST(Control, CountsTriesAndPlacedObjects) {
    // With the index, the count runs ahead while it is built and catches up in the tries.
    const matrix file = uniform(3000, 4, 13);
    for (const member_search search : searches) {
        // A new control for each search starts its counters from zero, so the totals below belong
        // to one call.
        clustering_control control;
        const auto result =
            cluster(file, 0.05, 0.0, "fixed", "abs", 9, 3, {.threads = 2, .control = &control, .search = search});
        EXPECT_EQ(result.tries_completed, 9) << name_of(search);
        EXPECT_EQ(control.tries_done.load(), 9) << name_of(search);
        // Each try places every object once, 27,000 in all. The total must be exact under both
        // searches, so what the index building counted ahead may not be added a second time.
        EXPECT_EQ(control.objects_placed.load(), 9 * 3000) << name_of(search);
    }
}

TEST(Control, StopBeforeAnyTryCompletesIsAFailure) {
    const matrix file = uniform(200, 3, 14);
    clustering_control control;
    // The flag is up before the call begins, so no try can complete and there is no division to
    // return.
    control.stop = true;
    random_source random(1);
    try {
        find_patterns(file, 0.1, 0.0, "fixed", "abs", 10, random, {.control = &control});
        ADD_FAILURE() << "no error";
    } catch (const error& e) {
        // The whole text is compared, so a change in the wording of this error breaks the test.
        EXPECT_STREQ(e.what(), "calculation stopped");
    }
    // Invalid input is reported as such, stop or not.
    try {
        // The stop is still set here. The error about eps shows that input is checked before the
        // flag is obeyed.
        cluster(file, -1.0, 0.0, "fixed", "abs", 10, 1, {.control = &control});
        ADD_FAILURE() << "no error";
    } catch (const error& e) {
        EXPECT_NE(std::string(e.what()).find("eps"), std::string::npos) << e.what();
    }
}

// Sets control.stop from another thread once `ready` holds; the watcher ends with the call.
struct stopper {
    clustering_control& control;
    std::atomic<bool> done{false};
    // The thread uses this object through its address, so a stopper must stay where it was built.
    // It is started in the constructor's body, when done has already been initialised.
    std::thread watcher;

    stopper(clustering_control& c, std::function<bool()> ready) : control(c) {
        // The condition is copied into the thread, because the parameter is gone once the
        // constructor returns. What the condition itself refers to must outlive the stopper.
        watcher = std::thread([this, ready] {
            while (!done && !ready()) std::this_thread::sleep_for(std::chrono::microseconds(200));
            // Reached also when done ended the wait, so the flag is set after the stopper is gone,
            // whether or not the condition ever held.
            control.stop = true;
        });
    }
    ~stopper() {
        // Must come before the join: if the call ends before the condition holds, the watcher
        // would otherwise poll on and the join would never return.
        done = true;
        watcher.join();
    }
};

TEST(Control, StopKeepsTheBestOfTheCompletedTries) {
    // Some forty thousand passes a try: slow enough for the watcher to stop one midway.
    const matrix file = uniform(40000, 6, 15);
    const std::int64_t many = 1'000'000;
    for (const unsigned threads : {1u, 2u}) {
        clustering_control control;
        // Declared outside the block so that it outlives the stopper. The watcher has been joined
        // by the time the result is examined.
        clustering_result result;
        {
            stopper stop(control, [&] { return control.tries_done.load() >= 1; });
            result = cluster(file, 0.05, 0.0, "fixed", "abs", many, 16, {.threads = threads, .control = &control});
        }
        ASSERT_GE(result.tries_completed, 1);
        // Shows that the stop really cut the call short; a call that ran to its end would prove
        // nothing here.
        ASSERT_LT(result.tries_completed, many);
        // The try broken off by the stop must be left out of both counts.
        EXPECT_EQ(control.tries_done.load(), result.tries_completed);
        EXPECT_TRUE(same_bits(quality_of_division(file, result.assignment).quality, result.quality));
        if (threads == 1) {
            // One thread completes a prefix of the tries.
            const auto prefix = cluster(file, 0.05, 0.0, "fixed", "abs", result.tries_completed, 16);
            // With two threads, a later try may complete while an earlier one is broken off, so
            // the completed tries need not be the first ones. The comparison with a shorter call
            // is therefore made for one thread only.
            EXPECT_EQ(result.assignment, prefix.assignment);
        }
    }
    // A stop inside the only try, a long one (nearly half a million passes): nothing
    // completed.
    const matrix long_try = uniform(500000, 2, 17);
    clustering_control control;
    {
        // Waits for placements instead of completed tries, because the only try must still be
        // running when the stop arrives.
        stopper stop(control, [&] { return control.objects_placed.load() >= 1024; });
        try {
            cluster(long_try, 0.0002, 0.0, "fixed", "abs", 1, 16, {.threads = 1, .control = &control});
            ADD_FAILURE() << "no error";
        } catch (const error& e) {
            EXPECT_STREQ(e.what(), "calculation stopped");
        }
    }
    EXPECT_EQ(control.tries_done.load(), 0);
    // A count short of the number of objects confirms that the try was left partway and not merely
    // discarded at its end.
    EXPECT_LT(control.objects_placed.load(), 500000);
}

// A million objects, fewer under the sanitizers, which make every step many times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t large_table = 200'000;
#else
constexpr std::size_t large_table = 1'000'000;
#endif

TEST(Control, StopReachesTheBuildingOfTheIndexAndALongTryOnItAndTheCountMovesInBoth) {
    const matrix file = uniform(large_table, 16, 18);
    // A million objects give a share of 62,500, and 200,000 give 12,500. The stages below derive
    // their limits from it, so they fit either size.
    const auto credit = static_cast<std::int64_t>(large_table / 16);  // the share of the building
    struct stage {
        const char* name;
        std::int64_t stop_after;  // objects counted before the watcher stops the call
        std::int64_t at_most;     // objects counted when the call has ended
    };
    // Every object ends alone at eps 0.001: a try of a million passes. Its tries count a
    // placement only once their placements exceed the credit of the building.
    const stage stages[] = {{"building", 1, credit - 1}, {"try", credit + 1, credit + std::int64_t{large_table} - 1}};
    // With the larger table, "building" stops after one counted object and may reach 62,499, less
    // than the full share, so the stop must act within the building. "try" waits for 62,501, a
    // count the building alone cannot reach.
    for (const auto& stage : stages) {
        clustering_control control;
        {
            // The watcher looks at the count about every 200 microseconds, so the call runs on a
            // little after the threshold. That is why the final count is checked against a range
            // and not a single value.
            stopper stop(control, [&] { return control.objects_placed.load() >= stage.stop_after; });
            try {
                cluster(file, 0.001, 0.0, "fixed", "abs", 1, 19,
                        {.threads = 1, .control = &control, .search = member_search::spatial_index});
                ADD_FAILURE() << stage.name << ": no error";
            } catch (const error& e) {
                EXPECT_STREQ(e.what(), "calculation stopped") << stage.name;
            }
        }
        EXPECT_EQ(control.tries_done.load(), 0) << stage.name;
        // The count that released the watcher must still be there at the end: breaking off the
        // call may not take back what was already reported.
        EXPECT_GE(control.objects_placed.load(), stage.stop_after) << stage.name;
        EXPECT_LE(control.objects_placed.load(), stage.at_most) << stage.name;
    }
}

}  // namespace
}  // namespace tunnel
