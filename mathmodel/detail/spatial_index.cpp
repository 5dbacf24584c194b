// The spatial index (see spatial_index.hpp): its building, and the search of a pass.
//
// The build and the walks are compiled once for every instruction set that the tube scan
// is compiled for, with the leaf test inline, and the best one the processor has is chosen
// at the first call, like the scan's. They compare and take extremes of doubles and never
// multiply, so every instruction set gives the same index and the same members.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mathmodel/detail/spatial_index.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "mathmodel/detail/spatial_index.hpp"

#include "mathmodel/detail/huge_pages.hpp"
#include "mathmodel/detail/progress_credit.hpp"
#include "mathmodel/detail/threads.hpp"
#include "mathmodel/detail/tube_scan.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <utility>

// What every instruction set shares, defined once.
#ifndef TUNNEL_SPATIAL_INDEX_SHARED
#define TUNNEL_SPATIAL_INDEX_SHARED
namespace tunnel::detail {

namespace {

constexpr std::size_t leaf_size = spatial_index::leaf_size;
static_assert(leaf_size <= 64 && leaf_size % 8 == 0, "a leaf's slots must fit the 64-bit masks and whole vectors");

// Objects handled between two looks at the stop flag while building.
constexpr std::size_t build_step = std::size_t{1} << 16;

// Bytes of working values a thread copies out of the table to split a small range down
// to its leaves: few enough to stay in the processor's second cache.
constexpr std::size_t buffer_bytes = std::size_t{256} << 10;

constexpr double infinity = std::numeric_limits<double>::infinity();

// Children of node `node` over leaves [b0, b1) split at `mid`: a subtree of k leaves
// holds 2k - 1 nodes, so the right child follows the left one's subtree.
std::size_t left_of(std::size_t node) { return node + 1; }
std::size_t right_of(std::size_t node, std::size_t b0, std::size_t mid) { return node + 2 * (mid - b0); }
std::size_t middle(std::size_t b0, std::size_t b1) { return b0 + (b1 - b0) / 2; }

// Counts the work of the build into the control's objects_placed as `credit` objects in
// all, from every thread that builds, and asks for a stop every build_step objects.
struct build_progress {
    progress_credit paid;
    std::atomic<bool> stopped{false};

    // Adds `units` done; false once a stop was asked for.
    bool report(std::size_t units) {
        paid.add(units);
        if (paid.control == nullptr) return true;
        if (stop_requested(paid.control)) stopped.store(true, std::memory_order_relaxed);
        return !stopped.load(std::memory_order_relaxed);
    }
};

// One thread's share of the progress, passed on every build_step units.
struct progress_share {
    build_progress& all;
    std::size_t since = 0;

    bool advance(std::size_t units) {
        since += units;
        if (since < build_step) return !all.stopped.load(std::memory_order_relaxed);
        const std::size_t passed = since;
        since = 0;
        return all.report(passed);
    }
};

struct keyed {
    double key;
    std::uint32_t row;
};

// The build's scratch: on huge pages where the system grants them when it is large, since
// the build touches all of it at once and every first touch of a small page costs a fault.
using scratch = std::unique_ptr<keyed[], huge_page_free>;
scratch allocate_scratch(std::size_t count) {
    return scratch(static_cast<keyed*>(allocate_on_huge_pages(count * sizeof(keyed))));
}

// The order of the build's selection, defined here with the selection's own instruction
// set: a comparison compiled for a wider set than the standard library's could not be
// inlined into it and would cost a call each.
struct by_key {
    bool operator()(const keyed& a, const keyed& b) const { return a.key < b.key; }
};

// How a cell lies towards the tube on one coordinate.
enum side : std::uint8_t { outside, partly, inside };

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

leaf_values allocate_leaf_values(std::size_t count) {
    return leaf_values(static_cast<double*>(allocate_on_huge_pages(count * sizeof(double))));
}

std::size_t spatial_index::bytes() const {
    return leaves * leaf_size * wm * (sizeof(double) + (codes ? sizeof(std::uint16_t) : 0)) +
           (rows.size() + slot_of.size()) * sizeof(std::uint32_t) + nodes.size() * sizeof(node) +
           node_codes.size() * sizeof(std::uint16_t) + sizes.size() * sizeof(std::int64_t) +
           start_unplaced.size() * sizeof(std::uint32_t) + (full.size() + start_live.size()) * sizeof(std::uint64_t);
}

void set_index_start(spatial_index& ix, std::vector<std::uint64_t> leaf_masks) {
    ix.start_unplaced.resize(ix.sizes.size());
    const auto count = [&](auto&& self, std::size_t node, std::size_t b0, std::size_t b1) -> std::uint32_t {
        if (b1 - b0 == 1) return ix.start_unplaced[node] = static_cast<std::uint32_t>(std::popcount(leaf_masks[b0]));
        const std::size_t mid = middle(b0, b1);
        return ix.start_unplaced[node] = self(self, left_of(node), b0, mid) + self(self, right_of(node, b0, mid), mid, b1);
    };
    count(count, 0, 0, ix.leaves);
    ix.start_live = std::move(leaf_masks);
}

void start_index_search(const spatial_index& ix, index_state& s) {
    s.unplaced.assign(ix.start_unplaced.begin(), ix.start_unplaced.end());
    s.live.assign(ix.start_live.begin(), ix.start_live.end());
    s.low.resize(ix.wm);
    s.high.resize(ix.wm);
    s.side.resize(ix.wm);
}

void take_from_index(const spatial_index& ix, index_state& s, std::uint32_t row) {
    const std::size_t slot = ix.slot_of[row], leaf = slot / leaf_size;
    take_from_counts(ix, s, leaf, 1);
    s.live[leaf] &= ~(std::uint64_t{1} << (slot % leaf_size));
}

}  // namespace tunnel::detail
#endif

#include "mathmodel/detail/leaf_scan-inl.h"

HWY_BEFORE_NAMESPACE();
namespace tunnel::detail::HWY_NAMESPACE {

namespace {

// Copies the `count` items at `from` to `to`: those whose key passes `goes_first` to the
// front, the others to the back; returns how many went to the front. Every item is
// written to both ends and the end it belongs to moves on, so that the loop has no branch
// to mispredict on random keys.
template <class Test>
std::size_t split_into(const keyed* from, std::size_t count, keyed* to, Test goes_first) {
    std::size_t front = 0, back = count;
    for (std::size_t i = 0; i < count; ++i) {
        const keyed item = from[i];
        const bool first = goes_first(item.key);
        to[front] = item;
        to[back - 1] = item;
        front += first;
        back -= !first;
    }
    return front;
}

// Puts at a[nth] the item that would be there were the `count` items at `a` sorted by key,
// with no greater key before it and no lesser one after it, as std::nth_element does, using
// `spare` (room for count items) on the way. Each round splits the items still in question
// at a pivot; when none lies below it, it splits off those equal to it, so that runs of
// equal keys end the search. Past a bound of rounds, which only keys chosen against the
// pivots reach, the standard selection finishes. The items in question lie in `a` and in
// `spare` by turns; those a round leaves out are final, and copied back to `a` if need be.
void select_nth(keyed* a, std::size_t count, std::size_t nth, keyed* spare) {
    constexpr std::size_t small = 32;
    keyed* from = a;
    keyed* to = spare;
    std::size_t lo = 0, hi = count;
    for (int rounds = 2 * std::bit_width(count); hi - lo > small && rounds > 0; --rounds) {
        const double x = from[lo].key, y = from[lo + (hi - lo) / 2].key, z = from[hi - 1].key;
        const double pivot = std::max(std::min(x, y), std::min(std::max(x, y), z));
        const std::size_t below = split_into(from + lo, hi - lo, to + lo, [pivot](double key) { return key < pivot; });
        if (below > 0) {
            const bool left = nth < lo + below;
            const std::size_t next_lo = left ? lo : lo + below, next_hi = left ? lo + below : hi;
            if (to != a) {
                std::copy(to + lo, to + next_lo, a + lo);
                std::copy(to + next_hi, to + hi, a + next_hi);
            }
            lo = next_lo;
            hi = next_hi;
            std::swap(from, to);
            continue;
        }
        const std::size_t equal = split_into(from + lo, hi - lo, to + lo, [pivot](double key) { return key <= pivot; });
        if (nth < lo + equal) {
            if (to != a) std::copy(to + lo, to + hi, a + lo);
            return;
        }
        if (to != a) std::copy(to + lo, to + lo + equal, a + lo);
        lo += equal;
        std::swap(from, to);
    }
    if (from != a) std::copy(from + lo, from + hi, a + lo);
    std::nth_element(a + lo, a + nth, a + hi, by_key{});
}

// The coordinate along which the objects of slots [s0, s1) spread most, judged on a few
// of them spaced evenly (the tree's shape changes the time of a search, never its result);
// value(s, j) is coordinate j of the object of slot s.
template <class Value>
std::size_t widest(std::size_t wm, std::size_t s0, std::size_t s1, std::vector<double>& low,
                   std::vector<double>& high, Value value) {
    constexpr std::size_t samples = 24;
    const std::size_t step = std::max<std::size_t>(1, (s1 - s0) / samples);
    low.assign(wm, infinity);
    high.assign(wm, -infinity);
    for (std::size_t s = s0; s < s1; s += step) {
        for (std::size_t j = 0; j < wm; ++j) {
            const double x = value(s, j);
            low[j] = std::min(low[j], x);
            high[j] = std::max(high[j], x);
        }
    }
    std::size_t best = 0;
    double spread = -1;
    for (std::size_t j = 0; j < wm; ++j) {
        const double width = high[j] - low[j];  // infinite values may make it NaN: widest
        const double w = std::isnan(width) ? infinity : width;
        if (w > spread) spread = w, best = j;
    }
    return best;
}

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

bool build_impl(const double* work, std::size_t n, std::size_t wm, spatial_index& ix, clustering_control* control,
                std::int64_t credit, unsigned threads) {
    ix.n = n;
    ix.wm = wm;
    ix.leaves = (n + leaf_size - 1) / leaf_size;
    threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(ix.leaves)));
    const std::size_t nodes = 2 * ix.leaves - 1;
    const auto levels = static_cast<std::size_t>(std::bit_width(ix.leaves - 1));
    build_progress progress{{control, credit, static_cast<double>(n) * static_cast<double>(levels + 1)}};

    ix.rows.resize(n);
    std::uint32_t* rows = ix.rows.data();
    for (std::size_t s = 0; s < n; ++s) rows[s] = static_cast<std::uint32_t>(s);
    ix.nodes.assign(nodes, {});
    ix.blocks = allocate_leaf_values(ix.leaves * leaf_size * wm);
    ix.slot_of.resize(n);
    struct range {
        std::size_t node, b0, b1;
    };
    const auto first_slot = [](const range& r) { return r.b0 * leaf_size; };
    const auto end_slot = [n](const range& r) { return std::min(n, r.b1 * leaf_size); };
    const auto children = [](const range& r) {
        const std::size_t mid = middle(r.b0, r.b1);
        return std::pair<range, range>{{left_of(r.node), r.b0, mid}, {right_of(r.node, r.b0, mid), mid, r.b1}};
    };
    const scratch keys = allocate_scratch(n), spare = allocate_scratch(n);
    // Splits `r` (of at least two leaves) once keys[s] holds the values of coordinate `j`
    // of its slots; returns the objects it held.
    const auto split_keys = [&](const range& r, std::size_t j) {
        const std::size_t s0 = first_slot(r), s1 = end_slot(r), sm = middle(r.b0, r.b1) * leaf_size;
        select_nth(keys.get() + s0, s1 - s0, sm - s0, spare.get() + s0);
        double left_high = -infinity;
        for (std::size_t s = s0; s < sm; ++s) left_high = std::max(left_high, keys[s].key);
        ix.nodes[r.node] = {left_high, keys[sm].key, j};
        return s1 - s0;
    };
    // What a thread keeps from range to range.
    struct thread_room {
        std::vector<double> low, high;    // widest's
        std::unique_ptr<double[]> copy;   // a small range's working rows
        std::unique_ptr<std::uint32_t[]> objects;  // and their objects
        std::vector<range> pending;
    };
    // A large range, its values read from the table through rows[].
    const auto split_large = [&](const range& r, thread_room& room) {
        const std::size_t s0 = first_slot(r), s1 = end_slot(r);
        const std::size_t j = widest(wm, s0, s1, room.low, room.high,
                                     [&](std::size_t s, std::size_t c) { return work[std::size_t{rows[s]} * wm + c]; });
        // The rows lie scattered over the table: each is asked for a little ahead.
        constexpr std::size_t ahead = 64;
        for (std::size_t s = s0; s < s1; ++s) {
            if (s + ahead < s1) __builtin_prefetch(work + std::size_t{rows[s + ahead]} * wm + j);
            keys[s] = {work[std::size_t{rows[s]} * wm + j], rows[s]};
        }
        const std::size_t count = split_keys(r, j);
        for (std::size_t s = s0; s < s1; ++s) rows[s] = keys[s].row;
        return count;
    };
    // A range of at most `small` objects is split down to its leaves, and its leaves
    // filled, from a copy of its working rows taken once from the table, which the cache
    // then holds: one scattered read per object instead of one per level and one for the
    // leaves. Meanwhile keys[s].row is the place in the copy of the object of slot s.
    const std::size_t small = std::max<std::size_t>(2 * leaf_size, buffer_bytes / (wm * sizeof(double)));
    std::vector<std::vector<double>> lows(threads, std::vector<double>(wm, infinity)),
        highs(threads, std::vector<double>(wm, -infinity));
    const auto build_small = [&](const range& top, thread_room& room, progress_share& share, unsigned t) {
        const std::size_t base = first_slot(top), count = end_slot(top) - base;
        double* copy = room.copy.get();
        std::uint32_t* objects = room.objects.get();
        constexpr std::size_t ahead = 32;
        for (std::size_t i = 0; i < count; ++i) {
            if (i + ahead < count) {
                const char* row = reinterpret_cast<const char*>(work + std::size_t{rows[base + i + ahead]} * wm);
                for (std::size_t at = 0; at < wm * sizeof(double); at += 64) __builtin_prefetch(row + at);
            }
            objects[i] = rows[base + i];
            const double* x = work + std::size_t{objects[i]} * wm;
            for (std::size_t j = 0; j < wm; ++j) copy[i * wm + j] = x[j];
            keys[base + i].row = static_cast<std::uint32_t>(i);
        }
        const auto value = [&](std::size_t s, std::size_t j) { return copy[std::size_t{keys[s].row} * wm + j]; };
        room.pending.assign(1, top);
        while (!room.pending.empty()) {
            const range r = room.pending.back();
            room.pending.pop_back();
            if (r.b1 - r.b0 < 2) continue;
            const std::size_t s0 = first_slot(r), s1 = end_slot(r);
            const std::size_t j = widest(wm, s0, s1, room.low, room.high, value);
            for (std::size_t s = s0; s < s1; ++s) keys[s].key = value(s, j);
            if (!share.advance(split_keys(r, j))) return false;
            const auto [left, right] = children(r);
            room.pending.push_back(right);
            room.pending.push_back(left);
        }
        // The leaves: the working values leaf after leaf, each leaf coordinate after
        // coordinate; the slots past n hold NaN, which no test passes.
        std::vector<double>& low = lows[t];
        std::vector<double>& high = highs[t];
        for (std::size_t leaf = top.b0; leaf < top.b1; ++leaf) {
            double* block = ix.blocks.get() + leaf * leaf_size * wm;
            const std::size_t s0 = leaf * leaf_size, size = std::min(n, s0 + leaf_size) - s0;
            const double* x[leaf_size];
            for (std::size_t k = 0; k < size; ++k) {
                const std::uint32_t i = keys[s0 + k].row;
                x[k] = copy + std::size_t{i} * wm;
                rows[s0 + k] = objects[i];
                ix.slot_of[objects[i]] = static_cast<std::uint32_t>(s0 + k);
            }
            for (std::size_t j = 0; j < wm; ++j) {
                double lo = low[j], hi = high[j];
                for (std::size_t k = 0; k < size; ++k) {
                    block[j * leaf_size + k] = x[k][j];
                    lo = std::min(lo, x[k][j]);
                    hi = std::max(hi, x[k][j]);
                }
                low[j] = lo;
                high[j] = hi;
                for (std::size_t k = size; k < leaf_size; ++k) block[j * leaf_size + k] = std::numeric_limits<double>::quiet_NaN();
            }
            if (!share.advance(size)) return false;
        }
        return true;
    };

    // The rows in tree order: every range of leaves is split at its middle leaf, the
    // objects of the left part being those with the lesser values of the coordinate of
    // widest spread. Ranges are split level by level, each level's on the threads at once,
    // until there are as many as threads; then each thread splits whole ranges down to the
    // leaves and fills them. Ranges share no slot and no node, and each is split the same
    // way whichever thread splits it and whichever way its values are read, so the tree is
    // the same for any number of threads.
    std::vector<range> frontier{{0, 0, ix.leaves}};
    while (frontier.size() < threads) {
        std::vector<range> next;
        bool splits = false;
        for (const range& r : frontier) {
            if (r.b1 - r.b0 < 2) {
                next.push_back(r);
                continue;
            }
            splits = true;
            const auto [left, right] = children(r);
            next.push_back(left);
            next.push_back(right);
        }
        if (!splits) break;
        std::atomic<std::size_t> taken{0};
        on_threads(std::min<unsigned>(threads, static_cast<unsigned>(frontier.size())), [&](unsigned) {
            thread_room room;
            progress_share share{progress};
            for (std::size_t k; (k = taken.fetch_add(1)) < frontier.size();)
                if (frontier[k].b1 - frontier[k].b0 >= 2 && !share.advance(split_large(frontier[k], room))) return;
            progress.report(share.since);
        });
        if (progress.stopped) return false;
        frontier = std::move(next);
    }
    {
        std::atomic<std::size_t> taken{0};
        on_threads(std::min<unsigned>(threads, static_cast<unsigned>(frontier.size())), [&](unsigned t) {
            thread_room room;
            room.copy = std::make_unique_for_overwrite<double[]>(std::min(small, n) * wm);
            room.objects = std::make_unique_for_overwrite<std::uint32_t[]>(std::min(small, n));
            std::vector<range> pending;
            progress_share share{progress};
            for (std::size_t k; (k = taken.fetch_add(1)) < frontier.size();) {
                pending.assign(1, frontier[k]);
                while (!pending.empty()) {
                    const range r = pending.back();
                    pending.pop_back();
                    if (end_slot(r) - first_slot(r) <= small) {
                        if (!build_small(r, room, share, t)) return;
                        continue;
                    }
                    if (!share.advance(split_large(r, room))) return;
                    const auto [left, right] = children(r);
                    pending.push_back(right);
                    pending.push_back(left);
                }
            }
            progress.report(share.since);
        });
        if (progress.stopped) return false;
    }
    ix.low.assign(wm, infinity);
    ix.high.assign(wm, -infinity);
    for (unsigned t = 0; t < threads; ++t)
        for (std::size_t j = 0; j < wm; ++j) {
            ix.low[j] = std::min(ix.low[j], lows[t][j]);
            ix.high[j] = std::max(ix.high[j], highs[t][j]);
        }

    // Objects per node: every leaf full but the last.
    ix.sizes.resize(nodes);
    ix.full.resize(ix.leaves);
    const auto count = [&](auto&& self, std::size_t node, std::size_t b0, std::size_t b1) -> std::int64_t {
        if (b1 - b0 == 1) {
            const std::size_t size = std::min(n, (b0 + 1) * leaf_size) - b0 * leaf_size;
            ix.full[b0] = size == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << size) - 1;
            return ix.sizes[node] = static_cast<std::int64_t>(size);
        }
        const std::size_t mid = middle(b0, b1);
        return ix.sizes[node] = self(self, left_of(node), b0, mid) + self(self, right_of(node, b0, mid), mid, b1);
    };
    count(count, 0, 0, ix.leaves);
    set_index_start(ix, ix.full);
    progress.paid.finish();
    return progress.report(0);
}

bool code_leaves_impl(spatial_index& ix, clustering_control* control, unsigned threads) {
    const std::size_t wm = ix.wm;
    ix.code_low.resize(wm);
    ix.code_scale.resize(wm);
    for (std::size_t j = 0; j < wm; ++j) {
        // Any low and positive scale keep the codes in the order of the values; these
        // spread the values seen over every code. A span that is not a positive finite
        // number codes every value as 0.
        const double span = ix.high[j] - ix.low[j];
        const double scale = 65535.0 / span;
        ix.code_low[j] = ix.low[j];
        ix.code_scale[j] = span > 0 && std::isfinite(scale) ? scale : 0.0;
    }
    ix.node_codes.resize(2 * ix.nodes.size());
    for (std::size_t node = 0; node < ix.nodes.size(); ++node) {
        const spatial_index::node& split = ix.nodes[node];
        const std::size_t j = split.split;
        ix.node_codes[2 * node] = value_code(split.left_high, ix.code_low[j], ix.code_scale[j]);
        ix.node_codes[2 * node + 1] = value_code(split.right_low, ix.code_low[j], ix.code_scale[j]);
    }
    ix.codes = leaf_codes(
        static_cast<std::uint16_t*>(allocate_on_huge_pages(ix.leaves * wm * leaf_size * sizeof(std::uint16_t))));
    constexpr std::size_t leaves_at_once = 256;
    const hn::ScalableTag<double> d;
    const std::size_t lanes = hn::Lanes(d);
    std::atomic<std::size_t> taken{0};
    std::atomic<bool> stopped{false};
    const unsigned count = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(ix.leaves / leaves_at_once + 1)));
    on_threads(count, [&](unsigned) {
        for (std::size_t first; (first = taken.fetch_add(leaves_at_once)) < ix.leaves;) {
            if (stop_requested(control)) {
                stopped = true;
                return;
            }
            const std::size_t last = std::min(ix.leaves, first + leaves_at_once);
            for (std::size_t leaf = first; leaf < last; ++leaf)
                for (std::size_t j = 0; j < wm; ++j) {
                    const double* values = ix.block(leaf) + j * leaf_size;
                    std::uint16_t* codes = ix.codes.get() + leaf * wm * leaf_size + j * leaf_size;
                    for (std::size_t p = 0; p < leaf_size; p += lanes)
                        store_codes(d, hn::Load(d, values + p), ix.code_low[j], ix.code_scale[j], codes + p);
                }
        }
    });
    return !stopped.load();
}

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

#if HWY_ONCE
namespace tunnel::detail {

HWY_EXPORT(build_impl);
HWY_EXPORT(code_leaves_impl);
HWY_EXPORT(probe_index_impl);
HWY_EXPORT(probe_leaf_impl);
HWY_EXPORT(index_members_impl);

bool build_spatial_index(const double* work, std::size_t n, std::size_t wm, spatial_index& ix,
                         clustering_control* control, std::int64_t credit, unsigned threads) {
    return HWY_DYNAMIC_DISPATCH(build_impl)(work, n, wm, ix, control, credit, threads);
}

bool code_leaves(spatial_index& ix, clustering_control* control, unsigned threads) {
    return HWY_DYNAMIC_DISPATCH(code_leaves_impl)(ix, control, threads);
}

std::size_t probe_index(const spatial_index& ix, probe_state& s, const double* b, const double* limit,
                        const probe_scope& scope, std::uint32_t* out, std::size_t cap) {
    return HWY_DYNAMIC_DISPATCH(probe_index_impl)(ix, s, b, limit, scope, out, cap);
}

void probe_leaf(const spatial_index& ix, leaf_probe_state& s, std::size_t leaf, leaf_probe& probe) {
    HWY_DYNAMIC_DISPATCH(probe_leaf_impl)(ix, s, leaf, probe);
}

bool index_members(const spatial_index& ix, index_state& s, const double* b, const double* limit,
                   std::uint32_t base, std::vector<std::uint32_t>& members, const try_context& context) {
    return HWY_DYNAMIC_DISPATCH(index_members_impl)(ix, s, b, limit, base, members, context);
}

}  // namespace tunnel::detail
#endif
