#pragma once
// The set-up of one call, shared by all its tries.
//
// The parameters and the working rows, with the column layout or the spatial index built
// over them once.
#include "mathmodel/detail/column_scan.hpp"
#include "mathmodel/detail/spatial_index.hpp"
#include "mathmodel/detail/try_context.hpp"
#include "mathmodel/error.hpp"
#include "mathmodel/types.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tunnel::detail {

[[noreturn]] inline void throw_stopped() { throw error("calculation stopped"); }

enum class tube_kind { fixed, adaptive, combined };

struct call_setup {
    const matrix* file = nullptr;
    std::size_t n = 0, m = 0, wm = 0;  // objects, indicators, working coordinates
    tube_kind tube = tube_kind::fixed;
    double eps = 0, h = 0;
    std::vector<double> differences;   // the working rows for "tan"
    const double* work = nullptr;      // working rows, row after row
    bool use_index = false;            // the passes search the index, else the columns
    column_layout columns;             // every object unplaced
    spatial_index index;
    std::int64_t credit = 0;           // placements the building of the index counted ahead
    // What the tube of each object holds besides itself, over every row, worked out once
    // per call (tube_contents.hpp): where bit i of `listed` is set, those objects are
    // near_rows[near_start[i]] to near_rows[near_start[i + 1] - 1] (none: a lone object).
    // Empty when not worked out. Bit i of `alone` is set where the list is empty: a pass on
    // such a base reads no list.
    std::vector<std::uint64_t> listed, alone;
    std::vector<std::uint32_t> near_start, near_rows;
    bool lone_hidden = false;          // the lone objects are left out of the index's start
};

}  // namespace tunnel::detail
