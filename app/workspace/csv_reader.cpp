// The comma-separated reader: records with their quoting, numbers in cells, label columns typed as a whole.
#include "app/workspace/csv_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>

#include "mathmodel/error.hpp"

namespace tunnel::csv {

namespace {

// Cuts comma-separated text into records with one forward cursor, and turns cells into integers,
// doubles or typed labels. Number cells must pass a syntax check here before std::from_chars
// converts them, which keeps out the words that function would accept. A label column stores its
// cells in the current kind and, when one does not fit, walks the text again with a second reader
// to rebuild the earlier labels in a wider kind. A record's cells hold only until the next call of
// next(), which reuses their strings.
bool is_space(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Syntax of a number cell (already trimmed): [+-] digits [. digits] [(e|E) [+-] digits],
// with at least one digit before or after the point.
struct number_syntax {
    bool valid = false;
    bool integer_form = false;     // no point, no exponent
    bool magnitude_large = false;  // for an out-of-range read: too large (true) or too small
};

// Checks the whole cell against the number syntax and tracks the decimal exponent of its first
// non-zero digit, so a failed conversion can be told apart as too large or too small. "250" gives
// 2, "0.05" gives -2, and "0.05e3" gives -2 + 3 = 1.
number_syntax scan_number(std::string_view s) {
    number_syntax result;
    std::size_t i = 0;
    const std::size_t n = s.size();
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;

    // Decimal exponent of the first non-zero digit, as if the exponent part were 0.
    long long leading = 0;
    bool seen_nonzero = false;
    std::size_t int_digits = 0;
    while (i < n && is_digit(s[i])) {
        if (seen_nonzero) {
            ++leading;
        } else if (s[i] != '0') {
            seen_nonzero = true;
        }
        ++i;
        ++int_digits;
    }
    std::size_t frac_digits = 0;
    bool point = false;
    if (i < n && s[i] == '.') {
        point = true;
        ++i;
        while (i < n && is_digit(s[i])) {
            ++frac_digits;
            // Only the zeros before the first non-zero digit move the exponent; later fraction
            // digits leave it alone, so "12.5" stays at 1.
            if (!seen_nonzero) {
                leading = -static_cast<long long>(frac_digits);
                if (s[i] != '0') seen_nonzero = true;
            }
            ++i;
        }
    }
    if (int_digits + frac_digits == 0) return result;

    bool exponent = false;
    long long exp_value = 0;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        exponent = true;
        ++i;
        bool exp_negative = false;
        if (i < n && (s[i] == '+' || s[i] == '-')) {
            exp_negative = s[i] == '-';
            ++i;
        }
        std::size_t exp_digits = 0;
        while (i < n && is_digit(s[i])) {
            // Stops growing once it reaches a thousand million, so a very long exponent cannot
            // overflow, while its remaining digits are still consumed and counted.
            if (exp_value < 1'000'000'000) exp_value = exp_value * 10 + (s[i] - '0');
            ++i;
            ++exp_digits;
        }
        // An exponent mark without digits, as in "1e" or "1e+", makes the cell invalid.
        if (exp_digits == 0) return result;
        if (exp_negative) exp_value = -exp_value;
    }
    if (i != n) return result;

    result.valid = true;
    result.integer_form = !point && !exponent;
    result.magnitude_large = leading + exp_value >= 0;
    return result;
}

}  // namespace

// Both texts are held as views, so their characters must outlive the reader.
reader::reader(std::string_view text, std::string_view what, std::size_t kept_cells)
    : text_(text), what_(what), kept_cells_(kept_cells) {
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
}

// The limit is tested before the cell is taken: with a limit of 3, the fourth cell throws with
// count_ still at 3. The returned pointer holds only until the next call, since growing cells_ may
// move the strings.
std::string* reader::new_cell() {
    if (count_ >= most_cells_) {
        throw error(std::string(what_) + ", line " + std::to_string(record_line_) + ": " + beyond_);
    }
    if (count_ >= kept_cells_) {
        ++count_;
        return nullptr;
    }
    if (count_ == cells_.size()) cells_.emplace_back();
    std::string& cell = cells_[count_++];
    cell.clear();
    return &cell;
}

bool reader::next() {
    const char* const t = text_.data();
    const std::size_t n = text_.size();

    // Skip blank lines.
    for (;;) {
        std::size_t p = pos_;
        while (p < n && is_space(t[p])) ++p;
        if (p == n) {
            pos_ = n;
            return false;
        }
        if (t[p] == '\n') {
            pos_ = p + 1;
            ++line_;
        } else if (t[p] == '\r' && p + 1 < n && t[p + 1] == '\n') {
            pos_ = p + 2;
            ++line_;
        } else {
            // pos_ is still at the start of the line, so spaces before the first cell stay part of
            // it.
            break;
        }
    }

    // Taken before the cells are read, because a quoted cell with line breaks moves line_ on.
    record_line_ = line_;
    count_ = 0;
    for (;;) {
        std::string* const cell = new_cell();
        if (pos_ < n && t[pos_] == '"') {
            const std::size_t open_line = line_;
            ++pos_;
            for (;;) {
                const void* found = std::memchr(t + pos_, '"', n - pos_);
                if (found == nullptr) {
                    throw error(std::string(what_) + ", line " + std::to_string(open_line) +
                                ": a double quote opened here is never closed");
                }
                const std::size_t q = static_cast<std::size_t>(static_cast<const char*>(found) - t);
                // Line breaks inside quotes count too, so later messages name physical lines.
                line_ += static_cast<std::size_t>(std::count(t + pos_, t + q, '\n'));
                if (cell) cell->append(t + pos_, q - pos_);
                // A doubled quote adds one quote and the search goes on: "a""b" is built as a,
                // then a quote, then b.
                if (q + 1 < n && t[q + 1] == '"') {
                    if (cell) cell->push_back('"');
                    pos_ = q + 2;
                } else {
                    pos_ = q + 1;
                    break;
                }
            }
        }
        // Unquoted cell, or what follows a closing quote, up to a comma or the line end.
        const std::size_t start = pos_;
        while (pos_ < n && t[pos_] != ',' && t[pos_] != '\n') ++pos_;
        if (cell) cell->append(t + start, pos_ - start);
        if (pos_ < n && t[pos_] == ',') {
            ++pos_;
            // A comma opens another cell even at the end of the line or text, so "a," has two
            // cells, the second empty.
            continue;
        }
        if (pos_ < n) {  // LF; a CR right before it belongs to the line end
            // pos_ > start limits this to a CR read outside quotes; one that ends the quoted part
            // is content and stays.
            if (cell && pos_ > start && t[pos_ - 1] == '\r') cell->pop_back();
            ++pos_;
            ++line_;
        }
        return true;
    }
}

std::string_view trim(std::string_view cell) {
    std::size_t b = 0;
    std::size_t e = cell.size();
    while (b < e && is_space(cell[b])) ++b;
    while (e > b && is_space(cell[e - 1])) --e;
    return cell.substr(b, e - b);
}

number_status read_integer(std::string_view cell, std::int64_t& value) {
    std::string_view s = trim(cell);
    const bool sign = !s.empty() && (s.front() == '+' || s.front() == '-');
    const std::string_view digits = sign ? s.substr(1) : s;
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) {
        return number_status::not_a_number;
    }
    // std::from_chars takes a minus sign but no plus. The digit check above has already refused a
    // second sign, as in "+-5".
    if (s.front() == '+') s.remove_prefix(1);
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec == std::errc::result_out_of_range) return number_status::out_of_range;
    if (ec != std::errc() || ptr != s.data() + s.size()) return number_status::not_a_number;
    return number_status::ok;
}

