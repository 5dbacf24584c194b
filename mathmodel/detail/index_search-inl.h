// The search of a pass through the spatial index, compiled per instruction set.
//
// The walk that gathers the leaves near the tube and takes whole subtrees inside it (see
// spatial_index.hpp for why its members are exactly those of the row-by-row test). For
// inclusion in code compiled once per instruction set (after hwy/foreach_target.h, from
// index_dispatch.cpp), with the leaf test inline. The walk compares doubles and their
// differences and never multiplies, so every instruction set finds the same members.

// What every instruction set shares, defined once.
#ifndef TUNNEL_INDEX_SEARCH_SHARED
#define TUNNEL_INDEX_SEARCH_SHARED
#include "mathmodel/detail/index_tree.hpp"
#include "mathmodel/detail/spatial_index.hpp"
#include "mathmodel/detail/try_context.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tunnel::detail {

namespace {

// Takes `count` unplaced objects of leaf `leaf` out of the per-node counts.
void take_from_counts(const spatial_index& ix, index_state& s, std::size_t leaf, std::int64_t count) {
    std::size_t node = 0, b0 = 0, b1 = ix.leaves;
    while (true) {
        s.unplaced[node] -= static_cast<std::uint32_t>(count);
        if (b1 - b0 == 1) break;
        const std::size_t mid = middle(b0, b1);
        if (leaf < mid) {
            node = left_of(node);
            b1 = mid;
        } else {
            node = right_of(node, b0, mid);
            b0 = mid;
        }
    }
}

}  // namespace

}  // namespace tunnel::detail
#endif

#if defined(TUNNEL_INDEX_SEARCH_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef TUNNEL_INDEX_SEARCH_INL_H_
#undef TUNNEL_INDEX_SEARCH_INL_H_
#else
#define TUNNEL_INDEX_SEARCH_INL_H_
#endif

#include <hwy/highway.h>

#include "mathmodel/detail/leaf_scan-inl.h"

HWY_BEFORE_NAMESPACE();
namespace tunnel::detail::HWY_NAMESPACE {

namespace {

// One pass's walk through the tree.
struct search {
    const spatial_index& ix;
    index_state& s;
    const double* b;
    const double* limit;
    std::vector<std::uint32_t>& members;
    const try_context& context;
    std::size_t partly_inside = 0;  // coordinates on which the current cell is not wholly inside
    std::size_t leaves_seen = 0;
    bool halted = false;

    // Leaves opened between two looks at the stop flag.
    static constexpr std::size_t leaves_between_checks = 4096;

    // Both bounds passing hold every value between them; one bound failing on the side
    // away from b rules out every value beyond it.
    side side_of(std::size_t j, double lo, double hi) const {
        const double bj = b[j], l = limit[j];
        const bool low_passes = std::abs(bj - lo) <= l, high_passes = std::abs(bj - hi) <= l;
        if ((hi < bj && !high_passes) || (lo > bj && !low_passes)) return outside;
        return low_passes && high_passes ? inside : partly;
    }
    side side_of(std::size_t j) const { return side_of(j, s.low[j], s.high[j]); }

    std::int64_t take_all(std::size_t node, std::size_t b0, std::size_t b1) {
        const std::int64_t count = s.unplaced[node];
        if (count == 0) return 0;
        s.unplaced[node] = 0;
        if (b1 - b0 == 1) {
            std::uint64_t bits = s.live[b0];
            s.live[b0] = 0;
            const std::uint32_t* rows = ix.rows.data() + b0 * leaf_size;
            while (bits != 0) {
                members.push_back(rows[std::countr_zero(bits)]);
                bits &= bits - 1;
            }
            return count;
        }
        const std::size_t mid = middle(b0, b1);
        take_all(left_of(node), b0, mid);
        take_all(right_of(node, b0, mid), mid, b1);
        return count;
    }

    // Leaves are gathered first and opened after the walk, so that their blocks can be
    // fetched from memory side by side.
    std::int64_t open_leaf(std::size_t leaf) {
        if (++leaves_seen % leaves_between_checks == 0 && context.halted()) {
            halted = true;
            return 0;
        }
        s.leaves.push_back(static_cast<std::uint32_t>(leaf));
        const char* block = reinterpret_cast<const char*>(ix.block(leaf));
        for (std::size_t at = 0; at < std::min<std::size_t>(ix.wm, 2) * leaf_size * sizeof(double); at += 64)
            __builtin_prefetch(block + at);
        return 0;
    }

    // The node's cell is not wholly outside.
    std::int64_t visit(std::size_t node, std::size_t b0, std::size_t b1) {
        if (s.unplaced[node] == 0 || halted) return 0;
        if (partly_inside == 0) return take_all(node, b0, b1);
        if (b1 - b0 == 1) return open_leaf(b0);
        const std::size_t mid = middle(b0, b1);
        const spatial_index::node& split = ix.nodes[node];
        const std::size_t j = split.split;
        std::int64_t taken = 0;
        const side was = static_cast<side>(s.side[j]);
        const std::size_t left = left_of(node), right = right_of(node, b0, mid);
        // Both children are judged from the split values alone, before either is entered:
        // a child outside the tube is never read at all, and the right child, which lies
        // far from this node, is fetched while the left subtree is walked.
        const side left_side = was == inside ? inside : side_of(j, s.low[j], split.left_high);
        const side right_side = was == inside ? inside : side_of(j, split.right_low, s.high[j]);
        if (right_side != outside) {
            __builtin_prefetch(&ix.nodes[right]);
            __builtin_prefetch(&s.unplaced[right]);
        }
        const auto enter = [&](std::size_t child, std::size_t c0, std::size_t c1, double& bound, double value,
                               side now) {
            if (now == outside) return;
            const double kept = bound;
            bound = value;
            s.side[j] = now;
            if (was != now) --partly_inside;
            taken += visit(child, c0, c1);
            if (was != now) ++partly_inside;
            s.side[j] = was;
            bound = kept;
        };
        enter(left, b0, mid, s.high[j], split.left_high, left_side);
        enter(right, mid, b1, s.low[j], split.right_low, right_side);
        s.unplaced[node] -= static_cast<std::uint32_t>(taken);
        return taken;
    }
};

}  // namespace

bool index_members_impl(const spatial_index& ix, index_state& s, const double* b, const double* limit,
                        std::uint32_t base, std::vector<std::uint32_t>& members, const try_context& context) {
    const std::size_t before = members.size();
    search walk{ix, s, b, limit, members, context};
    // The root's cell: the extremes of every coordinate.
    std::copy(ix.low.begin(), ix.low.end(), s.low.begin());
    std::copy(ix.high.begin(), ix.high.end(), s.high.begin());
    bool any = true;
    for (std::size_t j = 0; j < ix.wm && any; ++j) {
        const side where = walk.side_of(j);
        s.side[j] = where;
        any = where != outside;
        walk.partly_inside += where == partly;
    }
    if (any) {
        s.leaves.clear();
        walk.visit(0, 0, ix.leaves);
        if (walk.halted) return false;
        for (const std::uint32_t leaf : s.leaves) {
            std::uint64_t in = scan_leaf_block(ix.block(leaf), ix.wm, leaf_size, b, limit) & s.live[leaf];
            if (in == 0) continue;
            s.live[leaf] &= ~in;
            take_from_counts(ix, s, leaf, static_cast<std::int64_t>(std::popcount(in)));
            const std::uint32_t* rows = ix.rows.data() + leaf * leaf_size;
            for (; in != 0; in &= in - 1) members.push_back(rows[std::countr_zero(in)]);
        }
    }
    // The base always joins: within the domain it lies in its own tube anyway, and forcing
    // it guarantees progress even if a difference overflows.
    if (std::find(members.begin() + static_cast<std::ptrdiff_t>(before), members.end(), base) == members.end()) {
        members.push_back(base);
        take_from_index(ix, s, base);
    }
    return true;
}

}  // namespace tunnel::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif
