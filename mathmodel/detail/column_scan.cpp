// The column scan (see column_scan.hpp).
//
// The layout sorted by coordinate 0, the run of a pass's candidates found by binary
// search, and the squeeze of placed slots.
#include "mathmodel/detail/column_scan.hpp"

#include "mathmodel/detail/tube_scan.hpp"

#include <hwy/contrib/sort/vqsort.h>
#include <hwy/targets.h>

#include <algorithm>
#include <bit>
#include <cmath>

namespace tunnel::detail {

namespace {

std::size_t round_up(std::size_t count, std::size_t block) {
    return (count + block - 1) / block * block;
}

}  // namespace

void layout_buffer::allocate(std::size_t arrays, std::size_t slots) {
    capacity = round_up(slots, scan_block);
    values = hwy::AllocateAligned<double>(arrays * capacity);
    ids.resize(capacity);
}

bool build_column_layout(const double* work, std::size_t n, std::size_t wm, column_layout& out,
                         const clustering_control* control) {
    // Coordinate 0 is never NaN: values are finite, differences at worst infinite.
    layout_buffer& l = out.layout;
    l.allocate(wm + 1, n);
    {
        // Sorted by (coordinate 0, row) as 128-bit integers: the high half maps the
        // double's order onto unsigned integers (-0 just below +0), the low half is the row.
        auto order = hwy::AllocateAligned<hwy::uint128_t>(n);
        for (std::size_t i = 0; i < n; ++i) {
            const auto bits = std::bit_cast<std::uint64_t>(work[i * wm]);
            const std::uint64_t sign = std::uint64_t{1} << 63;
            order[i].hi = (bits & sign) != 0 ? ~bits : bits | sign;
            order[i].lo = i;
        }
        // vqsort has no 128-bit keys on the scalar fallback (a processor without SSSE3).
        if ((hwy::SupportedTargets() & ~(HWY_SCALAR | HWY_EMU128)) != 0) {
            hwy::Sorter sorter;
            sorter(order.get(), n, hwy::SortAscending());
        } else {
            std::sort(order.get(), order.get() + n);
        }
        for (std::size_t s = 0; s < n; ++s) l.ids[s] = static_cast<std::uint32_t>(order[s].lo);
    }
    if (stop_requested(control)) return false;

    // Row by row in blocks of slots, so that the reads stay within a few rows and the
    // writes within a few lines of every column.
    for (std::size_t s0 = 0; s0 < n; s0 += scan_block) {
        const std::size_t s1 = std::min(n, s0 + scan_block);
        if (s1 + scan_block <= n)
            for (std::size_t s = s1; s < s1 + scan_block; ++s)
                __builtin_prefetch(work + std::size_t{l.ids[s]} * wm);
        for (std::size_t s = s0; s < s1; ++s) {
            const double* w = work + std::size_t{l.ids[s]} * wm;
            for (std::size_t j = 0; j < wm; ++j) l.array(j)[s] = w[j];
            l.array(wm)[s] = w[0];
        }
    }
    for (std::size_t a = 0; a <= wm; ++a) std::fill(l.array(a) + n, l.array(a) + l.capacity, not_a_number);
    out.mark = wm >= 2 ? 1 : 0;
    return true;
}

void start_column_scan(const column_layout& shared, std::size_t n, std::size_t wm,
                       column_scan_state& s) {
    if (!s.buffer.values) {
        s.buffer.allocate(wm + 1, n);
        s.columns.resize(wm + 1);
        s.from.resize(wm + 1);
        s.to.resize(wm + 1);
        s.hits.resize(shared.layout.capacity);
    }
    for (std::size_t a = 0; a <= wm; ++a) s.columns[a] = shared.layout.array(a);
    s.marks = s.buffer.array(shared.mark);
    std::copy_n(shared.layout.array(shared.mark), shared.layout.capacity, s.marks);
    s.columns[shared.mark] = s.marks;
    s.ids = shared.layout.ids.data();
    s.length = n;
    s.dead = 0;
    s.wasted = 0;
}

namespace {

// Squeezes the slots of placed objects out of the layout, keeping the order.
// False when halted on the way, which leaves the layout unusable.
bool squeeze(const column_layout& shared, std::size_t wm, column_scan_state& s,
             const try_context& context) {
    // Slots between two looks at the stop flag; a multiple of scan_block.
    constexpr std::size_t chunk = std::size_t{1} << 16;
    layout_buffer& to = s.buffer;
    const std::size_t arrays = wm + 1;
    std::size_t kept = 0;
    for (std::size_t at = 0; at < s.length; at += chunk) {
        if (at != 0 && context.halted()) return false;
        for (std::size_t a = 0; a < arrays; ++a) {
            s.from[a] = s.columns[a] + at;
            s.to[a] = to.array(a) + kept;
        }
        kept += compact_slots(s.marks + at, s.from.data(), s.to.data(), arrays, s.ids + at,
                              to.ids.data() + kept, std::min(chunk, s.length - at));
    }
    for (std::size_t a = 0; a < arrays; ++a) {
        std::fill(to.array(a) + kept, to.array(a) + round_up(kept, scan_block), not_a_number);
        s.columns[a] = to.array(a);
    }
    s.ids = to.ids.data();
    s.marks = to.array(shared.mark);
    s.length = kept;
    s.dead = 0;
    s.wasted = 0;
    return true;
}

// The slot of unplaced object `row`, whose coordinate 0 is `key`.
std::size_t slot_of(const column_scan_state& s, std::size_t wm, std::uint32_t row, double key) {
    const double* keys = s.columns[wm];
    std::size_t slot = static_cast<std::size_t>(std::lower_bound(keys, keys + s.length, key) - keys);
    while (s.ids[slot] != row) ++slot;
    return slot;
}

}  // namespace

bool column_scan_members(const column_layout& shared, std::size_t wm, column_scan_state& s,
                         const double* b, const double* limit, std::uint32_t base,
                         std::vector<std::uint32_t>& members, const try_context& context) {
    // Slots scanned between two looks at the stop flag.
    constexpr std::size_t scan_chunk = std::size_t{1} << 14;
    // The run of coordinate-0 values that can pass: below b0 those passing follow
    // those failing, above b0 those failing follow those passing, as |b0 - k| is
    // monotone on either side of b0.
    const double b0 = b[0], l0 = limit[0];
    const double* keys = s.columns[wm];
    const double* keys_end = keys + s.length;
    const auto lo = static_cast<std::size_t>(
        std::partition_point(keys, keys_end,
                             [&](double k) { return k < b0 && !(std::abs(b0 - k) <= l0); }) -
        keys);
    const auto hi = static_cast<std::size_t>(
        std::partition_point(keys + lo, keys_end,
                             [&](double k) { return k <= b0 || std::abs(b0 - k) <= l0; }) -
        keys);
    // Within [lo, hi) coordinate 0 passes for sure when b0 is finite and its limit
    // a number; the blocks at the two ends are tested on every coordinate.
    const std::size_t begin = lo / scan_block * scan_block;
    const std::size_t end = round_up(hi, scan_block);
    std::size_t inner_begin = round_up(lo, scan_block);
    std::size_t inner_end = hi / scan_block * scan_block;
    const bool skip_first = shared.mark == 1 && std::isfinite(b0) && l0 >= 0;
    if (!skip_first || inner_begin >= inner_end) inner_begin = inner_end = end;
    std::size_t found = 0;
    const auto scan = [&](std::size_t from, std::size_t to, std::size_t first_column) {
        for (std::size_t at = from; at < to; at += scan_chunk) {
            if (at != from && context.halted()) return false;
            found += scan_tube(s.columns.data(), first_column, wm, at, std::min(to, at + scan_chunk), b,
                               limit, s.hits.data() + found);
        }
        return true;
    };
    if (!scan(begin, inner_begin, 0) || !scan(inner_begin, inner_end, 1) || !scan(inner_end, end, 0))
        return false;
    const std::size_t before = members.size();
    bool base_found = false;
    for (std::size_t k = 0; k < found; ++k) {
        const std::uint32_t slot = s.hits[k];
        const std::uint32_t i = s.ids[slot];
        members.push_back(i);
        s.marks[slot] = not_a_number;
        base_found |= i == base;
    }
    // The base always joins: within the domain it lies in its own tube anyway,
    // and forcing it guarantees progress even if a difference overflows.
    if (!base_found) {
        members.push_back(base);
        s.marks[slot_of(s, wm, base, b0)] = not_a_number;
    }
    s.wasted += static_cast<double>(end - begin) * static_cast<double>(s.dead) / static_cast<double>(s.length);
    s.dead += members.size() - before;
    return true;
}

bool column_scan_after_pass(const column_layout& shared, std::size_t wm, column_scan_state& s,
                            std::size_t live, const try_context& context) {
    // Squeeze once scanning the placed objects' slots has cost about as much as a
    // squeeze, or once they outnumber the unplaced ones.
    if (live > 0 && s.dead >= 64 &&
        (s.wasted * 2 >= static_cast<double>(s.length * (wm + 2)) || s.dead > live))
        return squeeze(shared, wm, s, context);
    return true;
}

}  // namespace tunnel::detail
