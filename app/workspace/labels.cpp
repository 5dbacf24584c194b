// Label lists held by kind, compared label by label, and written as the page shows them.
#include "app/workspace/labels.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <system_error>

#include "mathmodel/error.hpp"

namespace tunnel {

namespace {

// An integer and a real are equal only when the real is exactly that whole number.
bool integer_equals_real(std::int64_t i, double d) {
    // [-2^63, 2^63) is the range a double can hold as an int64 without overflow.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;  // also NaN
    // The cast below would drop a fraction and make 2.5 equal to 2.
    if (std::trunc(d) != d) return false;
    // Compared as integers because turning i into a double could round it: 9007199254740993 would
    // become 9007199254740992.0 and match the wrong label.
    return static_cast<std::int64_t>(d) == i;
}

}  // namespace

// The first label sets the kind before anything is added, and push_label then refuses a label of
// another kind. An empty list stays of integer kind.
label_list::label_list(std::initializer_list<label> labels) {
    if (labels.size() > 0) kind = static_cast<label_kind>(labels.begin()->index());
    for (const label& value : labels) push_label(*this, value);
}

std::size_t label_list::size() const {
    switch (kind) {
        case label_kind::integer:
            return integers.size();
        case label_kind::real:
            return reals.size();
        case label_kind::text:
            break;
    }
    // Counts the ends, not the characters, as an empty label adds an end but no text.
    return text_ends.size();
}

void push_label(label_list& list, const label& value) {
    // The cast relies on label_kind having the order of the variant's alternatives. The check
    // comes first, so a refused label leaves the list unchanged.
    if (static_cast<label_kind>(value.index()) != list.kind) throw error("labels: a list holds labels of one kind");
    if (const auto* integer = std::get_if<std::int64_t>(&value)) {
        list.integers.push_back(*integer);
    } else if (const auto* real = std::get_if<double>(&value)) {
        list.reals.push_back(*real);
    } else {
        push_text_label(list, std::get<std::string>(value));
    }
}

void push_text_label(label_list& list, std::string_view text) {
    // Subtracting from the limit avoids the overflow that adding the two sizes could cause. It
    // keeps every end within 32 bits.
    if (text.size() > std::numeric_limits<std::uint32_t>::max() - list.texts.size()) {
        throw error("labels: the text labels of one table may hold at most 4 GiB in all");
    }
    list.texts.append(text);
    // The end is taken after the append. Labels "ab", "" and "c" give texts "abc" and ends 2, 2,
    // 3.
    list.text_ends.push_back(static_cast<std::uint32_t>(list.texts.size()));
}

// Label i starts where the one before it ends, so with ends 2, 2, 3 label 1 is the empty range
// from 2 to 2. The view points into the list's buffer and may dangle once another text is added.
// `i` must be below size().
std::string_view text_label(const label_list& list, std::size_t i) {
    const std::size_t begin = i == 0 ? 0 : list.text_ends[i - 1];
    return std::string_view(list.texts).substr(begin, list.text_ends[i] - begin);
}

label label_at(const label_list& list, std::size_t i) {
    switch (list.kind) {
        case label_kind::integer:
            return list.integers[i];
        case label_kind::real:
            return list.reals[i];
        case label_kind::text:
            break;
    }
    return std::string(text_label(list, i));
}

bool labels_equal(const label& a, const label& b) {
    if (const auto* sa = std::get_if<std::string>(&a)) {
        const auto* sb = std::get_if<std::string>(&b);
        return sb != nullptr && *sa == *sb;
    }
    // With texts settled on both sides, the std::get<double> calls below cannot meet one and
    // throw.
    if (std::holds_alternative<std::string>(b)) return false;

    const auto* ia = std::get_if<std::int64_t>(&a);
    const auto* ib = std::get_if<std::int64_t>(&b);
    if (ia && ib) return *ia == *ib;
    if (ia) return integer_equals_real(*ia, std::get<double>(b));
    if (ib) return integer_equals_real(*ib, std::get<double>(a));
    // Ordinary double comparison, so NaN is not equal even to itself.
    return std::get<double>(a) == std::get<double>(b);
}

bool label_lists_equal(const label_list& a, const label_list& b) {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    // Two empty lists are equal whatever their kinds, unlike with operator==, which compares the
    // kind too.
    if (n == 0) return true;
    if (a.kind == label_kind::text || b.kind == label_kind::text) {
        // The ends matter as much as the characters: "ab", "c" and "a", "bc" share the buffer
        // "abc" but are different labels.
        return a.kind == b.kind && a.text_ends == b.text_ends && a.texts == b.texts;
    }
    if (a.kind == b.kind) return a.kind == label_kind::integer ? a.integers == b.integers : a.reals == b.reals;
    // Here one list is of integers and the other of reals, so each reference finds its own side
    // whichever way round they were passed.
    const auto& integers = a.kind == label_kind::integer ? a.integers : b.integers;
    const auto& reals = a.kind == label_kind::real ? a.reals : b.reals;
    for (std::size_t i = 0; i < n; ++i) {
        if (!integer_equals_real(integers[i], reals[i])) return false;
    }
    return true;
}

std::string real_text(double value) {
    // NaN and the infinities have no digits or exponent to take apart, so they leave before the
    // parsing below.
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

    // Shortest round-trip digits and their decimal exponent: "-d.ddde+XX".
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value,
                                       std::chars_format::scientific);
    const std::string_view sci(buffer, static_cast<std::size_t>(written.ptr - buffer));

    const bool negative = sci.front() == '-';
    const std::size_t e_pos = sci.find('e');
    std::string digits;
    // Collects the digits without sign or point: -1.5e-07 leaves "15", with the exponent -7 read
    // next.
    for (std::size_t i = negative ? 1 : 0; i < e_pos; ++i) {
        if (sci[i] != '.') digits.push_back(sci[i]);
    }
    int exponent = 0;
    {
        std::string_view exp_text = sci.substr(e_pos + 1);
        // from_chars does not accept a leading plus, and would leave the exponent at 0.
        if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
        std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    }

    std::string out;
    if (negative) out.push_back('-');

    const bool zero = digits == "0";
    if (!zero && (exponent < -4 || exponent >= 16)) {
        // Exponent form: 1e-05, 1.5e-07, 1e+16, 1.2345e+20.
        out.push_back(digits[0]);
        if (digits.size() > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out.push_back(exponent < 0 ? '-' : '+');
        const int magnitude = std::abs(exponent);
        if (magnitude < 10) out.push_back('0');
        out += std::to_string(magnitude);
        return out;
    }

    // Fixed form, always with a fractional part.
    if (exponent < 0) {
        out += "0.";
        // The zeros between the point and the first digit: 0.00015 has digits "15" and exponent
        // -4, so three zeros go in.
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
        return out;
    }
    // The number of digits before the point. 1500 has digits "15" and exponent 3, so whole is 4
    // and two zeros are added, giving "1500.0". 123.45 has whole 3 and is split after "123".
    // Negative zero comes out as "-0.0".
    const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
        out += digits;
        out.append(whole - digits.size(), '0');
        out += ".0";
    } else {
        out.append(digits, 0, whole);
        out.push_back('.');
        out.append(digits, whole);
    }
    return out;
}

std::string label_text(const label& value) {
    if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&value)) return real_text(*d);
    return std::get<std::string>(value);
}

std::string label_text(const label_list& list, std::size_t i) {
    std::string text;
    append_label_text(text, list, i);
    return text;
}

void append_label_text(std::string& out, const label_list& list, std::size_t i) {
    switch (list.kind) {
        case label_kind::integer: {
            // Room enough for the longest 64-bit integer, 19 digits and a sign. to_chars writes no
            // terminator, so the text is appended up to the pointer it returns.
            char digits[24];
            out.append(digits, std::to_chars(digits, digits + sizeof digits, list.integers[i]).ptr);
            return;
        }
        case label_kind::real:
            out += real_text(list.reals[i]);
            return;
        case label_kind::text:
            break;
    }
    out += text_label(list, i);
}

}  // namespace tunnel
