#pragma once
// Object labels and the text forms shown to the user.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tunnel {

// One object label. All labels of one list are of the same alternative (the label kind):
// integer labels, real labels or text labels, typed from the whole label column.
using label = std::variant<std::int64_t, double, std::string>;
using label_list = std::vector<label>;

// Numbers equal by value whatever their kind (1 == 1.0); a text never equals a number.
bool labels_equal(const label& a, const label& b);
bool label_lists_equal(const label_list& a, const label_list& b);

// Shortest round-trip text; ".0" on whole numbers; exponent form below 1e-4 and from
// 1e16 with a sign and at least two digits: 2.0, 0.1, 1e-05, 1e+16.
std::string real_text(double value);

// Integer label in decimal, real label in real_text, text label unchanged.
std::string label_text(const label& value);

}  // namespace tunnel
