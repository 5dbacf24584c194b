#pragma once
// Reading comma-separated text: records with RFC 4180 quoting, numbers in cells, and the
// typing of a label column. Used by the data file and the pattern-number file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/workspace/labels.hpp"

namespace tunnel::csv {

// Walks a text record by record.
// - Cells are separated by commas. A cell that starts with a double quote is quoted: up to
//   the closing quote, commas and line breaks belong to the cell and "" stands for one
//   quote. Characters after the closing quote, and quotes inside a cell that does not start
//   with one, are kept as written.
// - Lines end in LF or CR LF; a CR not followed by LF is an ordinary character.
// - Blank lines are skipped: lines that are empty or hold only spaces and tabs (so in a
//   table of one column an empty or all-space cell cannot be a record of its own).
// - A byte-order mark at the very start of the text is skipped.
// - A quote that is never closed throws tunnel::error naming the file kind (`what`, e.g.
//   "data file") and the line where the quote opened.
// - Only the first `kept_cells` cells of a record are stored (and can be read with cell());
//   the others are only counted, so that a line of a million cells costs no memory.
class reader {
public:
    reader(std::string_view text, std::string_view what, std::size_t kept_cells = SIZE_MAX);

    // Moves to the next record that is not a blank line; false at the end of the text.
    bool next();
    // From the next record on, a record with more than `most` cells throws tunnel::error
    // ("{what}, line {n}: {beyond}") as soon as its cell most + 1 begins, unread.
    void limit_cells(std::size_t most, std::string beyond = {}) {
        most_cells_ = most;
        beyond_ = std::move(beyond);
    }

    // 1-based physical line of the text on which the current record starts.
    std::size_t line() const { return record_line_; }
    // Cells of the current record, counted also beyond kept_cells.
    std::size_t size() const { return count_; }
    // i < min(size(), kept_cells)
    const std::string& cell(std::size_t i) const { return cells_[i]; }

private:
    // The next cell's storage, or nullptr when the cell is only counted.
    std::string* new_cell();

    std::string_view text_;
    std::string_view what_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    std::size_t record_line_ = 0;
    std::size_t count_ = 0;
    std::size_t kept_cells_;
    std::size_t most_cells_ = SIZE_MAX;
    std::string beyond_;
    std::vector<std::string> cells_;  // reused from record to record
};

// The cell without the spaces and tabs around it.
std::string_view trim(std::string_view cell);

enum class number_status {
    ok,
    not_a_number,  // not an optionally signed decimal number
    out_of_range,  // a number, but too large for the target type
};

// An optionally signed run of decimal digits (spaces around allowed) that fits in int64.
// Anything else that is not such a run gives not_a_number.
number_status read_integer(std::string_view cell, std::int64_t& value);

// An optionally signed decimal number with or without a point and an exponent (spaces
// around allowed): 1, -2.5, .5, 3., 1e3, +4E-2. Words (inf, nan), hex and other text give
// not_a_number; a magnitude beyond the largest double gives out_of_range; one below the
// smallest subnormal reads as a zero of its sign.
number_status read_real(std::string_view cell, double& value);

// Types a label column as a whole while its rows are read: integer labels when every cell
// is an integer that fits in int64; otherwise real labels when every cell is a number
// within the range of a double; otherwise text labels, each the exact text of its cell.
// The labels are held in one kind only: when a cell does not fit the kind so far, the
// labels before it are given back and read again from `text` in the wider kind.
class label_column {
public:
    // `text` is the whole table, a header record first, and has at most `most_rows` rows.
    label_column(std::string_view text, std::string_view what, std::size_t most_rows)
        : text_(text), what_(what), most_rows_(most_rows) {}

    // The label cell of the next row.
    void add(std::string_view cell);
    label_list take() &&;

private:
    // Stores the cell when it fits the kind of the labels.
    bool store(std::string_view cell);
    void widen(label_kind kind);

    std::string_view text_;
    std::string_view what_;
    std::size_t most_rows_;
    label_list labels_;
};

// A cell text cut to a readable length for an error message, with control characters
// replaced, in double quotes.
std::string quoted_for_message(std::string_view cell);

}  // namespace tunnel::csv
