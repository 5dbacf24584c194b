#pragma once
// Object labels and the text forms shown to the user.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tunnel {

// One object label: an integer, a real or a text.
using label = std::variant<std::int64_t, double, std::string>;

// All labels of one list are of one kind, typed from the whole label column; the kinds
// are in the order of the alternatives of `label`.
enum class label_kind { integer, real, text };

// The labels of a table, held as compactly as their kind allows (a file of millions of
// short rows holds as many labels): integers or reals side by side, or the texts one after
// another in one buffer with where each ends. Only the storage of `kind` is used.
struct label_list {
    label_kind kind = label_kind::integer;
    std::vector<std::int64_t> integers;
    std::vector<double> reals;
    std::string texts;
    std::vector<std::uint32_t> text_ends;  // label i is texts[text_ends[i - 1], text_ends[i])

    label_list() = default;
    // A list of the given labels, all of one kind; throws tunnel::error on mixed kinds.
    label_list(std::initializer_list<label> labels);

    std::size_t size() const;
    bool empty() const { return size() == 0; }
    bool operator==(const label_list&) const = default;
};

// Adds a label of the list's kind; a text label after texts of 4 GiB in all throws
// tunnel::error.
void push_label(label_list& list, const label& value);
void push_text_label(label_list& list, std::string_view text);

// Label i of a list of text labels.
std::string_view text_label(const label_list& list, std::size_t i);
// Label i, whatever the kind.
label label_at(const label_list& list, std::size_t i);

// Numbers equal by value whatever their kind (1 == 1.0); a text never equals a number.
bool labels_equal(const label& a, const label& b);
bool label_lists_equal(const label_list& a, const label_list& b);

// Shortest round-trip text; ".0" on whole numbers; exponent form below 1e-4 and from
// 1e16 with a sign and at least two digits: 2.0, 0.1, 1e-05, 1e+16.
std::string real_text(double value);

// Integer label in decimal, real label in real_text, text label unchanged.
std::string label_text(const label& value);
std::string label_text(const label_list& list, std::size_t i);
// label_text(list, i) appended to `out`, without a string of its own for an integer or a
// text label.
void append_label_text(std::string& out, const label_list& list, std::size_t i);

}  // namespace tunnel
