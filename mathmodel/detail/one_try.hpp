#pragma once
// One try: passes until every object is placed, then the try's quality.
//
// Each pass takes a base among the unplaced objects with one draw, collects the unplaced
// objects in its tube as the next pattern and sums that pattern's centre.
#include "mathmodel/detail/call_setup.hpp"
#include "mathmodel/detail/column_scan.hpp"
#include "mathmodel/detail/quality_sums.hpp"
#include "mathmodel/detail/spatial_index.hpp"
#include "mathmodel/detail/try_context.hpp"
#include "mathmodel/detail/unplaced_rows.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace tunnel::detail {

// What one thread keeps from try to try.
struct try_state {
    column_scan_state scan;
    index_state index;
    unplaced_rows unplaced;
    std::vector<std::uint32_t> members;
    std::vector<std::uint64_t> member_bits;
    std::vector<double> d, limit;
    std::vector<pattern_number> assignment;
    pattern_sums sums;
};

// Runs one try with `random` as its generator; returns its quality, or nothing when
// halted. s.assignment and s.sums hold its division afterwards.
std::optional<double> run_try(const call_setup& p, try_state& s, random_source& random, try_context& context);

}  // namespace tunnel::detail
