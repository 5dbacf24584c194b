// A run over a range of eps: each step is the clustering at that eps with its own seed.
#include "mathmodel/sweep.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "mathmodel/error.hpp"
#include "tests/support/matrices.hpp"

namespace tunnel {
namespace {

using testing_support::uniform_matrix;

// Checks the eps sweep against results found another way: a separate clustering for each step,
// index values worked by hand, and hand-made runs with a known stable stretch. The first tests go
// through sweep_eps on matrices from fixed seeds, so doubles can be compared exactly. The index
// tests call adjusted_rand_index directly, the measure the sweep stores as the agreement of a step
// with the step before. The last tests skip the clustering: run_of builds the points, and
// stable_eps must pick the run and suggest an eps from it.
TEST(Sweep, EachStepIsThePlainClusteringAtItsEpsWithItsSeed) {
    const matrix file = uniform_matrix(300, 4, 11);
    const std::vector<double> eps = log_spaced(0.02, 0.6, 6);
    for (const char* tube : {"fixed", "adaptive", "combined"}) {
        const auto points = sweep_eps(file, eps, 0.01, tube, "abs", 7, 1234);
        ASSERT_EQ(points.size(), eps.size());
        std::vector<pattern_number> previous;
        for (std::size_t step = 0; step < eps.size(); ++step) {
            // The seed must be derived per step just as the sweep does it from 1234. With any
            // other seed the random tries would differ and the exact comparisons below would fail.
            const auto plain = cluster(file, eps[step], 0.01, tube, "abs", 7, sweep_step_seed(1234, step));
            const std::set<pattern_number> numbers(plain.assignment.begin(), plain.assignment.end());
            std::size_t alone = 0, of_two_or_more = 0;
            for (pattern_number number : numbers) {
                const auto size = std::count(plain.assignment.begin(), plain.assignment.end(), number);
                // Adds 0 or 1. Each number comes from the set, so it occurs at least once and
                // falls into exactly one of the two counts.
                alone += size == 1;
                of_two_or_more += size >= 2;
            }
            SCOPED_TRACE(std::string(tube) + " step " + std::to_string(step));
            EXPECT_EQ(points[step].eps, eps[step]);
            EXPECT_EQ(points[step].patterns, numbers.size());
            EXPECT_EQ(points[step].alone, alone);
            EXPECT_EQ(points[step].quality, plain.quality);
            EXPECT_EQ(points[step].patterns_of_two_or_more, of_two_or_more);
            if (step == 0) {
                EXPECT_FALSE(points[step].agreement) << "the first step has nothing to agree with";
            } else {
                // The agreement is optional here, and an empty one never equals a number, so this
                // also checks that every later step has one.
                EXPECT_EQ(points[step].agreement, adjusted_rand_index(previous, plain.assignment));
            }
            previous = plain.assignment;
        }
    }
}

TEST(Sweep, LogSpacingKeepsTheEndsExactly) {
    const auto values = log_spaced(0.01, 0.5, 25);
    ASSERT_EQ(values.size(), 25u);
    // Compared without tolerance: going through logarithm and exponential could miss an end by a
    // rounding error.
    EXPECT_EQ(values.front(), 0.01);
    EXPECT_EQ(values.back(), 0.5);
    // Index 12 is the middle of 0 to 24, so on a log scale it holds the geometric mean, about
    // 0.0707.
    EXPECT_NEAR(values[12], std::sqrt(0.01 * 0.5), 1e-12);
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    EXPECT_EQ(log_spaced(0.3, 0.9, 1), std::vector<double>{0.3});
    // Zero has no logarithm, so a range cannot start there.
    EXPECT_THROW(log_spaced(0.0, 0.5, 3), error);
    EXPECT_NE(sweep_step_seed(1, 0), sweep_step_seed(1, 1));
}

TEST(Sweep, AStopEndsTheRunWithTheStepsCompleted) {
    const matrix file = uniform_matrix(200, 3, 5);
    const std::vector<double> eps = {0.1, 0.2, 0.3};
    clustering_control control;
    control.stop = true;
    clustering_options options;
    // The options hold a pointer, so the control must outlive both runs, and the change to its
    // stop flag below reaches the second run without setting the options again.
    options.control = &control;
    // The stop is already set when the run starts, so no step completes. The result is an empty
    // run, not an exception.
    EXPECT_TRUE(sweep_eps(file, eps, 0.0, "fixed", "abs", 3, 9, options).empty());

    control.stop = false;
    const auto points = sweep_eps(file, eps, 0.0, "fixed", "abs", 3, 9, options);
    EXPECT_EQ(points.size(), 3u);
    // Three steps of three tries each give 9; that the seed is also 9 has no bearing on it.
    EXPECT_EQ(control.tries_done.load(), 9) << "the counters run over the whole run";
}

// Worked by hand from the table of pairs: together in both, in the first, in the second.
TEST(AdjustedRandIndex, AgreesWithHandWorkedCases) {
    using numbers = std::vector<pattern_number>;
    struct worked {
        const char* what;
        numbers first, second;
        // All in one against all alone, for example: of 6 pairs, 0 are together in both, 6 in the
        // first and 0 in the second, so (0 - 0) / (3 - 0) = 0. For two equal divisions that are
        // all in one or all alone the quotient would be 0 / 0, and the expected value is 1.
        double expected;
    } cases[] = {
        {"the same division under other numbers", {0, 0, 1, 1, 2}, {2, 2, 0, 0, 1}, 1.0},
        // together in both 2, first 6, second 3 of 15 pairs: (2 - 1.2) / (4.5 - 1.2)
        {"three and three against pairs", {0, 0, 0, 1, 1, 1}, {0, 0, 1, 1, 2, 2}, 0.8 / 3.3},
        // together in both 0, first 2, second 2 of 6: (0 - 2/3) / (2 - 2/3)
        {"crossed pairs", {0, 0, 1, 1}, {0, 1, 0, 1}, -0.5},
        {"all in one against all alone", {0, 0, 0, 0}, {0, 1, 2, 3}, 0.0},
        {"both all in one", {0, 0, 0}, {0, 0, 0}, 1.0},
        {"both all alone", {0, 1, 2}, {2, 0, 1}, 1.0},
        {"one object", {0}, {0}, 1.0},
        {"no objects", {}, {}, 1.0},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(adjusted_rand_index(c.first, c.second), c.expected, 1e-12) << c.what;
        // The index treats both divisions alike, so swapping them must not change it.
        EXPECT_NEAR(adjusted_rand_index(c.second, c.first), c.expected, 1e-12) << c.what << ", turned round";
    }
    // Both divisions must cover the same objects, so different lengths are refused.
    EXPECT_THROW(adjusted_rand_index(numbers{0, 0}, numbers{0}), error);
    EXPECT_THROW(adjusted_rand_index(numbers{0, 2}, numbers{0, 0}), error) << "a number beyond n - 1";
    EXPECT_THROW(adjusted_rand_index(numbers{0, -1}, numbers{0, 0}), error);
}

TEST(AdjustedRandIndex, ManyPatternsOnBothSidesNeedNoTable) {
    // 400 000 patterns of one object against 200 000 of two: a table of patterns would
    // have 8e10 cells.
    const std::size_t n = 400000;
    std::vector<pattern_number> alone(n), paired(n);
    // The first division counts down from n - 1, which uses the greatest number allowed and an
    // order that is not ascending.
    for (std::size_t i = 0; i < n; ++i) alone[i] = static_cast<pattern_number>(n - 1 - i), paired[i] = static_cast<pattern_number>(i / 2);
    // No pair is together in the first division, so the observed and the expected count are both 0
    // and the result is exact.
    EXPECT_EQ(adjusted_rand_index(alone, paired), 0.0);
    EXPECT_EQ(adjusted_rand_index(paired, paired), 1.0);
}

// Points of a run, from the number of patterns of two or more objects at each step and the
// agreement with the step before (negative: none).
std::vector<sweep_point> run_of(const std::vector<double>& eps, const std::vector<std::size_t>& counts,
                                const std::vector<double>& agreement) {
    std::vector<sweep_point> points(eps.size());
    // The three vectors must have the same length, since one index reads them all.
    for (std::size_t k = 0; k < eps.size(); ++k) {
        points[k].eps = eps[k];
        points[k].patterns_of_two_or_more = counts[k];
        if (agreement[k] >= 0) points[k].agreement = agreement[k];
    }
    return points;
}

TEST(StableEps, TakesTheWidestRunOfTheSameCountThatAgrees) {
    const std::vector<double> eps = {0.01, 0.02, 0.04, 0.08, 0.16, 0.32, 0.64, 1.28};
    struct worked {
        const char* what;
        std::vector<std::size_t> counts;
        std::vector<double> agreement;
        // First and last step, both included. The agreement at a step looks back to the step
        // before, so a run may begin on a low one: in the first case step 3 has .3 and still opens
        // the run 3 to 5, which spans a factor of 4 in eps against 2 for steps 1 to 2. The cases
        // also show that .985 holds a run together and .97 breaks it.
        std::optional<std::pair<std::size_t, std::size_t>> run;
        std::size_t count;
    } cases[] = {
        {"the widest of two", {0, 3, 3, 5, 5, 5, 2, 1}, {-1, .5, 1, .3, .99, .985, .4, .2}, std::pair{3u, 5u}, 5},
        {"low agreement breaks a run", {0, 3, 3, 3, 4, 4, 1, 1}, {-1, .5, 1, .97, .3, 1, .4, 1}, std::pair{1u, 2u}, 3},
        {"one pattern is no division", {0, 2, 1, 1, 1, 1, 1, 1}, {-1, .5, .2, 1, 1, 1, 1, 1}, std::nullopt, 0},
        {"no two neighbours agree", {0, 2, 3, 2, 3, 2, 3, 1}, {-1, 1, 1, 1, 1, 1, 1, 1}, std::nullopt, 0},
        {"a tie goes to the lower eps", {2, 2, 0, 3, 3, 0, 4, 4}, {-1, 1, 0, 0, 1, 0, 0, 1}, std::pair{0u, 1u}, 2},
    };
    for (const auto& c : cases) {
        const auto run = stable_eps(run_of(eps, c.counts, c.agreement));
        // An assertion, because the lines below read both optionals.
        ASSERT_EQ(run.has_value(), c.run.has_value()) << c.what;
        if (!run) continue;
        EXPECT_EQ(std::pair(run->first, run->last), *c.run) << c.what;
        EXPECT_EQ(run->patterns_of_two_or_more, c.count) << c.what;
        EXPECT_GT(run->eps, eps[run->first]) << c.what;
        EXPECT_LT(run->eps, eps[run->last]) << c.what;
    }
    EXPECT_FALSE(stable_eps({})) << "a run stopped before its first step";
}

TEST(StableEps, SuggestsAmongTheStepsThatLeaveTheFewestAlone) {
    // Stragglers join the three groups up to 0.4; the last step gathers the most.
    auto points = run_of({0.1, 0.2, 0.4, 0.8, 1.6}, {1, 3, 3, 3, 2}, {-1, .5, .99, .99, .5});
    // Only the steps of the run, 1 to 3, get a count of their own; steps 0 and 4 lie outside it.
    for (const auto& [step, alone] : {std::pair{1, 9}, {2, 7}, {3, 5}}) points[step].alone = alone;
    const auto run = stable_eps(points);
    ASSERT_TRUE(run);
    EXPECT_EQ(std::pair(run->first, run->last), std::pair(std::size_t{1}, std::size_t{3}));
    EXPECT_EQ(run->eps, 0.8) << "within a quarter step of 0.8";
    points[2].alone = 5;  // two steps leave the fewest alone: their middle
    // The middle on the log scale is sqrt(0.4 * 0.8) = 0.566, which in one digit is 0.6.
    EXPECT_EQ(stable_eps(points)->eps, 0.6);
    points[2].alone = 9;  // two steps apart: the later one
    points[1].alone = 5;
    EXPECT_EQ(stable_eps(points)->eps, 0.8);
}

TEST(StableEps, SuggestsTheMiddleInFewDigits) {
    struct worked {
        double first, last, eps;
    } cases[] = {
        {0.08, 0.4, 0.2},       // middle 0.179; 0.2 lies within the middle half (0.120 to 0.268)
        {0.1, 0.118, 0.11},     // middle 0.1086: 0.1 lies outside (0.1042 to 0.1132), 0.11 within
        {0.1001, 0.1003, 0.1},  // none of 1 to 3 digits keeps within: three digits
        {2.5, 40, 10},
    };
    for (const auto& c : cases) {
        // Equal counts and full agreement make the two steps one run, so only the choice of eps is
        // under test. For 2.5 to 40 the middle is sqrt(2.5 * 40) = 10.
        const auto run = stable_eps(run_of({c.first, c.last}, {3, 3}, {-1, 1}));
        ASSERT_TRUE(run);
        EXPECT_EQ(run->eps, c.eps) << c.first << " to " << c.last;
    }
}

}  // namespace
}  // namespace tunnel
