// The tube test over one leaf block of the spatial index, compiled per instruction set.
//
// On its values and on their codes, for inclusion in code compiled once per instruction
// set (after hwy/foreach_target.h), so that the walks of the index have it inline,
// compiled for the same set as themselves; with it the lanes of a mask as bits, which the
// column scan takes from here too.
#if defined(TUNNEL_LEAF_SCAN_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef TUNNEL_LEAF_SCAN_INL_H_
#undef TUNNEL_LEAF_SCAN_INL_H_
#else
#define TUNNEL_LEAF_SCAN_INL_H_
#endif

#include <hwy/highway.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

HWY_BEFORE_NAMESPACE();
namespace tunnel::detail::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// The lanes of `mask` set, as the low bits of a word (lane k as bit k).
template <class D>
HWY_INLINE std::uint64_t mask_bits(D d, hn::Mask<D> mask) {
    std::uint8_t bytes[8] = {};
    hn::StoreMaskBits(d, mask, bytes);
    std::uint64_t bits = 0;
    std::memcpy(&bits, bytes, (hn::Lanes(d) + 7) / 8);
    return bits;
}

// The slots of one leaf block that lie in the tube: the block holds `cols` rows of `width`
// values (a multiple of 8, at most 64), the values of coordinate j of its slots at
// block + j * width; bit p of the result is set when |base[j] - block[j * width + p]| <=
// limit[j] for every j (a NaN on either side counts as outside). The block starts on a
// 64-byte boundary.
//
// A leaf is tested one coordinate at a time over all its vectors, with one branch per
// coordinate for the whole leaf: the first coordinate or two settle most leaves, and a
// branch per vector would mostly mispredict. Coordinate `lead` is tested first, then the
// others in order; the order changes how soon a leaf is settled, never the result.
constexpr std::size_t leaf_vectors_at_once = 16;

HWY_INLINE std::uint64_t scan_leaf_block(const double* block, std::size_t cols, std::size_t width, const double* base,
                                         const double* limit, std::size_t lead = 0) {
    const hn::ScalableTag<double> d;
    const std::size_t lanes = hn::Lanes(d);
    std::uint64_t result = 0;
    const std::size_t vectors = width / lanes;
    if (vectors <= leaf_vectors_at_once) {
        using mask = hn::Mask<decltype(d)>;
        mask inside[leaf_vectors_at_once];
        auto any = hn::FirstN(d, 0);
        {
            const auto b = hn::Set(d, base[lead]), l = hn::Set(d, limit[lead]);
            const double* column = block + lead * width;
            for (std::size_t v = 0; v < vectors; ++v) {
                inside[v] = hn::Le(hn::Abs(hn::Sub(b, hn::Load(d, column + v * lanes))), l);
                any = hn::Or(any, inside[v]);
            }
        }
        for (std::size_t step = 1; step < cols && !hn::AllFalse(d, any); ++step) {
            const std::size_t j = step <= lead ? step - 1 : step;
            const auto b = hn::Set(d, base[j]), l = hn::Set(d, limit[j]);
            const double* column = block + j * width;
            any = hn::FirstN(d, 0);
            for (std::size_t v = 0; v < vectors; ++v) {
                inside[v] = hn::And(inside[v], hn::Le(hn::Abs(hn::Sub(b, hn::Load(d, column + v * lanes))), l));
                any = hn::Or(any, inside[v]);
            }
        }
        if (hn::AllFalse(d, any)) return 0;
        for (std::size_t v = 0; v < vectors; ++v) {
            result |= mask_bits(d, inside[v]) << (v * lanes);
        }
        return result;
    }
    for (std::size_t p = 0; p < width; p += lanes) {
        auto inside =
            hn::Le(hn::Abs(hn::Sub(hn::Set(d, base[lead]), hn::Load(d, block + lead * width + p))), hn::Set(d, limit[lead]));
        for (std::size_t step = 1; step < cols && !hn::AllFalse(d, inside); ++step) {
            const std::size_t j = step <= lead ? step - 1 : step;
            const auto diff = hn::Abs(hn::Sub(hn::Set(d, base[j]), hn::Load(d, block + j * width + p)));
            inside = hn::And(inside, hn::Le(diff, hn::Set(d, limit[j])));
        }
        result |= mask_bits(d, inside) << p;
    }
    return result;
}

// value_code of every lane of x into codes: the same steps, so the same codes, as
// value_code gives one value (no step rounds but the subtraction and the product).
template <class D>
HWY_INLINE void store_codes(D d, hn::Vec<D> x, double low, double scale, std::uint16_t* codes) {
    const hn::Rebind<std::int32_t, D> di;
    const hn::Rebind<std::uint16_t, D> du;
    const auto t = hn::Mul(hn::Sub(x, hn::Set(d, low)), hn::Set(d, scale));
    // NaN and every t <= 0 to 0; the rest to at most 65535, whole by truncation.
    const auto clamped = hn::Trunc(hn::Min(hn::IfThenElseZero(hn::Gt(t, hn::Zero(d)), t), hn::Set(d, 65535.0)));
    hn::Store(hn::DemoteTo(du, hn::DemoteTo(di, clamped)), du, codes);
}

// The codes of every value x that passes |b - x| <= l, lane by lane, into [from, to]: such
// an x lies within l (1 + 2^-52) of b (the computed difference rounds to at most l), so
// from b - l to b + l widened by far more than the rounding of either sum, and codes keep
// the order of the values. Where no value can pass (b or l NaN, b infinite) the range is
// empty: from 65535 to 0.
template <class D>
HWY_INLINE void tube_codes(D d, hn::Vec<D> b, hn::Vec<D> l, double low, double scale, std::uint16_t* from,
                           std::uint16_t* to) {
    const auto slack = hn::Add(hn::Mul(hn::Add(hn::Abs(b), l), hn::Set(d, 0x1p-40)), hn::Set(d, 0x1p-1000));
    const auto lower = hn::Sub(hn::Sub(b, l), slack), upper = hn::Add(hn::Add(b, l), slack);
    const auto some = hn::Le(lower, upper);
    const auto inf = hn::Set(d, std::numeric_limits<double>::infinity());
    store_codes(d, hn::IfThenElse(some, lower, inf), low, scale, from);
    store_codes(d, hn::IfThenElse(some, upper, hn::Neg(inf)), low, scale, to);
}

// The slots of one leaf's codes (`cols` rows of `width` codes, coordinate j's at codes +
// j * width, starting on a 64-byte boundary) whose code on every coordinate j lies from
// low[j * width] to high[j * width]; coordinate `lead` first, as above.
template <std::size_t width>
HWY_INLINE std::uint64_t scan_leaf_codes(const std::uint16_t* codes, std::size_t cols, const std::uint16_t* low,
                                         const std::uint16_t* high, std::size_t lead) {
    static_assert(width % 8 == 0 && width <= 64);
    const hn::CappedTag<std::uint16_t, width> d;
    const std::size_t lanes = hn::Lanes(d);
    std::uint64_t inside = width == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
    for (std::size_t step = 0; step < cols && inside != 0; ++step) {
        const std::size_t j = step == 0 ? lead : step <= lead ? step - 1 : step;
        const auto from = hn::Set(d, low[j * width]), to = hn::Set(d, high[j * width]);
        const std::uint16_t* column = codes + j * width;
        std::uint64_t bits = 0;
        for (std::size_t p = 0; p < width; p += lanes) {
            // from <= x <= to, as max(x, from) == x and min(x, to) == x.
            const auto x = hn::Load(d, column + p);
            const auto within = hn::And(hn::Eq(hn::Max(x, from), x), hn::Eq(hn::Min(x, to), x));
            bits |= mask_bits(d, within) << p;
        }
        inside &= bits;
    }
    return inside;
}

}  // namespace tunnel::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif
