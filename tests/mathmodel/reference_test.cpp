// find_patterns against a plain, slow reference: every object tested in every pass,
// every try stored, the best picked at the end. Same seeds must give the same division
// and leave the generator in the same state (one draw per pass, in pass order).
#include "mathmodel/error.hpp"
#include "mathmodel/find_patterns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>

namespace tunnel {
namespace {

std::vector<pattern_number> reference_find_patterns(const matrix& file, double eps, double h,
                                                    const std::string& tube,
                                                    const std::string& kind,
                                                    std::int64_t try_times,
                                                    random_source& random) {
    const std::size_t n = file.rows, m = file.cols;
    std::vector<std::vector<double>> work(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (kind == "tan") {
            for (std::size_t j = 0; j + 1 < m; ++j) work[i].push_back(file.at(i, j + 1) - file.at(i, j));
        } else {
            for (std::size_t j = 0; j < m; ++j) work[i].push_back(file.at(i, j));
        }
    }
    const std::size_t wm = kind == "tan" ? (m > 0 ? m - 1 : 0) : m;

    std::vector<std::vector<pattern_number>> assignments;
    std::vector<double> patterns_delta;
    for (std::int64_t t = 0; t < try_times; ++t) {
        std::vector<bool> placed(n, false);
        std::vector<pattern_number> assignment(n, 0);
        pattern_number pattern_num = 0;
        // Per pattern: its lowest object, centre and scatter. The quality sums them by
        // lowest object, so that tries reaching one division rate exactly alike.
        std::vector<std::tuple<std::size_t, std::vector<double>, double>> patterns;
        while (std::count(placed.begin(), placed.end(), false) > 0) {
            std::vector<std::size_t> unplaced;
            for (std::size_t i = 0; i < n; ++i)
                if (!placed[i]) unplaced.push_back(i);
            std::uniform_int_distribution<std::size_t> pick(0, unplaced.size() - 1);
            const std::vector<double>& b = work[unplaced[pick(random)]];

            std::vector<double> d(wm);
            double greatest = 0.0;
            for (double v : b) greatest = std::max(greatest, std::abs(v));
            for (std::size_t j = 0; j < wm; ++j) {
                if (tube == "fixed") d[j] = eps;
                else if (tube == "adaptive") d[j] = std::abs(b[j]) * eps + h;
                else d[j] = greatest * eps + h;
            }

            matrix members{0, m, {}};
            std::size_t first_member = n;
            std::vector<double> centre(m, 0.0);
            for (std::size_t i = 0; i < n; ++i) {
                bool inside = true;
                for (std::size_t j = 0; j < wm; ++j) {
                    const double diff = std::abs(b[j] - work[i][j]);
                    if (!(diff <= d[j])) inside = false;
                    if (j >= 1 && !(diff <= d[j - 1])) inside = false;
                }
                if (inside && !placed[i]) {
                    assignment[i] = pattern_num;
                    placed[i] = true;
                    first_member = std::min(first_member, i);
                    ++members.rows;
                    for (std::size_t c = 0; c < m; ++c) {
                        members.values.push_back(file.at(i, c));
                        centre[c] += file.at(i, c);
                    }
                }
            }
            for (double& c : centre) c /= static_cast<double>(members.rows);
            patterns.emplace_back(first_member, centre, functional2(members));
            ++pattern_num;
        }
        assignments.push_back(assignment);
        std::sort(patterns.begin(), patterns.end(),
                  [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
        std::vector<std::vector<double>> centres;
        double distance_in_pattern = 0.0;
        for (const auto& [first, centre, scatter] : patterns) {
            centres.push_back(centre);
            distance_in_pattern += scatter;
        }
        patterns_delta.push_back(functional1(centres) - distance_in_pattern / static_cast<double>(pattern_num));
    }
    const auto best = std::max_element(patterns_delta.begin(), patterns_delta.end()) - patterns_delta.begin();
    return assignments[static_cast<std::size_t>(best)];
}

TEST(Reference, SameDivisionAndSameDrawsOnRandomSmallMatrices) {
    random_source setup(20240611);
    std::uniform_int_distribution<std::size_t> rows_of(1, 25), cols_of(0, 4), grid(0, 20);
    std::uniform_int_distribution<int> tries_of(1, 8), coin(0, 1);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double epsilons[] = {0.0, 0.05, 0.1, 0.25, 0.6};
    const char* tubes[] = {"fixed", "adaptive", "combined", "Fixed"};
    const char* kinds[] = {"abs", "tan", "other"};

    for (int round = 0; round < 400; ++round) {
        const std::size_t n = rows_of(setup), m = cols_of(setup);
        matrix file{n, m, {}};
        const bool on_grid = coin(setup) == 1;  // grid values bring equal rows and exact boundaries
        for (std::size_t i = 0; i < n * m; ++i)
            file.values.push_back(on_grid ? static_cast<double>(grid(setup)) * 0.05 : unit(setup));
        const double eps = epsilons[round % 5];
        const double h = coin(setup) == 1 ? 0.0 : 0.02;
        const char* tube = tubes[(round / 5) % 4];
        const char* kind = kinds[(round / 20) % 3];
        const std::int64_t try_times = tries_of(setup);
        const std::size_t wm = std::string(kind) == "tan" ? (m > 0 ? m - 1 : 0) : m;
        const bool combined = std::string(tube) != "fixed" && std::string(tube) != "adaptive";

        random_source a(static_cast<std::uint64_t>(round)), b(static_cast<std::uint64_t>(round));
        if (combined && wm == 0) {
            EXPECT_THROW(find_patterns(file, eps, h, tube, kind, try_times, a), error);
            continue;
        }
        const auto expected = reference_find_patterns(file, eps, h, tube, kind, try_times, a);
        const auto actual = find_patterns(file, eps, h, tube, kind, try_times, b);
        EXPECT_EQ(actual, expected) << "round " << round << ": n " << n << " m " << m << " eps " << eps
                                    << " h " << h << " " << tube << " " << kind << " tries " << try_times;
        EXPECT_TRUE(a == b) << "round " << round << ": different number of draws";
    }
}

}  // namespace
}  // namespace tunnel
