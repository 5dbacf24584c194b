// One try (see one_try.hpp).
//
// The members of a pass come from the spatial index or the column scan, whichever the
// call chose; they are put in ascending row order, so that centres and scatters are summed
// in the same order as the row-by-row form sums them.
#include "mathmodel/detail/one_try.hpp"

#include "mathmodel/detail/huge_pages.hpp"
#include "mathmodel/detail/tube.hpp"

#include <algorithm>
#include <bit>
#include <random>

namespace tunnel::detail {

namespace {

// Puts the members in ascending order: a sort for a few, a bitmap over the rows for many.
void order_members(try_state& s) {
    auto& members = s.members;
    if (members.size() < 64) {
        std::sort(members.begin(), members.end());
        return;
    }
    const auto [low, high] = std::minmax_element(members.begin(), members.end());
    const std::size_t first_word = *low / 64, last_word = *high / 64;
    if (members.size() * 16 < last_word - first_word) {
        std::sort(members.begin(), members.end());
        return;
    }
    for (const std::uint32_t i : members) s.member_bits[i / 64] |= std::uint64_t{1} << (i % 64);
    members.clear();
    for (std::size_t w = first_word; w <= last_word; ++w) {
        std::uint64_t bits = s.member_bits[w];
        s.member_bits[w] = 0;
        while (bits != 0) {
            members.push_back(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits))));
            bits &= bits - 1;
        }
    }
}

}  // namespace

std::optional<double> run_try(const call_setup& p, try_state& s, random_source& random, try_context& context) {
    const std::size_t n = p.n, m = p.m, wm = p.wm;
    const double* input = p.file->data();
    s.assignment.assign(n, 0);
    pattern_rows& patterns = s.sums.patterns;
    patterns.clear();
    // Room for the most a try can hold, one pattern per object, taken at once: growing
    // step by step would copy the centres and touch fresh pages over and over, and a page
    // touched for the first time costs more than a pass of the index. Pages never written
    // are never brought in.
    patterns.rows.reserve(n);
    patterns.starts.reserve(n + 1);
    if (patterns.centres.capacity() < n * m) {
        patterns.centres.reserve(n * m);
        advise_huge_pages(patterns.centres.data(), patterns.centres.capacity() * sizeof(double));
    }
    s.unplaced.fill(n);
    if (wm > 0) {
        s.member_bits.resize(n / 64 + 1);
        s.d.resize(wm);
        s.limit.resize(wm);
        if (p.use_index)
            start_index_search(p.index, s.index);
        else
            start_column_scan(p.columns, n, wm, s.scan);
    }
    const auto halt = [&] { return context.halted(); };

    // The centre of a pattern is summed during the next pass, once that pass's base is
    // known and its row asked for, so that the two fetches from memory overlap. A pattern
    // of one object needs none: the quality reads its row. A large pattern waits for the
    // end of the try (sums_of_large).
    std::size_t large_rows = 0;
    const auto gathered_centre = [&](std::size_t pattern) {
        const std::size_t first = patterns.starts[pattern];
        return column_means(input, m, patterns.starts[pattern + 1] - first,
                            [&](std::size_t k) { return std::size_t{patterns.rows[first + k]}; },
                            patterns.centres.data() + pattern * m, halt);
    };
    const auto centre_of = [&](std::size_t pattern) {
        const std::size_t size = patterns.starts[pattern + 1] - patterns.starts[pattern];
        if (size == 1) return true;
        if (size >= swept_pattern_rows) {
            patterns.mark_swept(pattern);
            large_rows += size;
            return true;
        }
        return gathered_centre(pattern);
    };
    // The large patterns' centres and scatters: in walks over every row where they hold an
    // eighth of the rows or more, else gathered one by one like the others'.
    const auto sums_of_large = [&] {
        if (large_rows == 0) return true;
        if (large_rows * 8 >= n) {
            return swept_sums(input, m, n, [&](std::size_t i) { return s.assignment[i]; }, patterns, s.sums.scatters,
                              halt);
        }
        bool summed = true;
        patterns.each_swept([&](std::size_t p) { summed = summed && gathered_centre(p); });
        patterns.swept.clear();
        return summed;
    };

    std::size_t live = n;
    pattern_number pattern_num = 0;
    while (live > 0) {
        if (context.halted()) return std::nullopt;
        std::uniform_int_distribution<std::size_t> pick(0, live - 1);
        const auto base = static_cast<std::uint32_t>(s.unplaced.select(pick(random)));
        const bool alone = !p.alone.empty() && (p.alone[base / 64] >> (base % 64) & 1) != 0;
        if (!p.listed.empty() && !alone) __builtin_prefetch(&p.near_start[base]);
        if (pattern_num > 0 && !centre_of(static_cast<std::size_t>(pattern_num) - 1)) return std::nullopt;

        s.members.clear();
        if (alone) {
            // Its tube holds no other object: a pattern of its own. A lone object of the
            // fixed tube is in no try's index.
            s.members.push_back(base);
            if (!p.lone_hidden) take_from_index(p.index, s.index, base);
        } else if (!p.listed.empty() && (p.listed[base / 64] >> (base % 64) & 1) != 0) {
            // What its tube holds is listed: the base and the unplaced ones among them.
            s.members.push_back(base);
            for (std::size_t k = p.near_start[base]; k < p.near_start[base + 1]; ++k)
                if (s.unplaced.contains(p.near_rows[k])) s.members.push_back(p.near_rows[k]);
            for (const std::uint32_t i : s.members) take_from_index(p.index, s.index, i);
            order_members(s);
        } else if (wm == 0) {
            // No working coordinates: every tube holds every object, and this is the
            // first pass.
            for (std::size_t i = 0; i < n; ++i) s.members.push_back(static_cast<std::uint32_t>(i));
        } else {
            const double* b = p.work + std::size_t{base} * wm;
            half_widths(p.tube, b, wm, p.eps, p.h, s.d.data());
            limits_from_half_widths(s.d.data(), wm, s.limit.data());
            const bool searched =
                p.use_index ? index_members(p.index, s.index, b, s.limit.data(), base, s.members, context)
                            : column_scan_members(p.columns, wm, s.scan, b, s.limit.data(), base, s.members, context);
            if (!searched) return std::nullopt;
            order_members(s);
        }
        s.unplaced.erase(s.members);
        for (const std::uint32_t i : s.members) s.assignment[i] = pattern_num;
        live -= s.members.size();

        patterns.centres.resize(patterns.centres.size() + m);
        patterns.rows.insert(patterns.rows.end(), s.members.begin(), s.members.end());
        patterns.starts.push_back(patterns.rows.size());
        ++pattern_num;
        context.placed(s.members.size());
        if (wm > 0 && !p.use_index && !column_scan_after_pass(p.columns, wm, s.scan, live, context))
            return std::nullopt;
    }
    if (pattern_num > 0 && !centre_of(static_cast<std::size_t>(pattern_num) - 1)) return std::nullopt;
    if (!sums_of_large()) return std::nullopt;
    const auto quality = rate(input, m, s.sums, halt);
    if (!quality) return std::nullopt;
    return quality->quality;
}

}  // namespace tunnel::detail
