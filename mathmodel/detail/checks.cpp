// The checks of the input shared by the public operations (see checks.hpp).
#include "mathmodel/detail/checks.hpp"

#include "mathmodel/error.hpp"

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

namespace tunnel::detail {

// Rejects malformed matrices by throwing `error`, with the caller's name `who` in front of the
// message. The finiteness check takes one row at a time and formats the offending value through
// `number_text`.
std::string number_text(double value) {
    char buffer[32];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc{} ? std::string(buffer, end) : std::string("?");
}

// A matrix with `borrowed` set skips the size comparison. Otherwise 3 rows of 4 columns holding 11
// values throw, reporting that 12 are needed.
void check_shape(const matrix& m, const char* who) {
    if (m.borrowed == nullptr && m.values.size() != m.rows * m.cols)
        throw error(std::string(who) + ": matrix holds " + std::to_string(m.values.size()) +
                    " values, but " + std::to_string(m.rows) + " rows of " +
                    std::to_string(m.cols) + " columns need " + std::to_string(m.rows * m.cols));
}

// `row` counts from 0 and must be below `file.rows`, as it is not tested here. The first
// non-finite value throws.
void check_finite_row(const matrix& file, std::size_t row, const char* who) {
    const double* x = file.data() + row * file.cols;
    for (std::size_t c = 0; c < file.cols; ++c)
        if (!std::isfinite(x[c]))
            throw error(std::string(who) + ": value " + number_text(x[c]) + " in object row " +
                        std::to_string(row + 1) + ", indicator column " + std::to_string(c + 1) +
                        " (counted from 1) is not finite; every value must be a finite number");
}

}  // namespace tunnel::detail