// The syntax check comes first because std::from_chars would also accept "inf" and "nan". When the
// conversion is out of range, its estimate decides: "1e400" is refused, while "-1e-400" becomes
// -0.0.
number_status read_real(std::string_view cell, double& value) {
    std::string_view s = trim(cell);
    const number_syntax syntax = scan_number(s);
    if (!syntax.valid) return number_status::not_a_number;
    if (s.front() == '+') s.remove_prefix(1);
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value,
                                           std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        if (syntax.magnitude_large) return number_status::out_of_range;
        value = s.front() == '-' ? -0.0 : 0.0;  // underflow: the nearest double is a zero
        return number_status::ok;
    }
    if (ec != std::errc() || ptr != s.data() + s.size()) return number_status::not_a_number;
    return number_status::ok;
}

// Widens to real only from integer and only if this cell reads as a real; otherwise goes straight
// to text. After 1 and 2, a cell "2.5" makes all three real, and a later "x" makes them all text.
// The second store then succeeds, as the new kind was chosen to fit the cell.
void label_column::add(std::string_view cell) {
    if (store(cell)) return;
    double real = 0;
    const bool number = labels_.kind == label_kind::integer && read_real(cell, real) == number_status::ok;
    widen(number ? label_kind::real : label_kind::text);
    store(cell);
}

// Returns false with the labels unchanged when the cell does not fit. Room for most_rows_ labels
// is reserved at the first label of a kind.
bool label_column::store(std::string_view cell) {
    switch (labels_.kind) {
        case label_kind::integer: {
            std::int64_t value = 0;
            if (read_integer(cell, value) != number_status::ok) return false;
            if (labels_.integers.empty()) labels_.integers.reserve(most_rows_);
            labels_.integers.push_back(value);
            return true;
        }
        case label_kind::real: {
            double value = 0;
            if (read_real(cell, value) != number_status::ok) return false;
            if (labels_.reals.empty()) labels_.reals.reserve(most_rows_);
            labels_.reals.push_back(value);
            return true;
        }
        case label_kind::text:
            break;
    }
    if (labels_.text_ends.empty()) labels_.text_ends.reserve(most_rows_);
    push_text_label(labels_, cell);
    return true;
}

// Replays the first `count` records after the header, so add() must have been given the first cell
// of each record, in order and with none left out. The old labels are dropped before the new ones
// are read, so the two kinds are not held together. Rereading also gives text labels their
// spelling in the file, such as "1.0", rather than a formatted number.
void label_column::widen(label_kind kind) {
    const std::size_t count = labels_.size();
    labels_ = label_list{};
    labels_.kind = kind;
    reader again(text_, what_, 1);
    again.next();  // the header
    for (std::size_t i = 0; i < count; ++i) {
        again.next();
        store(again.cell(0));
    }
}

label_list label_column::take() && {
    labels_.texts.shrink_to_fit();
    return std::move(labels_);
}

std::string quoted_for_message(std::string_view cell) {
    constexpr std::size_t limit = 40;
    std::size_t cut = cell.size();
    bool shortened = false;
    if (cut > limit) {
        // The limit is in bytes. cell[cut] exists because the cell is longer than cut; a
        // three-byte character at bytes 39 to 41 moves the cut back to 39 and is left out whole.
        cut = limit;
        // Do not split a UTF-8 sequence.
        while (cut > 0 && (static_cast<unsigned char>(cell[cut]) & 0xC0) == 0x80) --cut;
        shortened = true;
    }
    std::string out = "\"";
    for (std::size_t i = 0; i < cut; ++i) {
        const unsigned char c = static_cast<unsigned char>(cell[i]);
        // A line break within a quoted cell becomes a question mark too, which keeps the message
        // on one line.
        out.push_back(c < 0x20 || c == 0x7F ? '?' : cell[i]);
    }
    if (shortened) out += "...";
    out.push_back('"');
    return out;
}

}  // namespace tunnel::csv
