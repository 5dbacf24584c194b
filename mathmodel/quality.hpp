#pragma once
// The quality of a division: quality_of_division and the two functionals it is made of.
//
// The spread of the pattern centres (functional1) minus the mean scatter inside the
// patterns (functional2), rated in the same steps as a try rates its own.
#include "mathmodel/types.hpp"

#include <span>
#include <vector>

namespace tunnel {

// The quality of a division as a try rates it: the spread of the pattern centres minus the
// mean scatter inside the patterns, both on the rows of `file`, summed in the same steps
// (patterns by their lowest object), so a division from cluster() rates bit for bit as
// cluster() reported. Objects with a negative number are left out; every number held by
// at least one object is a pattern, whatever its value. When no object has a number of
// 0 or more, there is no pattern: every field is 0 but left_out, which is the row count.
// Throws tunnel::error when `numbers` does not hold one number per row, or when a row
// that is not left out holds a value that is not finite (naming its row and column).
division_quality quality_of_division(const matrix& file, std::span<const pattern_number> numbers);

// Spread of the centres: sum over pairs i<j of squared distances, divided by 2*K^2.
double functional1(const std::vector<std::vector<double>>& patterns);

// Scatter of the rows around their mean: sum of squared deviations divided by the row count.
double functional2(const matrix& vectors);

}  // namespace tunnel
