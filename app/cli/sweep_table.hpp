#pragma once
// The table of a run over eps: one line per step, the columns listed in one place.
#include <string>
#include <vector>

#include "mathmodel/sweep.hpp"

namespace tunnel::cli {

// A header line, then one line per point; reals in their shortest round-trip form.
std::string sweep_table(const std::vector<sweep_point>& points);

}  // namespace tunnel::cli
