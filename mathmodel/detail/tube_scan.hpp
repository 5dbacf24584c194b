#pragma once
// The vector kernel of a pass: which slots of a column-major layout lie in a tube.
//
// Compiled for several instruction sets; the best one the processor has is chosen at the
// first call.
#include <cstddef>
#include <cstdint>
#include <limits>

namespace tunnel::detail {

// A value no tube holds: every test of it fails, whatever the base and the limit.
inline constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// Slots are scanned in blocks of this many; every column holds a whole number of blocks
// and starts on a 64-byte boundary.
inline constexpr std::size_t scan_block = 16;

// Appends to `out` every slot p in [begin, end), in ascending order, for which
// |base[j] - columns[j][p]| <= limit[j] holds for every j from `first` to cols - 1
// (a NaN on either side counts as outside); returns how many it appended. begin and end
// are multiples of scan_block; `out` has room for end - begin slots.
std::size_t scan_tube(const double* const* columns, std::size_t first, std::size_t cols,
                      std::size_t begin, std::size_t end, const double* base,
                      const double* limit, std::uint32_t* out);

// Copies, in order, the slots in [0, length) whose mark is not NaN: their values from
// from[a] to to[a] for every a < arrays, their ids from from_ids to to_ids; returns how
// many. Marks past `length` up to the next multiple of scan_block are NaN; the marks and
// every from[a] start on 64-byte boundaries; every to[a] has room for that multiple. to[a]
// may be from[a] or below it (and to_ids from_ids): the slots then move down in place.
std::size_t compact_slots(const double* marks, const double* const* from, double* const* to,
                          std::size_t arrays, const std::uint32_t* from_ids,
                          std::uint32_t* to_ids, std::size_t length);

// The instruction set that scan_tube runs on here, e.g. "AVX3" or "AVX2".
const char* scan_target_name();

}  // namespace tunnel::detail
