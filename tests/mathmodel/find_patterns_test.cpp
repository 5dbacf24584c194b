// Behaviour of the tunnel clustering: worked examples, the tube test, the two functionals,
// edge cases and failures.
#include "mathmodel/error.hpp"
#include "mathmodel/find_patterns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>

namespace tunnel {
namespace {

// Takes the values row by row and moves them in without checking that they fill rows times cols.
// The failure cases rely on that to build a 2 by 2 matrix of three values.
matrix make_matrix(std::size_t rows, std::size_t cols, std::vector<double> values) {
    return matrix{rows, cols, std::move(values)};
}

matrix column(std::vector<double> values) {
    // The count is read before the move. Inside the call, the order in which arguments are
    // evaluated is not fixed, and the vector could already be empty.
    const std::size_t n = values.size();
    return make_matrix(n, 1, std::move(values));
}

// A seed whose first try starts with the uniform draw r from [0, u-1].
std::uint64_t seed_with_first_draw(std::size_t u, std::size_t r) {
    // Tries seeds upwards until the generator of try 0 gives r as its first draw, so a single-try
    // call with that seed starts from object r. The loop has no other exit: r must be less than u,
    // or it never ends.
    for (std::uint64_t seed = 1;; ++seed) {
        random_source probe = try_generator(seed, 0);
        if (std::uniform_int_distribution<std::size_t>(0, u - 1)(probe) == r) return seed;
    }
}

// Quality of a division, computed from its patterns through the two functionals.
double quality_of(const matrix& file, const std::vector<pattern_number>& division) {
    // Splits the file into one matrix per pattern, then takes the spread of the centres less the
    // mean scatter. It stands apart from cluster's own summing, so the two can be checked against
    // each other.
    std::map<pattern_number, matrix> patterns;
    for (std::size_t i = 0; i < file.rows; ++i) {
        // The first object of a number creates an empty matrix here, so the row count below starts
        // from zero.
        matrix& p = patterns[division[i]];
        p.cols = file.cols;
        ++p.rows;
        const auto row = file.row(i);
        p.values.insert(p.values.end(), row.begin(), row.end());
    }
    std::vector<std::vector<double>> centres;
    double scatter = 0.0;
    for (const auto& [number, p] : patterns) {
        std::vector<double> centre(p.cols, 0.0);
        for (std::size_t r = 0; r < p.rows; ++r)
            for (std::size_t c = 0; c < p.cols; ++c) centre[c] += p.at(r, c);
        // A pattern is in the map only because a row was added to it, so the divisor is at least
        // 1.
        for (double& c : centre) c /= static_cast<double>(p.rows);
        centres.push_back(centre);
        scatter += functional2(p);
    }
    // For A, B | C the centres are 0.135 and 0.26, giving a spread of 0.125^2 / 8 = 0.001953125.
    // The scatters are 0.001225 and 0, with mean 0.0006125, and the difference is 0.001340625.
    return functional1(centres) - scatter / static_cast<double>(patterns.size());
}

// Distinct numbers that start at 0 and end at their count less one must be exactly 0, 1, 2 and so
// on. {0, 2} fails, since two numbers should end at 1. An empty division is refused before either
// end of the set is read.
bool has_no_gaps(const std::vector<pattern_number>& division) {
    const std::set<pattern_number> used(division.begin(), division.end());
    return !used.empty() && *used.begin() == 0 &&
           *used.rbegin() == static_cast<pattern_number>(used.size()) - 1;
}

// ---- Worked example: A 0.10, B 0.17, C 0.26; fixed tube, eps 0.1, "abs".

const matrix abc = column({0.10, 0.17, 0.26});

// The first base settles the division here, and starting from A gives the best quality of the
// three. One try among the hundred that draws A first is therefore enough, whatever the seed.
TEST(WorkedExample, HundredTriesPutAAndBTogetherAndCAlone) {
    for (std::uint64_t seed : {1u, 2u, 3u, 42u}) {
        random_source random(seed);
        EXPECT_EQ(find_patterns(abc, 0.1, 0.0, "fixed", "abs", 100, random),
                  (std::vector<pattern_number>{0, 0, 1}))
            << "seed " << seed;
    }
}

// Patterns are numbered in the order they are created, so the same grouping reads differently by
// first base: starting from C makes {B, C} pattern 0 and leaves A as pattern 1.
TEST(WorkedExample, EachFirstBaseGivesItsDivisionAndQuality) {
    struct row {
        std::size_t first_base;
        std::vector<pattern_number> division;
        double quality;
        double tolerance;
    };
    // From B the distances are 0.07 and 0.09, both within 0.1. From A, C is 0.16 away and stays
    // out; from C, A does. A single pattern has no spread, so its quality is minus its scatter,
    // 0.0128667 / 3. That expected value is rounded, hence its wider tolerance.
    const row table[] = {
        {1, {0, 0, 0}, -0.0042889, 1e-6},       // B first: one pattern
        {0, {0, 0, 1}, 0.001340625, 1e-12},     // A first: A, B | C
        {2, {1, 0, 0}, 0.000640625, 1e-12},     // C first: B, C | A
    };
    for (const auto& r : table) {
        // With one try there is no better one to replace it, so the division seen is the one this
        // first base leads to.
        const auto result = cluster(abc, 0.1, 0.0, "fixed", "abs", 1, seed_with_first_draw(3, r.first_base));
        EXPECT_EQ(result.assignment, r.division) << "first base " << r.first_base;
        EXPECT_NEAR(result.quality, r.quality, r.tolerance) << "first base " << r.first_base;
        EXPECT_NEAR(quality_of(abc, result.assignment), r.quality, r.tolerance) << "first base " << r.first_base;
    }
}

// ---- Tube test

TEST(CheckPattern, HalfWidthExampleOnlyAdaptiveLeavesTheObjectOut) {
    // The object differs from the base by 0.05 and 0.3. The adaptive half-widths are 0.1 and 0.4,
    // but coordinate 1 is held to the smaller, 0.1, and fails. With 0.4 twice or 0.5 twice it
    // passes.
    const std::vector<double> base{0.2, 0.8};
    const matrix object = make_matrix(1, 2, {0.25, 0.5});
    const double eps = 0.5;
    const std::vector<double> adaptive{0.2 * eps, 0.8 * eps};
    const std::vector<double> combined{0.8 * eps, 0.8 * eps};
    const std::vector<double> fixed{eps, eps};
    EXPECT_FALSE(check_pattern(base, object, adaptive)[0]);
    EXPECT_TRUE(check_pattern(base, object, combined)[0]);
    EXPECT_TRUE(check_pattern(base, object, fixed)[0]);
}

// The values are sums of powers of two, so the differences are exact and a row placed on a bound
// really lies on it, with no rounding to push it to either side.
TEST(CheckPattern, BoundaryBelongsAndLaterCoordinatesUseTheSmallerOfTwoHalfWidths) {
    const std::vector<double> base{0.5, 0.5};
    const matrix rows = make_matrix(5, 2,
                                    {0.75, 0.5,     // coordinate 0 exactly on its bound 0.25
                                     0.875, 0.5,    // coordinate 0 beyond it
                                     0.5, 0.625,    // coordinate 1 on min(0.25, 0.125)
                                     0.5, 0.6875,   // coordinate 1 beyond it
                                     0.5, 0.5});
    const std::vector<double> d{0.25, 0.125};
    // The first row passes with a difference of 0.25 although the other half-width is only 0.125:
    // the minimum does not reach back to coordinate 0.
    EXPECT_EQ(check_pattern(base, rows, d), (std::vector<bool>{true, false, true, false, true}));
    // Coordinate 0 is held to its own half-width only; coordinate 1 to min(d1, d0).
    const std::vector<double> narrow_first{0.125, 0.25};
    // The first row differs by 0.1875 in coordinate 1, inside its own 0.25 but beyond the 0.125 of
    // coordinate 0. The second differs by exactly 0.125 and belongs.
    const matrix second = make_matrix(2, 2, {0.5, 0.6875, 0.5, 0.625});
    EXPECT_EQ(check_pattern(base, second, narrow_first), (std::vector<bool>{false, true}));
}

// With no columns there are no values to count rows by, so the length of the answer must come from
// the row count alone.
TEST(CheckPattern, NoCoordinatesMeansEveryRowIsInside) {
    const matrix rows = make_matrix(3, 0, {});
    EXPECT_EQ(check_pattern({}, rows, {}), (std::vector<bool>{true, true, true}));
}

// ---- Functionals

TEST(Functionals, SpreadDividesBySquaredCountAndScatterByRowCount) {
    // The squared distances over all pairs of centres are summed and divided by 2K^2. Here that is
    // 1 / (2 * 4).
    EXPECT_DOUBLE_EQ(functional1({{0.0}, {1.0}}), 1.0 / 8.0);  // K(K-1) would give 1/4
    // The pairs are 1, 1 and 2 apart in squared distance, 4 in all, over 2 * 9.
    EXPECT_DOUBLE_EQ(functional1({{0, 0}, {1, 0}, {0, 1}}), 4.0 / 18.0);
    EXPECT_DOUBLE_EQ(functional1({{0.135}, {0.26}}), 0.001953125);
    EXPECT_EQ(functional1({{0.3, 0.7}}), 0.0);

    // The mean row is (1, 0), and each row is a squared distance of 1 from it, so the sum 2 over
    // two rows gives 1.
    EXPECT_DOUBLE_EQ(functional2(make_matrix(2, 2, {0, 0, 2, 0})), 1.0);  // k-1 gives 2, values 0.5
    // The mean is 3 and the squared deviations are 4, 1 and 9.
    EXPECT_DOUBLE_EQ(functional2(make_matrix(3, 1, {1, 2, 6})), 14.0 / 3.0);
    EXPECT_EQ(functional2(make_matrix(1, 3, {0.1, 0.2, 0.3})), 0.0);
}

// Near 1e16, the square of these values, neighbouring doubles are 2 apart, so a variance of 1
// taken as a difference of squares disappears. Deviations from the mean are small and stay exact.
TEST(Functionals, ScatterStaysAccurateFarFromZero) {
    // A one-pass E[x^2] - E[x]^2 loses every digit here.
    EXPECT_NEAR(functional2(column({1e8 + 1, 1e8 + 3})), 1.0, 1e-9);
    EXPECT_NEAR(functional1({{1e8 + 1}, {1e8 + 3}}), 0.5, 1e-9);
}

// Centres of unequal length have no distance between them, and a pattern with no rows has no count
// to divide by. Both must throw rather than return a number.
TEST(Functionals, RejectMalformedInput) {
    EXPECT_THROW(functional1({{0.1, 0.2}, {0.3}}), error);
    EXPECT_THROW(functional2(make_matrix(0, 2, {})), error);
}

// ---- Quality of a division

TEST(QualityOfDivision, RatesTheGroupingWhateverTheNumbersAndLeavesOutNegativeOnes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A, B | C of the worked example, numbered with a gap, and a fourth object left out
    // whose value would not even be finite.
    const matrix file = column({0.10, 0.17, 0.26, nan});
    // The NaN belongs to the object numbered -1, so it must be neither summed nor refused.
    const auto q = quality_of_division(file, std::vector<pattern_number>{4, 4, 9, -1});
    EXPECT_NEAR(q.quality, 0.001340625, 1e-12);
    EXPECT_NEAR(q.centre_spread, 0.001953125, 1e-12);
    // C has no scatter of its own but still counts as a pattern, so the 0.001225 of A and B is
    // halved.
    EXPECT_NEAR(q.mean_scatter, 0.001225 / 2, 1e-12);
    // Patterns are the distinct numbers in use, 4 and 9, not the range up to the largest.
    EXPECT_EQ(q.patterns, 2u);
    EXPECT_EQ(q.left_out, 1u);
    const auto renumbered = quality_of_division(file, std::vector<pattern_number>{1, 1, 0, -7});
    EXPECT_EQ(renumbered.quality, q.quality);  // summed by lowest object, not by number

    // With no pattern there is nothing to average. The results must be plain zeros, not the NaN
    // that 0 / 0 would give.
    const auto nothing = quality_of_division(file, std::vector<pattern_number>{-1, -2, -1, -1});
    EXPECT_EQ(nothing.quality, 0.0);
    EXPECT_EQ(nothing.centre_spread, 0.0);
    EXPECT_EQ(nothing.mean_scatter, 0.0);
    EXPECT_EQ(nothing.patterns, 0u);
    EXPECT_EQ(nothing.left_out, 4u);
}

// The infinity is at row index 1 and column index 1, and the message must name it counting from 1.
// The first call gives one number for two rows.
TEST(QualityOfDivision, RefusesAWrongCountAndNonFiniteValuesItUses) {
    const matrix file = make_matrix(2, 2, {0.1, 0.2, 0.3, std::numeric_limits<double>::infinity()});
    EXPECT_THROW(quality_of_division(file, std::vector<pattern_number>{0}), error);
    try {
        quality_of_division(file, std::vector<pattern_number>{0, 1});
        // Reached only if the call returns. Without it, a call that throws nothing would pass the
        // test.
        ADD_FAILURE() << "no error";
    } catch (const error& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find("row 2"), std::string::npos) << message;
        EXPECT_NE(message.find("column 2"), std::string::npos) << message;
    }
}

// ---- Edge cases

TEST(EdgeCases, OneObjectIsPatternZeroUnderEveryTube) {
    // With eps and h both 0 the object still belongs to its own tube, because a difference of 0
    // lies on the boundary. Three columns leave two steps under "tan", so "combined" has
    // coordinates to work on.
    for (const char* tube : {"fixed", "adaptive", "combined"})
        for (const char* kind : {"abs", "tan"}) {
            random_source random(7);
            EXPECT_EQ(find_patterns(make_matrix(1, 3, {0.2, 0.9, 0.4}), 0.0, 0.0, tube, kind, 5, random),
                      (std::vector<pattern_number>{0}))
                << tube << " " << kind;
        }
}

TEST(EdgeCases, EqualRowsFormOnePatternEvenWithZeroWidth) {
    const matrix same = make_matrix(4, 2, {0.3, 0.6, 0.3, 0.6, 0.3, 0.6, 0.3, 0.6});
    for (const char* tube : {"fixed", "adaptive", "combined"})
        for (const char* kind : {"abs", "tan"}) {
            random_source random(11);
            EXPECT_EQ(find_patterns(same, 0.0, 0.0, tube, kind, 10, random),
                      (std::vector<pattern_number>(4, 0)))
                << tube << " " << kind;
        }
}

// The rows differ by 0.25 in every column, beyond eps 0.1 under "abs". Under "tan" the steps
// between neighbouring columns are compared, and both rows have steps 0.25 and 0.25, exact in
// binary, so even zero width joins them.
TEST(EdgeCases, EqualStepsShareAPatternUnderTanButNotUnderAbs) {
    const matrix rows = make_matrix(2, 3, {0.25, 0.5, 0.75, 0.5, 0.75, 1.0});
    for (std::uint64_t seed = 0; seed < 20; ++seed) {
        random_source a(seed), b(seed);
        const auto tan = find_patterns(rows, 0.0, 0.0, "fixed", "tan", 3, a);
        const auto abs = find_patterns(rows, 0.1, 0.0, "fixed", "abs", 3, b);
        EXPECT_EQ(tan[0], tan[1]);
        EXPECT_NE(abs[0], abs[1]);
    }
}

// Pairs are compared instead of numbers because the numbering depends on which object is drawn
// first. Three distinct values give patterns 0 to 2.
TEST(EdgeCases, ZeroFixedWidthGroupsExactlyTheEqualRows) {
    const matrix rows = column({0.1, 0.2, 0.1, 0.3, 0.2, 0.1});
    random_source random(5);
    const auto division = find_patterns(rows, 0.0, 0.0, "fixed", "abs", 10, random);
    for (std::size_t i = 0; i < rows.rows; ++i)
        for (std::size_t j = 0; j < rows.rows; ++j)
            EXPECT_EQ(division[i] == division[j], rows.at(i, 0) == rows.at(j, 0)) << i << " " << j;
    EXPECT_EQ(*std::max_element(division.begin(), division.end()), 2);
}

TEST(EdgeCases, FixedTubeIgnoresH) {
    random_source data(99);
    // Draws from [0, 1) differ by less than 1, so a half-width of 1 or more holds them all.
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    matrix rows{60, 3, {}};
    for (std::size_t i = 0; i < 180; ++i) rows.values.push_back(unit(data));
    for (std::uint64_t seed : {1u, 2u, 3u}) {
        // Each call advances its generator, so the calls need separate copies from one seed to be
        // comparable.
        random_source a(seed), b(seed), c(seed);
        const auto without_h = find_patterns(rows, 0.15, 0.0, "fixed", "abs", 5, a);
        EXPECT_EQ(find_patterns(rows, 0.15, 0.7, "fixed", "abs", 5, b), without_h);
        // h does widen the other tubes: with h 1 the first tube holds every object.
        EXPECT_EQ(find_patterns(rows, 0.15, 1.0, "adaptive", "abs", 5, c),
                  std::vector<pattern_number>(60, 0));
    }
}

// One column has no neighbour to step to, so "tan" leaves no coordinates, and a tube without
// coordinates shuts nobody out. "combined" is absent because it is refused in this situation.
TEST(EdgeCases, NoWorkingCoordinatesPutEverythingInOnePattern) {
    const matrix one_indicator = column({0.1, 0.9, 0.5});
    const matrix no_indicators = make_matrix(3, 0, {});
    for (const char* tube : {"fixed", "adaptive"}) {
        random_source a(3), b(3);
        EXPECT_EQ(find_patterns(one_indicator, 0.0, 0.0, tube, "tan", 4, a), std::vector<pattern_number>(3, 0));
        EXPECT_EQ(find_patterns(no_indicators, 0.0, 0.0, tube, "abs", 4, b), std::vector<pattern_number>(3, 0));
    }
}

TEST(EdgeCases, ResultHasNoGapsOnRandomData) {
    random_source data(2024);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    matrix rows{300, 4, {}};
    for (std::size_t i = 0; i < 1200; ++i) rows.values.push_back(unit(data));
    for (const char* tube : {"fixed", "adaptive", "combined"})
        for (const char* kind : {"abs", "tan"})
            for (double eps : {0.05, 0.3}) {
                random_source random(17);
                const auto division = find_patterns(rows, eps, 0.01, tube, kind, 3, random);
                ASSERT_EQ(division.size(), rows.rows);
                EXPECT_TRUE(has_no_gaps(division)) << tube << " " << kind << " " << eps;
            }
}

TEST(EdgeCases, TieGoesToTheEarliestTry) {
    // Objects that always end alone: every try reaches the same division, only in another
    // order of creation, so the result must be the first try's numbering. In the second
    // set, summing the quality in creation order would rate some orders a rounding step
    // apart.
    for (const matrix& rows : {column({0.0, 0.5, 1.0}), column({0.1, 0.3, 0.6, 0.9})}) {
        // Collects the distinct first divisions. If every seed gave the same numbering, the
        // comparison would hold even with a wrong tie rule.
        std::set<std::vector<pattern_number>> first_tries;
        for (std::uint64_t seed = 0; seed < 200; ++seed) {
            // Equal seeds give both calls the same try 0, so the single-try result is what ten
            // tied tries must return.
            random_source one(seed), many(seed);
            const auto first = find_patterns(rows, 0.05, 0.0, "fixed", "abs", 1, one);
            ASSERT_EQ(find_patterns(rows, 0.05, 0.0, "fixed", "abs", 10, many), first)
                << rows.rows << " objects, seed " << seed;
            first_tries.insert(first);
        }
        EXPECT_GT(first_tries.size(), 2u);  // the seeds exercise several first divisions
    }
}

TEST(RandomSource, IsOneSharedGenerator) {
    EXPECT_EQ(&process_random_source(), &process_random_source());
    // No generator is passed and no seed is fixed, but the expected division needs only one try
    // that starts from A. A hundred even draws among three objects all miss it with a chance of
    // about 3 in 10^18.
    const auto division = find_patterns(abc, 0.1, 0.0, "fixed", "abs", 100);
    EXPECT_EQ(division, (std::vector<pattern_number>{0, 0, 1}));
}

// ---- Failures

struct failure_case {
    const char* name;
    matrix file;
    double eps;
    double h;
    const char* tube;
    const char* kind;
    std::int64_t try_times;
    // Each of these must occur somewhere in the message; the rest of its wording is free.
    std::vector<std::string> message_parts;
};

// A tube text other than "fixed" and "adaptive" is handled as combined, which is why "other"
// without indicators must produce the combined error.
TEST(Failures, AreReportedWithoutDrawingOrLooping) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const matrix ok = make_matrix(2, 2, {0.1, 0.2, 0.3, 0.4});
    const failure_case cases[] = {
        {"no objects", make_matrix(0, 2, {}), 0.1, 0, "fixed", "abs", 10, {"no objects"}},
        {"no objects, no columns", matrix{}, 0.1, 0, "fixed", "abs", 10, {"no objects"}},
        {"zero tries", ok, 0.1, 0, "fixed", "abs", 0, {"try_times"}},
        {"negative tries", ok, 0.1, 0, "fixed", "abs", -3, {"try_times"}},
        {"combined, tan, one indicator", column({0.1, 0.2}), 0.1, 0, "combined", "tan", 10, {"combined"}},
        {"combined (other text), no indicators", make_matrix(2, 0, {}), 0.1, 0, "other", "abs", 10, {"combined"}},
        {"NaN value", make_matrix(3, 2, {0.1, 0.2, 0.3, 0.4, 0.5, nan}), 0.1, 0, "fixed", "abs", 10,
         {"row 3", "column 2", "from 1"}},
        {"infinite value", make_matrix(2, 3, {0.1, -inf, 0.3, 0.4, 0.5, 0.6}), 0.1, 0, "fixed", "tan", 10,
         {"row 1", "column 2"}},
        {"negative eps", ok, -0.1, 0, "fixed", "abs", 10, {"eps"}},
        {"infinite eps", ok, inf, 0, "adaptive", "abs", 10, {"eps"}},
        {"NaN eps", ok, nan, 0, "fixed", "abs", 10, {"eps"}},
        {"negative h", ok, 0.1, -0.5, "combined", "abs", 10, {"h must"}},
        {"infinite h, fixed tube", ok, 0.1, inf, "fixed", "abs", 10, {"h must"}},
        {"NaN h", ok, 0.1, nan, "adaptive", "abs", 10, {"h must"}},
        {"values do not fill the matrix", make_matrix(2, 2, {0.1, 0.2, 0.3}), 0.1, 0, "fixed", "abs", 10,
         {"3 values"}},
    };
    for (const auto& c : cases) {
        random_source random(1);
        // Generators compare by state, so this copy shows afterwards whether even one number was
        // drawn. Input has to be checked before the draw for the comparison to hold.
        const random_source before = random;
        try {
            find_patterns(c.file, c.eps, c.h, c.tube, c.kind, c.try_times, random);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const error& e) {
            const std::string message = e.what();
            for (const auto& part : c.message_parts)
                EXPECT_NE(message.find(part), std::string::npos) << c.name << ": " << message;
        }
        EXPECT_TRUE(random == before) << c.name << ": the random source moved";
    }
}

}  // namespace
}  // namespace tunnel
