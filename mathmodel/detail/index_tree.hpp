#pragma once
// The arithmetic of the spatial index's tree, shared by its build, search and probes.
//
// The slots of a leaf, the numbering of the nodes in pre-order over ranges of leaves, and
// how a cell lies towards a tube on one coordinate.
#include "mathmodel/detail/spatial_index.hpp"

#include <cstddef>
#include <cstdint>

namespace tunnel::detail {

inline constexpr std::size_t leaf_size = spatial_index::leaf_size;
static_assert(leaf_size <= 64 && leaf_size % 8 == 0, "a leaf's slots must fit the 64-bit masks and whole vectors");

// Children of node `node` over leaves [b0, b1) split at `mid`: a subtree of k leaves
// holds 2k - 1 nodes, so the right child follows the left one's subtree.
inline std::size_t left_of(std::size_t node) { return node + 1; }
inline std::size_t right_of(std::size_t node, std::size_t b0, std::size_t mid) { return node + 2 * (mid - b0); }
inline std::size_t middle(std::size_t b0, std::size_t b1) { return b0 + (b1 - b0) / 2; }

// How a cell lies towards the tube on one coordinate.
enum side : std::uint8_t { outside, partly, inside };

}  // namespace tunnel::detail
