#pragma once
// Checks of the input shared by the public operations.
//
// A matrix whose values fill its rows, and rows of finite values, with messages that name
// the row and column.
#include "mathmodel/types.hpp"

#include <cstddef>
#include <string>

namespace tunnel::detail {

// The shortest text that reads back as `value`.
std::string number_text(double value);

void check_shape(const matrix& m, const char* who);

void check_finite_row(const matrix& file, std::size_t row, const char* who);

}  // namespace tunnel::detail
