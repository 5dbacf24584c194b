// The probes of a whole leaf at once against each object's own probe.
#include "mathmodel/detail/spatial_index.hpp"
#include "tests/support/matrices.hpp"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace tunnel;
using namespace tunnel::detail;

struct layout {
    const char* name;
    matrix rows;
    double reach;  // limits are drawn from [0, reach]
};

// Rows on a grid of a few values: many ties on the cells' bounds and duplicate rows.
matrix on_grid(std::size_t rows, std::size_t cols, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<int> step(0, 4);
    matrix m{rows, cols, std::vector<double>(rows * cols)};
    for (double& v : m.values) v = step(random) * 0.25;
    return m;
}

TEST(SpatialIndexBuild, GivesTheSameTreeOnAnyNumberOfThreads) {
    const std::pair<const char*, matrix> tables[] = {
        {"uniform, a part leaf at the end", testing_support::uniform_matrix(5000, 6, 4)},
        {"grid with ties", on_grid(2000, 3, 8)},
        {"two objects", testing_support::uniform_matrix(2, 4, 9)},
    };
    for (const auto& [name, m] : tables) {
        spatial_index one;
        ASSERT_TRUE(build_spatial_index(m.values.data(), m.rows, m.cols, one, nullptr, 0, 1));
        for (const unsigned threads : {2u, 7u}) {
            spatial_index ix;
            ASSERT_TRUE(build_spatial_index(m.values.data(), m.rows, m.cols, ix, nullptr, 0, threads));
            const std::string where = std::string(name) + ", " + std::to_string(threads) + " threads";
            EXPECT_EQ(ix.rows, one.rows) << where;
            EXPECT_EQ(ix.slot_of, one.slot_of) << where;
            EXPECT_EQ(ix.low, one.low) << where;
            EXPECT_EQ(ix.high, one.high) << where;
            ASSERT_EQ(ix.nodes.size(), one.nodes.size()) << where;
            for (std::size_t k = 0; k < ix.nodes.size(); ++k) {
                EXPECT_EQ(ix.nodes[k].split, one.nodes[k].split) << where << ", node " << k;
                EXPECT_EQ(ix.nodes[k].left_high, one.nodes[k].left_high) << where << ", node " << k;
                EXPECT_EQ(ix.nodes[k].right_low, one.nodes[k].right_low) << where << ", node " << k;
            }
            const std::size_t values = ix.leaves * spatial_index::leaf_size * ix.wm;
            EXPECT_EQ(0, std::memcmp(ix.blocks.get(), one.blocks.get(), values * sizeof(double))) << where;
        }
    }
}

// Every split puts the lesser values of its coordinate on the left at the middle leaf and
// keeps the extremes on either side exactly: a search prunes by them.
TEST(SpatialIndexBuild, SplitsEveryNodeAtItsMiddleLeafByValue) {
    matrix sorted{4000, 1, std::vector<double>(4000)};
    for (std::size_t i = 0; i < sorted.rows; ++i) sorted.values[i] = static_cast<double>(i % 1000) / 1000.0;
    const std::pair<const char*, matrix> tables[] = {
        {"uniform", testing_support::uniform_matrix(5000, 6, 4)},
        {"uniform, more rows than a thread copies at once", testing_support::uniform_matrix(20001, 16, 5)},
        {"grid with ties", on_grid(3000, 3, 8)},
        {"one value", matrix{3000, 2, std::vector<double>(6000, 0.5)}},
        {"runs of sorted values", sorted},
    };
    for (const auto& [name, m] : tables) {
        spatial_index ix;
        ASSERT_TRUE(build_spatial_index(m.values.data(), m.rows, m.cols, ix, nullptr, 0));
        const auto value = [&](std::size_t slot, std::size_t j) { return m.values[std::size_t{ix.rows[slot]} * m.cols + j]; };
        const auto check = [&](auto&& self, std::size_t node, std::size_t b0, std::size_t b1) -> void {
            if (b1 - b0 == 1) return;
            const std::size_t mid = b0 + (b1 - b0) / 2, leaf = spatial_index::leaf_size;
            const std::size_t s0 = b0 * leaf, sm = mid * leaf, s1 = std::min(ix.n, b1 * leaf);
            const auto& split = ix.nodes[node];
            double left_high = value(s0, split.split), right_low = value(sm, split.split);
            for (std::size_t s = s0; s < sm; ++s) left_high = std::max(left_high, value(s, split.split));
            for (std::size_t s = sm; s < s1; ++s) right_low = std::min(right_low, value(s, split.split));
            ASSERT_EQ(split.left_high, left_high) << name << ", node " << node;
            ASSERT_EQ(split.right_low, right_low) << name << ", node " << node;
            ASSERT_LE(left_high, right_low) << name << ", node " << node;
            self(self, node + 1, b0, mid);
            self(self, node + 2 * (mid - b0), mid, b1);
        };
        check(check, 0, 0, ix.leaves);
        std::vector<std::uint32_t> seen(ix.rows);
        std::sort(seen.begin(), seen.end());
        for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], i) << name << ": every object once";
    }
}

// Every leaf holds the working values of its slots' objects, coordinate after coordinate,
// and NaN past the last object; slot_of undoes rows.
TEST(SpatialIndexBuild, FillsEveryLeafWithItsObjectsValues) {
    const std::pair<const char*, matrix> tables[] = {
        {"uniform, more rows than a thread copies at once", testing_support::uniform_matrix(20001, 16, 5)},
        {"m = 64", testing_support::uniform_matrix(3000, 64, 6)},
        {"one coordinate", testing_support::uniform_matrix(1000, 1, 7)},
    };
    for (const auto& [name, m] : tables) {
        for (const unsigned threads : {1u, 2u}) {
            spatial_index ix;
            ASSERT_TRUE(build_spatial_index(m.values.data(), m.rows, m.cols, ix, nullptr, 0, threads));
            const std::size_t leaf_size = spatial_index::leaf_size;
            for (std::size_t slot = 0; slot < ix.leaves * leaf_size; ++slot) {
                const double* block = ix.block(slot / leaf_size);
                for (std::size_t j = 0; j < m.cols; ++j) {
                    const double held = block[j * leaf_size + slot % leaf_size];
                    if (slot >= ix.n) {
                        ASSERT_TRUE(std::isnan(held)) << name << ", slot " << slot;
                    } else {
                        ASSERT_EQ(held, m.values[std::size_t{ix.rows[slot]} * m.cols + j]) << name << ", slot " << slot;
                    }
                }
                if (slot < ix.n) {
                    ASSERT_EQ(ix.slot_of[ix.rows[slot]], slot) << name;
                }
            }
        }
    }
}

// Values that share codes: most in a band far narrower than a code's step, between two
// far extremes, some of them neighbouring doubles.
matrix sharing_codes(std::size_t rows, std::size_t cols, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> band(0.5, 0.5 + 1e-6);
    matrix m{rows, cols, std::vector<double>(rows * cols)};
    for (std::size_t i = 0; i < m.values.size(); ++i) {
        double& v = m.values[i];
        v = i % 97 == 0 ? -1e6 : i % 89 == 0 ? 1e6 : band(random);
        if (i % 5 == 1) v = std::nextafter(m.values[i - 1], 2.0);
    }
    return m;
}

// Every code is value_code of its value, on every instruction set the walks are built for:
// the probes compare codes of values with codes of tubes worked out apart, so they must
// be one order-keeping function.
TEST(LeafCodes, AreOneOrderKeepingFunctionOfTheValuesOnEveryInstructionSet) {
    struct unpin {
        ~unpin() { hwy::SetSupportedTargetsForTest(0); }
    } at_end;
    // Spread values with neighbouring doubles, values near the greatest and zero, and a
    // coordinate of one value (no span).
    matrix m{300, 3, std::vector<double>(900)};
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (std::size_t i = 0; i < m.rows; ++i) {
        m.values[i * 3] = i % 7 == 0 && i > 0 ? std::nextafter(m.values[(i - 1) * 3], 2.0) : unit(random);
        m.values[i * 3 + 1] = i % 3 == 0 ? 0.0 : (i % 3 == 1 ? 1e300 : -1e300) * unit(random);
        m.values[i * 3 + 2] = 0.25;
    }
    for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
        hwy::SetSupportedTargetsForTest(target);
        spatial_index ix;
        ASSERT_TRUE(build_spatial_index(m.values.data(), m.rows, m.cols, ix, nullptr, 0));
        ASSERT_TRUE(code_leaves(ix, nullptr));
        for (std::size_t j = 0; j < m.cols; ++j) {
            std::vector<std::pair<double, std::uint16_t>> seen;
            for (std::size_t slot = 0; slot < ix.n; ++slot) {
                const std::size_t leaf = slot / spatial_index::leaf_size, k = slot % spatial_index::leaf_size;
                const double value = ix.block(leaf)[j * spatial_index::leaf_size + k];
                const std::uint16_t code = ix.code_block(leaf)[j * spatial_index::leaf_size + k];
                ASSERT_EQ(code, value_code(value, ix.code_low[j], ix.code_scale[j])) << "coordinate " << j;
                seen.emplace_back(value, code);
            }
            std::sort(seen.begin(), seen.end());
            for (std::size_t i = 1; i < seen.size(); ++i) ASSERT_LE(seen[i - 1].second, seen[i].second);
            EXPECT_EQ(seen.front().second, 0);
            EXPECT_EQ(seen.back().second, j == 2 ? 0 : 65535);
        }
    }
}

