// Tight groups of many objects beside a few lone outliers, clustered over many tries: the
// shape where the lone objects are marked once per call and the large patterns are summed
// in walks over every row must still give the row-by-row form's division and quality.
#include "mathmodel/find_patterns.hpp"
#include "mathmodel/quality.hpp"
#include "tests/support/reference_clustering.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

namespace tunnel {
namespace {

using testing_support::same_bits;

// `groups` profiles, each object its group's profile plus a scatter of +-0.03, but the
// objects i for which scattered(i) holds, of random values.
template <class Scattered>
matrix groups_and_scattered(std::size_t rows, std::size_t cols, std::size_t groups, Scattered scattered,
                            std::uint64_t seed) {
    random_source random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0), scatter(-0.03, 0.03);
    std::uniform_int_distribution<std::size_t> group_of(0, groups - 1);
    std::vector<double> profiles(groups * cols);
    for (double& v : profiles) v = 0.1 + 0.8 * unit(random);
    matrix m{rows, cols, std::vector<double>(rows * cols)};
    for (std::size_t i = 0; i < rows; ++i) {
        const bool lone = scattered(i);
        const std::size_t g = group_of(random);
        for (std::size_t c = 0; c < cols; ++c)
            m.values[i * cols + c] = lone ? unit(random) : std::clamp(profiles[g * cols + c] + scatter(random), 0.0, 1.0);
    }
    return m;
}

TEST(LargePatterns, GroupsWithFewOutliersOverManyTriesGiveTheReferenceDivision) {
    struct case_ {
        const char* name;
        matrix file;
        double eps;
        const char* tube;
        const char* kind;
    };
    const case_ cases[] = {
        // Four groups of about 1 400 objects, one object in twenty alone: few lone tubes,
        // but many tries.
        {"4 groups, 5 % outliers", groups_and_scattered(6000, 8, 4, [](std::size_t i) { return i % 20 == 10; }, 5),
         0.1, "fixed", "abs"},
        // One group of 1 112 objects among small patterns of scattered objects: the large
        // pattern holds less than an eighth of the rows.
        {"1 group among scattered rows", groups_and_scattered(10000, 4, 1, [](std::size_t i) { return i % 9 != 0; }, 6),
         0.1, "fixed", "abs"},
        {"adaptive tube, steps", groups_and_scattered(5000, 6, 3, [](std::size_t i) { return i % 25 == 3; }, 7), 0.3,
         "adaptive", "tan"},
    };
    for (const auto& c : cases) {
        const auto expected = testing_support::reference_cluster(c.file, c.eps, 0.0, c.tube, c.kind, 8, 41);
        for (const member_search search : {member_search::spatial_index, member_search::column_scan}) {
            for (const unsigned threads : {1u, 2u}) {
                const std::string where = std::string(c.name) + (search == member_search::spatial_index ? ", index" : ", scan") +
                                          ", " + std::to_string(threads) + " threads";
                const auto actual =
                    cluster(c.file, c.eps, 0.0, c.tube, c.kind, 8, 41, {.threads = threads, .search = search});
                ASSERT_EQ(actual.assignment, expected.assignment) << where;
                EXPECT_TRUE(same_bits(actual.quality, expected.quality)) << where;
                EXPECT_EQ(actual.best_try, expected.best_try) << where;
                EXPECT_TRUE(same_bits(quality_of_division(c.file, actual.assignment).quality, actual.quality)) << where;
            }
        }
    }
}

TEST(LargePatterns, QualityOfADivisionIsTheSameForAnyNumbersGivenToItsPatterns) {
    // Numbers with gaps and negative ones left out, counted into place; the same patterns
    // under numbers far beyond the count of objects, sorted: the same quality to the bit.
    const matrix file = groups_and_scattered(5000, 6, 3, [](std::size_t i) { return i % 10 == 0; }, 8);
    const auto division = cluster(file, 0.1, 0.0, "fixed", "abs", 2, 3, {.threads = 1});
    std::vector<pattern_number> near(division.assignment), far(division.assignment);
    for (std::size_t i = 0; i < near.size(); ++i) {
        const bool left_out = i % 7 == 3;
        near[i] = left_out ? -1 : near[i] * 2;
        far[i] = left_out ? -5 : 1'000'000'000 - far[i] * 3;
    }
    const division_quality a = quality_of_division(file, near), b = quality_of_division(file, far);
    EXPECT_TRUE(same_bits(a.quality, b.quality)) << a.quality << " " << b.quality;
    EXPECT_TRUE(same_bits(a.centre_spread, b.centre_spread));
    EXPECT_TRUE(same_bits(a.mean_scatter, b.mean_scatter));
    EXPECT_EQ(a.patterns, b.patterns);
    EXPECT_EQ(a.left_out, static_cast<std::size_t>(std::count(near.begin(), near.end(), -1)));
    EXPECT_EQ(b.left_out, a.left_out);
    EXPECT_TRUE(same_bits(quality_of_division(file, division.assignment).quality, division.quality));
}

}  // namespace
}  // namespace tunnel
