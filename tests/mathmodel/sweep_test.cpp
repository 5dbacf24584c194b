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

TEST(Sweep, EachStepIsThePlainClusteringAtItsEpsWithItsSeed) {
    const matrix file = uniform_matrix(300, 4, 11);
    const std::vector<double> eps = log_spaced(0.02, 0.6, 6);
    for (const char* tube : {"fixed", "adaptive", "combined"}) {
        const auto points = sweep_eps(file, eps, 0.01, tube, "abs", 7, 1234);
        ASSERT_EQ(points.size(), eps.size());
        for (std::size_t step = 0; step < eps.size(); ++step) {
            const auto plain = cluster(file, eps[step], 0.01, tube, "abs", 7, sweep_step_seed(1234, step));
            const std::set<pattern_number> numbers(plain.assignment.begin(), plain.assignment.end());
            std::size_t alone = 0;
            for (pattern_number number : numbers) {
                alone += std::count(plain.assignment.begin(), plain.assignment.end(), number) == 1;
            }
            SCOPED_TRACE(std::string(tube) + " step " + std::to_string(step));
            EXPECT_EQ(points[step].eps, eps[step]);
            EXPECT_EQ(points[step].patterns, numbers.size());
            EXPECT_EQ(points[step].alone, alone);
            EXPECT_EQ(points[step].quality, plain.quality);
        }
    }
}

TEST(Sweep, LogSpacingKeepsTheEndsExactly) {
    const auto values = log_spaced(0.01, 0.5, 25);
    ASSERT_EQ(values.size(), 25u);
    EXPECT_EQ(values.front(), 0.01);
    EXPECT_EQ(values.back(), 0.5);
    EXPECT_NEAR(values[12], std::sqrt(0.01 * 0.5), 1e-12);
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    EXPECT_EQ(log_spaced(0.3, 0.9, 1), std::vector<double>{0.3});
    EXPECT_THROW(log_spaced(0.0, 0.5, 3), error);
    EXPECT_NE(sweep_step_seed(1, 0), sweep_step_seed(1, 1));
}

TEST(Sweep, AStopEndsTheRunWithTheStepsCompleted) {
    const matrix file = uniform_matrix(200, 3, 5);
    const std::vector<double> eps = {0.1, 0.2, 0.3};
    clustering_control control;
    control.stop = true;
    clustering_options options;
    options.control = &control;
    EXPECT_TRUE(sweep_eps(file, eps, 0.0, "fixed", "abs", 3, 9, options).empty());

    control.stop = false;
    const auto points = sweep_eps(file, eps, 0.0, "fixed", "abs", 3, 9, options);
    EXPECT_EQ(points.size(), 3u);
    EXPECT_EQ(control.tries_done.load(), 9) << "the counters run over the whole run";
}

}  // namespace
}  // namespace tunnel
