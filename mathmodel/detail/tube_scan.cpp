// The tube test over a column-major layout, compiled per instruction set.
//
// One vector of slots at a time: the first few coordinates are compared for every vector,
// the later ones only while some slot of the vector is still inside, so most slots are
// settled by a handful of wide compares.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mathmodel/detail/tube_scan.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "mathmodel/detail/tube_scan.hpp"

#include <algorithm>
#include <bit>

#include "mathmodel/detail/leaf_scan-inl.h"

HWY_BEFORE_NAMESPACE();
namespace tunnel::detail::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Coordinates compared for every pair of vectors before the first test for an empty
// mask: with random data about one slot in five passes a coordinate, so testing after
// each one would mostly mispredict the branch. Fewer coordinates are padded with repeats
// of the first, which change nothing.
constexpr std::size_t eager_columns = 3;

template <class D, class M>
std::size_t finish(D d, M inside, const double* const* columns, std::size_t from,
                   std::size_t cols, std::size_t p, const double* base, const double* limit,
                   std::uint32_t* out) {
    for (std::size_t j = from; j < cols; ++j) {
        const auto diff = hn::Abs(hn::Sub(hn::Set(d, base[j]), hn::Load(d, columns[j] + p)));
        inside = hn::And(inside, hn::Le(diff, hn::Set(d, limit[j])));
        if (hn::AllFalse(d, inside)) return 0;
    }
    std::uint64_t bits = mask_bits(d, inside);
    std::size_t count = 0;
    while (bits != 0) {
        out[count++] = static_cast<std::uint32_t>(p + static_cast<std::size_t>(std::countr_zero(bits)));
        bits &= bits - 1;
    }
    return count;
}

std::size_t scan_tube_impl(const double* const* columns, std::size_t first, std::size_t cols,
                           std::size_t begin, std::size_t end, const double* base,
                           const double* limit, std::uint32_t* out) {
    const hn::ScalableTag<double> d;
    const std::size_t lanes = hn::Lanes(d);
    const std::size_t eager = std::min(cols - first, eager_columns);
    const double* c[eager_columns];
    std::size_t at[eager_columns];
    for (std::size_t e = 0; e < eager_columns; ++e) {
        at[e] = first + (e < eager ? e : 0);
        c[e] = columns[at[e]];
    }
    const auto b0 = hn::Set(d, base[at[0]]), l0 = hn::Set(d, limit[at[0]]);
    const auto b1 = hn::Set(d, base[at[1]]), l1 = hn::Set(d, limit[at[1]]);
    const auto b2 = hn::Set(d, base[at[2]]), l2 = hn::Set(d, limit[at[2]]);
    const auto test = [&](std::size_t p) {
        const auto m0 = hn::Le(hn::Abs(hn::Sub(b0, hn::Load(d, c[0] + p))), l0);
        const auto m1 = hn::Le(hn::Abs(hn::Sub(b1, hn::Load(d, c[1] + p))), l1);
        const auto m2 = hn::Le(hn::Abs(hn::Sub(b2, hn::Load(d, c[2] + p))), l2);
        return hn::And(hn::And(m0, m1), m2);
    };
    const std::size_t rest = first + eager;
    std::size_t count = 0;
    for (std::size_t p = begin; p < end; p += 2 * lanes) {
        const auto m = test(p);
        const auto n = test(p + lanes);
        if (hn::AllFalse(d, hn::Or(m, n))) continue;
        count += finish(d, m, columns, rest, cols, p, base, limit, out + count);
        count += finish(d, n, columns, rest, cols, p + lanes, base, limit, out + count);
    }
    return count;
}

std::size_t compact_slots_impl(const double* marks, const double* const* from, double* const* to,
                               std::size_t arrays, const std::uint32_t* from_ids,
                               std::uint32_t* to_ids, std::size_t length) {
    const hn::ScalableTag<double> d;
    const std::size_t lanes = hn::Lanes(d);
    std::size_t kept = 0;
    for (std::size_t p = 0; p < length; p += lanes) {
        const auto keep = hn::Not(hn::IsNaN(hn::Load(d, marks + p)));
        for (std::size_t a = 0; a < arrays; ++a)
            hn::CompressStore(hn::Load(d, from[a] + p), keep, d, to[a] + kept);
        std::uint64_t bits = mask_bits(d, keep);
        while (bits != 0) {
            to_ids[kept++] = from_ids[p + static_cast<std::size_t>(std::countr_zero(bits))];
            bits &= bits - 1;
        }
    }
    return kept;
}

const char* target_name_impl() { return hwy::TargetName(HWY_TARGET); }

}  // namespace tunnel::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tunnel::detail {

HWY_EXPORT(scan_tube_impl);
HWY_EXPORT(compact_slots_impl);
HWY_EXPORT(target_name_impl);

std::size_t scan_tube(const double* const* columns, std::size_t first, std::size_t cols,
                      std::size_t begin, std::size_t end, const double* base,
                      const double* limit, std::uint32_t* out) {
    return HWY_DYNAMIC_DISPATCH(scan_tube_impl)(columns, first, cols, begin, end, base, limit, out);
}

std::size_t compact_slots(const double* marks, const double* const* from, double* const* to,
                          std::size_t arrays, const std::uint32_t* from_ids,
                          std::uint32_t* to_ids, std::size_t length) {
    return HWY_DYNAMIC_DISPATCH(compact_slots_impl)(marks, from, to, arrays, from_ids, to_ids, length);
}

const char* scan_target_name() { return HWY_DYNAMIC_DISPATCH(target_name_impl)(); }

}  // namespace tunnel::detail
#endif
