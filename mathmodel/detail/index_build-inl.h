// The building of the spatial index, compiled per instruction set (see spatial_index.hpp).
//
// The selection that splits every range of leaves at its middle, the filling of the
// leaves, and their 16-bit codes. For inclusion in code compiled once per instruction set
// (after hwy/foreach_target.h, from index_dispatch.cpp). The tree is built by comparing
// and taking extremes of doubles and never multiplying them, so every instruction set
// builds the same index; the codes take value_code's steps on every set (store_codes,
// leaf_scan-inl.h).

// What every instruction set shares, defined once.
#ifndef TUNNEL_INDEX_BUILD_SHARED
#define TUNNEL_INDEX_BUILD_SHARED
#include "mathmodel/detail/huge_pages.hpp"
#include "mathmodel/detail/index_tree.hpp"
#include "mathmodel/detail/progress_credit.hpp"
#include "mathmodel/detail/spatial_index.hpp"
#include "mathmodel/detail/threads.hpp"
#include "mathmodel/detail/try_context.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace tunnel::detail {

namespace {

// Objects handled between two looks at the stop flag while building.
constexpr std::size_t build_step = std::size_t{1} << 16;

// Bytes of working values a thread copies out of the table to split a small range down
// to its leaves: few enough to stay in the processor's second cache.
constexpr std::size_t buffer_bytes = std::size_t{256} << 10;

constexpr double infinity = std::numeric_limits<double>::infinity();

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

}  // namespace

}  // namespace tunnel::detail
#endif

#if defined(TUNNEL_INDEX_BUILD_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef TUNNEL_INDEX_BUILD_INL_H_
#undef TUNNEL_INDEX_BUILD_INL_H_
#else
#define TUNNEL_INDEX_BUILD_INL_H_
#endif

#include <hwy/highway.h>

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

}  // namespace tunnel::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif
