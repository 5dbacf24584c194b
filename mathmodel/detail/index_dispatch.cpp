// The spatial index's entry points, each running the code of the best instruction set.
//
// The set is the best the processor has, chosen at the first call like the tube scan's;
// beside the entry points lie the index's functions that no instruction set changes.
// Its build (index_build-inl.h), the search of a pass (index_search-inl.h) and the probes
// (index_probe-inl.h) are compiled here once for every instruction set that the tube scan
// is compiled for, as one unit, so that the compiler weighs what to inline over them all
// at once, as it did before they lay in files of their own.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mathmodel/detail/index_dispatch.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "mathmodel/detail/spatial_index.hpp"

#include "mathmodel/detail/index_build-inl.h"
#include "mathmodel/detail/index_probe-inl.h"
#include "mathmodel/detail/index_search-inl.h"

#if HWY_ONCE
namespace tunnel::detail {

HWY_EXPORT(build_impl);
HWY_EXPORT(code_leaves_impl);
HWY_EXPORT(index_members_impl);
HWY_EXPORT(probe_index_impl);
HWY_EXPORT(probe_leaf_impl);

bool build_spatial_index(const double* work, std::size_t n, std::size_t wm, spatial_index& ix,
                         clustering_control* control, std::int64_t credit, unsigned threads) {
    return HWY_DYNAMIC_DISPATCH(build_impl)(work, n, wm, ix, control, credit, threads);
}

bool code_leaves(spatial_index& ix, clustering_control* control, unsigned threads) {
    return HWY_DYNAMIC_DISPATCH(code_leaves_impl)(ix, control, threads);
}

bool index_members(const spatial_index& ix, index_state& s, const double* b, const double* limit,
                   std::uint32_t base, std::vector<std::uint32_t>& members, const try_context& context) {
    return HWY_DYNAMIC_DISPATCH(index_members_impl)(ix, s, b, limit, base, members, context);
}

std::size_t probe_index(const spatial_index& ix, probe_state& s, const double* b, const double* limit,
                        const probe_scope& scope, std::uint32_t* out, std::size_t cap) {
    return HWY_DYNAMIC_DISPATCH(probe_index_impl)(ix, s, b, limit, scope, out, cap);
}

void probe_leaf(const spatial_index& ix, leaf_probe_state& s, std::size_t leaf, leaf_probe& probe) {
    HWY_DYNAMIC_DISPATCH(probe_leaf_impl)(ix, s, leaf, probe);
}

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
