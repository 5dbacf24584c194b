// The probes of the spatial index for what an object's tube holds, per instruction set.
//
// One object at a time (probe_index), or the objects of a leaf in one walk (probe_leaf).
// For inclusion in code compiled once per instruction set (after hwy/foreach_target.h,
// from index_dispatch.cpp), with the leaf tests inline. The walks compare doubles and their
// differences and never multiply them, so every instruction set finds the same slots; the
// codes a walk judges on first only ever rule out what the values would (spatial_index.hpp).

// What every instruction set shares, defined once.
#ifndef TUNNEL_INDEX_PROBE_SHARED
#define TUNNEL_INDEX_PROBE_SHARED
#include "mathmodel/detail/index_tree.hpp"
#include "mathmodel/detail/spatial_index.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#endif

#if defined(TUNNEL_INDEX_PROBE_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef TUNNEL_INDEX_PROBE_INL_H_
#undef TUNNEL_INDEX_PROBE_INL_H_
#else
#define TUNNEL_INDEX_PROBE_INL_H_
#endif

#include <hwy/highway.h>

#include "mathmodel/detail/leaf_scan-inl.h"

HWY_BEFORE_NAMESPACE();
namespace tunnel::detail::HWY_NAMESPACE {

namespace {

// A probe's walk: like a pass's, without the per-try counts, ending at the first slot found.
struct probe_walk {
    const spatial_index& ix;
    probe_state& s;
    const double* b;
    const double* limit;
    const probe_scope& scope;
    std::uint32_t* out;
    std::size_t cap;
    std::size_t partly_inside = 0;
    std::size_t found = 0;

    side side_of(std::size_t j, double lo, double hi) const {
        const double bj = b[j], l = limit[j];
        const bool low_passes = std::abs(bj - lo) <= l, high_passes = std::abs(bj - hi) <= l;
        if ((hi < bj && !high_passes) || (lo > bj && !low_passes)) return outside;
        return low_passes && high_passes ? inside : partly;
    }

    // The slots of leaf `leaf` within the scope, as a mask.
    std::uint64_t in_scope(std::size_t leaf) const {
        const std::size_t s0 = leaf * leaf_size;
        const std::size_t lo = std::max(scope.first, s0) - s0;
        const std::size_t hi = std::min(scope.end, s0 + leaf_size) - s0;
        std::uint64_t bits = scope.masks[leaf] & (hi >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << hi) - 1) &
                             ~((std::uint64_t{1} << lo) - 1);
        if (scope.self >= s0 && scope.self < s0 + leaf_size) bits &= ~(std::uint64_t{1} << (scope.self - s0));
        return bits;
    }

    bool visit(std::size_t node, std::size_t b0, std::size_t b1) {
        if (scope.counts[node] == 0 || b1 * leaf_size <= scope.first || b0 * leaf_size >= scope.end) return false;
        if (b1 - b0 == 1) {
            std::uint64_t bits = in_scope(b0);
            if (bits != 0 && partly_inside != 0) bits &= scan_leaf_block(ix.block(b0), ix.wm, leaf_size, b, limit);
            for (; bits != 0; bits &= bits - 1) {
                out[found++] = static_cast<std::uint32_t>(b0 * leaf_size + static_cast<std::size_t>(std::countr_zero(bits)));
                if (found == cap) return true;
            }
            return false;
        }
        const std::size_t mid = middle(b0, b1);
        const spatial_index::node& split = ix.nodes[node];
        const std::size_t j = split.split;
        const side was = static_cast<side>(s.side[j]);
        const side left_side = was == inside ? inside : side_of(j, s.low[j], split.left_high);
        const side right_side = was == inside ? inside : side_of(j, split.right_low, s.high[j]);
        const auto enter = [&](std::size_t child, std::size_t c0, std::size_t c1, double& bound, double value,
                               side now) {
            if (now == outside) return false;
            const double kept = bound;
            bound = value;
            s.side[j] = now;
            if (was != now) --partly_inside;
            const bool hit = visit(child, c0, c1);
            if (was != now) ++partly_inside;
            s.side[j] = was;
            bound = kept;
            return hit;
        };
        return enter(left_of(node), b0, mid, s.high[j], split.left_high, left_side) ||
               enter(right_of(node, b0, mid), mid, b1, s.low[j], split.right_low, right_side);
    }
};

// The walk of probe_leaf: each slot of `active` as in its own probe_walk, the node's
// bounds shared. A slot is carried into a node only while the node's cell is not wholly
// outside its tube; a child's cell differs from its parent's by one bound on the split
// coordinate, so only that bound can put the child outside, and it is the only one judged.
struct leaf_walk {
    const spatial_index& ix;
    leaf_probe_state& s;
    leaf_probe& probe;
    const double* block;                   // the probing leaf's values: coordinate j of slot k at j * leaf_size + k
    std::size_t probe_slot0 = 0;           // the probing leaf's first slot
    std::size_t scope_first = 0, scope_end = 0;  // the union of the scopes
    bool coded = false;                    // the index has its codes
    std::uint64_t running = 0;             // slots that have not found cap yet

    // The slots of `active` whose tube, on coordinate j, holds nothing at or below `bound`
    // (with upper_bound false: nothing at or above it): the base lies beyond the bound and
    // |b - bound| <= limit fails. The base beyond the bound makes |b - bound| the
    // difference taken; every slot of the leaf is judged at once, a vector at a time.
    template <bool upper_bound>
    std::uint64_t beyond(std::size_t j, double bound, std::uint64_t active) const {
        const hn::ScalableTag<double> d;
        const std::size_t lanes = hn::Lanes(d);
        const double* values = block + j * leaf_size;
        const double* limits = s.limits.data() + j * leaf_size;
        const auto at = hn::Set(d, bound);
        std::uint64_t out = 0;
        for (std::size_t p = 0; p < leaf_size; p += lanes) {
            const auto b = hn::Load(d, values + p), l = hn::LoadU(d, limits + p);
            const auto past = upper_bound ? hn::Lt(at, b) : hn::Gt(at, b);
            const auto reaches = hn::Le(upper_bound ? hn::Sub(b, at) : hn::Sub(at, b), l);
            out |= mask_bits(d, hn::AndNot(reaches, past)) << p;
        }
        return out & active;
    }
    // The same judged on the codes: the cell's codes lie at or below `bound`, the code of
    // its upper bound (or at or above that of its lower one), and a slot whose tube's
    // codes all lie beyond holds none of its values. It may keep a slot that the values
    // would rule out (two values may share a code), never the reverse.
    template <bool upper_bound>
    std::uint64_t beyond_code(std::size_t j, std::uint16_t bound, std::uint64_t active) const {
        const hn::CappedTag<std::uint16_t, leaf_size> d;
        const std::size_t lanes = hn::Lanes(d);
        const std::uint16_t* edge = (upper_bound ? s.code_low.data() : s.code_high.data()) + j * leaf_size;
        const auto at = hn::Set(d, bound);
        std::uint64_t out = 0;
        for (std::size_t p = 0; p < leaf_size; p += lanes) {
            const auto e = hn::LoadU(d, edge + p);
            // upper: the tube's lowest code above the bound's, max(e, at) != at; lower: its
            // highest below, min(e, at) != at.
            const auto past = hn::Not(hn::Eq(upper_bound ? hn::Max(e, at) : hn::Min(e, at), at));
            out |= mask_bits(d, past) << p;
        }
        return out & active;
    }

    // Leaves reached by the walk wait in a short queue while their values are fetched from
    // memory, and are opened in the order reached. A slot goes on walking until the queue
    // is emptied, but its leaves come in the same order as in its own probe and it takes
    // nothing once it has cap, so it finds the same slots.
    static constexpr std::size_t queued_leaves = 8;
    struct queued {
        std::size_t leaf;
        std::uint64_t active;
        std::size_t lead;
    };
    queued queue[queued_leaves] = {};
    std::size_t queue_length = 0;

    void reach_leaf(std::size_t leaf, std::uint64_t active, std::size_t lead) {
        // The lines of the lead coordinate and of the first two, where most leaves are
        // settled: of the codes where there are codes.
        const std::size_t column_bytes = leaf_size * (coded ? sizeof(std::uint16_t) : sizeof(double));
        const char* values = coded ? reinterpret_cast<const char*>(ix.code_block(leaf))
                                   : reinterpret_cast<const char*>(ix.block(leaf));
        for (std::size_t at = 0; at < column_bytes; at += 64) __builtin_prefetch(values + lead * column_bytes + at);
        for (std::size_t at = 0; at < std::min<std::size_t>(ix.wm, 2) * column_bytes; at += 64)
            __builtin_prefetch(values + at);
        queue[queue_length++] = {leaf, active, lead};
        if (queue_length == queued_leaves) open_queued();
    }

    void open_queued() {
        for (std::size_t q = 0; q < queue_length; ++q)
            open_leaf(queue[q].leaf, queue[q].active & running, queue[q].lead);
        queue_length = 0;
    }

    void open_leaf(std::size_t leaf, std::uint64_t active, std::size_t lead) {
        const std::size_t s0 = leaf * leaf_size;
        for (; active != 0; active &= active - 1) {
            const auto k = static_cast<std::size_t>(std::countr_zero(active));
            if (probe.end[k] <= s0 || probe.first[k] >= s0 + leaf_size) continue;  // outside its scope
            const std::size_t lo = std::max(probe.first[k], s0) - s0;
            const std::size_t hi = std::min(probe.end[k], s0 + leaf_size) - s0;
            std::uint64_t bits = probe.masks[leaf] & (hi >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << hi) - 1) &
                                 ~((std::uint64_t{1} << lo) - 1);
            if (s0 == probe_slot0) bits &= ~(std::uint64_t{1} << k);
            if (bits == 0) continue;
            // Only a slot whose codes lie within the tube's may lie in it.
            if (coded) {
                bits &= scan_leaf_codes<leaf_size>(ix.code_block(leaf), ix.wm, s.code_low.data() + k, s.code_high.data() + k, lead);
                if (bits == 0) continue;
            }
            bits &= scan_leaf_block(ix.block(leaf), ix.wm, leaf_size, s.bases.data() + k * ix.wm, probe.limits + k * ix.wm,
                                    lead);
            std::uint32_t* out = probe.out + k * probe.cap;
            std::size_t& found = probe.found[k];
            for (; bits != 0; bits &= bits - 1) {
                out[found++] = static_cast<std::uint32_t>(s0 + static_cast<std::size_t>(std::countr_zero(bits)));
                if (found == probe.cap) {
                    running &= ~(std::uint64_t{1} << k);
                    break;
                }
            }
        }
    }

