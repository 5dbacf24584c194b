// A matrix that borrows its rows from memory kept elsewhere: every operation reads them
// there, to the very results of a matrix that holds the same rows itself.
#include "mathmodel/find_patterns.hpp"
#include "mathmodel/quality.hpp"
#include "mathmodel/sweep.hpp"
#include "tests/support/matrices.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tunnel {
namespace {

// The rows of `owned`, borrowed: its own vector is left empty, so a read past data() fails.
matrix borrowing(const matrix& owned) {
    matrix m;
    m.rows = owned.rows;
    m.cols = owned.cols;
    m.borrowed = owned.values.data();
    return m;
}

TEST(BorrowedRows, ClusterAsTheOwnedRowsOnEverySearch) {
    // Tight groups and scattered objects, so that the passes meet lone objects, listed tubes
    // and searches alike.
    matrix owned = testing_support::clustered_matrix(3000, 5, 12, 4);
    const matrix scattered = testing_support::uniform_matrix(300, 5, 9);
    owned.values.insert(owned.values.end(), scattered.values.begin(), scattered.values.end());
    owned.rows += scattered.rows;
    const matrix borrowed = borrowing(owned);
    for (const member_search search : {member_search::column_scan, member_search::spatial_index}) {
        for (const char* tube : {"fixed", "adaptive", "combined"}) {
            for (const char* kind : {"abs", "tan"}) {
                const std::string name = std::string(tube) + "/" + kind + "/" +
                                         (search == member_search::column_scan ? "columns" : "index");
                clustering_options options;
                options.threads = 2;
                options.search = search;
                const auto mine = cluster(owned, 0.05, 0.0, tube, kind, 3, 17, options);
                const auto lent = cluster(borrowed, 0.05, 0.0, tube, kind, 3, 17, options);
                EXPECT_EQ(lent.assignment, mine.assignment) << name;
                EXPECT_EQ(lent.quality, mine.quality) << name;
                EXPECT_EQ(lent.best_try, mine.best_try) << name;
            }
        }
    }
}

TEST(BorrowedRows, QualitySweepAndTubeTestAsTheOwnedRows) {
    const matrix owned = testing_support::clustered_matrix(500, 4, 5, 2);
    const matrix borrowed = borrowing(owned);
    const auto division = cluster(owned, 0.1, 0.0, "fixed", "abs", 2, 3).assignment;
    const division_quality mine = quality_of_division(owned, division), lent = quality_of_division(borrowed, division);
    EXPECT_EQ(lent.quality, mine.quality);
    EXPECT_EQ(lent.centre_spread, mine.centre_spread);
    EXPECT_EQ(lent.mean_scatter, mine.mean_scatter);
    EXPECT_EQ(functional2(borrowed), functional2(owned));

    const std::vector<double> eps{0.02, 0.1, 0.3};
    const auto mine_points = sweep_eps(owned, eps, 0.0, "adaptive", "tan", 2, 5);
    const auto lent_points = sweep_eps(borrowed, eps, 0.0, "adaptive", "tan", 2, 5);
    ASSERT_EQ(lent_points.size(), mine_points.size());
    for (std::size_t k = 0; k < eps.size(); ++k) {
        EXPECT_EQ(lent_points[k].patterns, mine_points[k].patterns) << k;
        EXPECT_EQ(lent_points[k].quality, mine_points[k].quality) << k;
        EXPECT_EQ(lent_points[k].agreement, mine_points[k].agreement) << k;
    }

    const std::vector<double> half_widths(4, 0.1);
    EXPECT_EQ(check_pattern(owned.row(7), borrowed, half_widths), check_pattern(owned.row(7), owned, half_widths));
}

}  // namespace
}  // namespace tunnel