// Every leaf's probes against each slot's own probe, for a set of scopes and caps.
void probe_layout(const char* name, const matrix& m, double reach, bool coded) {
    spatial_index ix;
    ASSERT_TRUE(build_spatial_index(m.values.data(), m.rows, m.cols, ix, nullptr, 0));
    if (coded) {
        ASSERT_TRUE(code_leaves(ix, nullptr));
    }
    const std::size_t wm = m.cols, leaf_size = spatial_index::leaf_size;
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> limit_of(0.0, reach);
    // Every slot's own tube, row after row; a few of them of width 0.
    std::vector<double> limits(ix.n * wm);
    for (double& l : limits) l = random() % 10 == 0 ? 0.0 : limit_of(random);
    // A set of slots that leaves out about every third.
    std::vector<std::uint64_t> some(ix.leaves);
    for (std::size_t leaf = 0; leaf < ix.leaves; ++leaf) some[leaf] = random() & random() & ix.full[leaf];
    spatial_index part;
    ASSERT_TRUE(build_spatial_index(m.values.data(), m.rows, m.cols, part, nullptr, 0));
    set_index_start(part, some);

    struct scope_case {
        const char* name;
        const spatial_index& sets;
        int range;  // 0: every slot, 1: the slots after, 2: the slots before, 3: before or every slot in turn
        std::size_t cap;
    };
    const scope_case cases[] = {
        {"every slot, one", ix, 0, 1},  {"every slot, many", ix, 0, 17},    {"after, one", ix, 1, 1},
        {"before, some, one", part, 2, 1}, {"some, three", part, 0, 3}, {"before, some, many", part, 2, 40},
        {"mixed, one", ix, 3, 1},       {"mixed, some, many", part, 3, 17},
    };
    probe_state own;
    leaf_probe_state shared;
    for (const auto& c : cases) {
        std::vector<std::uint32_t> out(leaf_size * c.cap), expected(c.cap);
        for (std::size_t leaf = 0; leaf < ix.leaves; ++leaf) {
            const std::size_t s0 = leaf * leaf_size;
            leaf_probe probe;
            probe.masks = c.sets.start_live.data();
            probe.counts = c.sets.start_unplaced.data();
            // Every slot of most leaves, a part of the others.
            probe.probing = leaf % 3 == 0 ? ix.full[leaf] & random() : ix.full[leaf];
            probe.limits = limits.data() + s0 * wm;
            probe.out = out.data();
            probe.cap = c.cap;
            for (std::size_t k = 0; k < leaf_size; ++k) {
                probe.first[k] = c.range == 1 ? s0 + k + 1 : 0;
                probe.end[k] = c.range == 2 || (c.range == 3 && k % 2 == 0) ? s0 + k : ix.n;
            }
            probe_leaf(ix, shared, leaf, probe);
            for (std::uint64_t left = probe.probing; left != 0; left &= left - 1) {
                const std::size_t k = static_cast<std::size_t>(std::countr_zero(left)), slot = s0 + k;
                const double* b = m.values.data() + std::size_t{ix.rows[slot]} * wm;
                const probe_scope scope{probe.masks, probe.counts, probe.first[k], probe.end[k], slot};
                const std::size_t found =
                    probe_index(ix, own, b, limits.data() + slot * wm, scope, expected.data(), c.cap);
                const std::string where =
                    std::string(name) + (coded ? ", coded, " : ", ") + c.name + ", slot " + std::to_string(slot);
                ASSERT_EQ(probe.found[k], found) << where;
                for (std::size_t f = 0; f < found; ++f) ASSERT_EQ(out[k * c.cap + f], expected[f]) << where;
            }
        }
    }
}

TEST(LeafProbe, FindsForEverySlotWhatItsOwnProbeFinds) {
    const layout layouts[] = {
        {"uniform, a part leaf at the end", testing_support::uniform_matrix(1000, 6, 3), 0.3},
        {"clustered", testing_support::clustered_matrix(1500, 8, 12, 4), 0.05},
        {"grid with ties", on_grid(700, 3, 5), 0.25},
        {"one coordinate", testing_support::uniform_matrix(300, 1, 6), 0.01},
        {"values sharing codes", sharing_codes(800, 4, 8), 2e-7},
    };
    // With its codes the index is walked and its leaves are judged on codes first; the
    // probes find the same.
    for (const auto& [name, m, reach] : layouts) {
        for (const bool coded : {false, true}) {
            probe_layout(name, m, reach, coded);
        }
    }
}

}  // namespace
