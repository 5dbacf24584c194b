// The tube test over a column-major layout, one vector of slots at a time: the first few
// coordinates are compared for every vector, the later ones only while some slot of the
// vector is still inside, so most slots are settled by a handful of wide compares.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mathmodel/tube_scan.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "mathmodel/tube_scan.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

HWY_BEFORE_NAMESPACE();
namespace tunnel::detail::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Coordinates compared for every vector before the first test for an empty mask: with
// random data about one slot in five passes a coordinate, so testing after each one would
// mostly mispredict the branch.
constexpr std::size_t eager_columns = 3;

std::size_t scan_tube_impl(const double* const* columns, std::size_t first, std::size_t cols,
                           std::size_t begin, std::size_t end, const double* base,
                           const double* limit, std::uint32_t* out) {
    const hn::ScalableTag<double> d;
    using mask = decltype(hn::FirstN(d, 0));
    const std::size_t lanes = hn::Lanes(d);
    const std::size_t eager = std::min(cols - first, eager_columns);
    std::size_t count = 0;
    for (std::size_t p = begin; p < end; p += lanes) {
        mask inside = hn::FirstN(d, lanes);
        std::size_t j = first;
        for (; j < first + eager; ++j) {
            const auto diff = hn::Abs(hn::Sub(hn::Set(d, base[j]), hn::Load(d, columns[j] + p)));
            inside = hn::And(inside, hn::Le(diff, hn::Set(d, limit[j])));
        }
        if (hn::AllFalse(d, inside)) continue;
        for (; j < cols; ++j) {
            const auto diff = hn::Abs(hn::Sub(hn::Set(d, base[j]), hn::Load(d, columns[j] + p)));
            inside = hn::And(inside, hn::Le(diff, hn::Set(d, limit[j])));
            if (hn::AllFalse(d, inside)) break;
        }
        if (j < cols) continue;
        std::uint8_t bytes[8] = {};
        hn::StoreMaskBits(d, inside, bytes);
        std::uint64_t bits = 0;
        std::memcpy(&bits, bytes, (lanes + 7) / 8);
        while (bits != 0) {
            out[count++] = static_cast<std::uint32_t>(p + static_cast<std::size_t>(std::countr_zero(bits)));
            bits &= bits - 1;
        }
    }
    return count;
}

const char* target_name_impl() { return hwy::TargetName(HWY_TARGET); }

}  // namespace tunnel::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tunnel::detail {

HWY_EXPORT(scan_tube_impl);
HWY_EXPORT(target_name_impl);

std::size_t scan_tube(const double* const* columns, std::size_t first, std::size_t cols,
                      std::size_t begin, std::size_t end, const double* base,
                      const double* limit, std::uint32_t* out) {
    return HWY_DYNAMIC_DISPATCH(scan_tube_impl)(columns, first, cols, begin, end, base, limit, out);
}

const char* scan_target_name() { return HWY_DYNAMIC_DISPATCH(target_name_impl)(); }

}  // namespace tunnel::detail
#endif