    // `lead`: the coordinate a leaf reached from this node is tested on first. Where the
    // walk leaves the probing leaf's own path, the probing objects lie on one side of the
    // split and the leaves beyond on the other, so that few of those lie within reach on
    // the split's coordinate: it is the lead below.
    void visit(std::size_t node, std::size_t b0, std::size_t b1, std::uint64_t active, std::size_t lead) {
        if (probe.counts[node] == 0 || b1 * leaf_size <= scope_first || b0 * leaf_size >= scope_end) return;
        if (b1 - b0 == 1) {
            reach_leaf(b0, active, lead);
            return;
        }
        const std::size_t mid = middle(b0, b1);
        const spatial_index::node& split = ix.nodes[node];
        const std::size_t j = split.split;
        std::uint64_t left, right;
        if (coded) {
            left = active & ~beyond_code<true>(j, ix.node_codes[2 * node], active);
            right = active & ~beyond_code<false>(j, ix.node_codes[2 * node + 1], active);
        } else {
            left = active & ~beyond<true>(j, split.left_high, active);
            right = active & ~beyond<false>(j, split.right_low, active);
        }
        const std::size_t own = probe_slot0 / leaf_size;
        const bool on_path = b0 <= own && own < b1;
        if (left != 0) {
            visit(left_of(node), b0, mid, left, on_path && own >= mid ? j : lead);
            right &= running;
        }
        if (right != 0) visit(right_of(node, b0, mid), mid, b1, right, on_path && own < mid ? j : lead);
    }
};

}  // namespace

std::size_t probe_index_impl(const spatial_index& ix, probe_state& s, const double* b, const double* limit,
                             const probe_scope& scope, std::uint32_t* out, std::size_t cap) {
    s.low.assign(ix.low.begin(), ix.low.end());
    s.high.assign(ix.high.begin(), ix.high.end());
    s.side.resize(ix.wm);
    probe_walk walk{ix, s, b, limit, scope, out, cap};
    for (std::size_t j = 0; j < ix.wm; ++j) {
        const side where = walk.side_of(j, s.low[j], s.high[j]);
        if (where == outside) return 0;
        s.side[j] = where;
        walk.partly_inside += where == partly;
    }
    walk.visit(0, 0, ix.leaves);
    return walk.found;
}

void probe_leaf_impl(const spatial_index& ix, leaf_probe_state& s, std::size_t leaf, leaf_probe& probe) {
    const std::size_t wm = ix.wm, s0 = leaf * leaf_size;
    const double* block = ix.block(leaf);
    s.bases.resize(leaf_size * wm);
    s.limits.resize(leaf_size * wm);
    leaf_walk walk{ix, s, probe, block, s0};
    walk.scope_first = ix.n;
    walk.coded = ix.codes != nullptr;
    if (walk.coded) {
        s.code_low.resize(leaf_size * wm);
        s.code_high.resize(leaf_size * wm);
    }
    std::uint64_t active = 0;
    for (std::uint64_t probing = probe.probing; probing != 0; probing &= probing - 1) {
        const auto k = static_cast<std::size_t>(std::countr_zero(probing));
        probe.found[k] = 0;
        for (std::size_t j = 0; j < wm; ++j) {
            s.bases[k * wm + j] = block[j * leaf_size + k];
            s.limits[j * leaf_size + k] = probe.limits[k * wm + j];
        }
        // The slot's own values lie within the root's cell, whose bounds are the extremes
        // over every slot, so its tube reaches the root on every coordinate.
        if (probe.first[k] >= probe.end[k]) continue;
        active |= std::uint64_t{1} << k;
        walk.scope_first = std::min(walk.scope_first, probe.first[k]);
        walk.scope_end = std::max(walk.scope_end, probe.end[k]);
    }
    if (walk.coded) {
        const hn::ScalableTag<double> d;
        const std::size_t lanes = hn::Lanes(d);
        for (std::size_t j = 0; j < wm; ++j)
            for (std::size_t p = 0; p < leaf_size; p += lanes)
                tube_codes(d, hn::Load(d, block + j * leaf_size + p), hn::LoadU(d, s.limits.data() + j * leaf_size + p),
                           ix.code_low[j], ix.code_scale[j], s.code_low.data() + j * leaf_size + p,
                           s.code_high.data() + j * leaf_size + p);
    }
    walk.running = active;
    if (active != 0) {
        walk.visit(0, 0, ix.leaves, active, 0);
        walk.open_queued();
    }
}

}  // namespace tunnel::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif
