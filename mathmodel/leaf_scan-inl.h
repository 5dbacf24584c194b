// The tube test over one leaf block of the spatial index, for inclusion in code compiled
// once per instruction set (after hwy/foreach_target.h), so that the walks of the index
// have it inline, compiled for the same set as themselves.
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

HWY_BEFORE_NAMESPACE();
namespace tunnel::detail::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// The slots of one leaf block that lie in the tube: the block holds `cols` rows of `width`
// values (a multiple of 8, at most 64), the values of coordinate j of its slots at
// block + j * width; bit p of the result is set when |base[j] - block[j * width + p]| <=
// limit[j] for every j (a NaN on either side counts as outside). The block starts on a
// 64-byte boundary.
//
// A leaf is tested one coordinate at a time over all its vectors, with one branch per
// coordinate for the whole leaf: the first coordinate or two settle most leaves, and a
// branch per vector would mostly mispredict.
constexpr std::size_t leaf_vectors_at_once = 16;

HWY_INLINE std::uint64_t scan_leaf_block(const double* block, std::size_t cols, std::size_t width, const double* base,
                                         const double* limit) {
    const hn::ScalableTag<double> d;
    const std::size_t lanes = hn::Lanes(d);
    std::uint64_t result = 0;
    const std::size_t vectors = width / lanes;
    if (vectors <= leaf_vectors_at_once) {
        using mask = hn::Mask<decltype(d)>;
        mask inside[leaf_vectors_at_once];
        auto any = hn::FirstN(d, 0);
        {
            const auto b = hn::Set(d, base[0]), l = hn::Set(d, limit[0]);
            for (std::size_t v = 0; v < vectors; ++v) {
                inside[v] = hn::Le(hn::Abs(hn::Sub(b, hn::Load(d, block + v * lanes))), l);
                any = hn::Or(any, inside[v]);
            }
        }
        for (std::size_t j = 1; j < cols && !hn::AllFalse(d, any); ++j) {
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
            std::uint8_t bytes[8] = {};
            hn::StoreMaskBits(d, inside[v], bytes);
            std::uint64_t bits = 0;
            std::memcpy(&bits, bytes, (lanes + 7) / 8);
            result |= bits << (v * lanes);
        }
        return result;
    }
    for (std::size_t p = 0; p < width; p += lanes) {
        auto inside = hn::Le(hn::Abs(hn::Sub(hn::Set(d, base[0]), hn::Load(d, block + p))), hn::Set(d, limit[0]));
        for (std::size_t j = 1; j < cols && !hn::AllFalse(d, inside); ++j) {
            const auto diff = hn::Abs(hn::Sub(hn::Set(d, base[j]), hn::Load(d, block + j * width + p)));
            inside = hn::And(inside, hn::Le(diff, hn::Set(d, limit[j])));
        }
        std::uint8_t bytes[8] = {};
        hn::StoreMaskBits(d, inside, bytes);
        std::uint64_t bits = 0;
        std::memcpy(&bits, bytes, (lanes + 7) / 8);
        result |= bits << p;
    }
    return result;
}

}  // namespace tunnel::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif
