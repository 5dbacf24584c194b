#pragma once
// Uploaded tables (data file, pattern-number file) and the export file with its link.
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "app/workspace/labels.hpp"
#include "app/workspace/page_content.hpp"
#include "mathmodel/error.hpp"
#include "mathmodel/find_patterns.hpp"

namespace tunnel {

// An upload that is not a data URL: not one head and one payload parted by a comma, or a
// payload that is not Base64. The request itself is at fault, not the file it carries.
class malformed_upload : public error {
public:
    explicit malformed_upload(const std::string& message, std::source_location where = std::source_location::current())
        : error(message, where) {}
};

// "head,base64payload" -> the file's text (strict UTF-8). Throws malformed_upload for the
// envelope, tunnel::error for a text that is not UTF-8.
std::string decode_upload(std::string_view content);

// Position of the first byte that does not begin a valid UTF-8 sequence, or npos.
// Overlong forms, surrogates, code points above U+10FFFF and cut sequences are invalid.
std::size_t invalid_utf8_at(std::string_view text);

// Throws tunnel::error "{what}: the file is not UTF-8 text (...)" naming the first invalid
// byte, as decode_upload does for an upload.
void require_utf8(std::string_view text, std::string_view what);

struct data_file {
    label_list index;
    std::vector<std::string> indicators;
    matrix data;  // index.size() rows, indicators.size() columns
    // What the file loads as but can hardly be meant to: no indicator column in a file
    // separated by ';' or tabs, values outside 0 to 1. The file loads all the same.
    std::vector<std::string> notes;
};

struct pattern_number_file {
    label_list index;
    std::vector<pattern_number> num_patterns;
};

// The most indicators a data file may have; a header with more cells after the label
// column is refused before anything of the file is stored.
inline constexpr std::size_t max_indicators = 65536;

// The largest magnitude a value may have: its square, summed over every indicator and
// every object there can be, stays far below the largest double, so the quality of a
// division is always finite. Values are meant to lie between 0 and 1.
inline constexpr double max_value_magnitude = 1e100;

// Both refuse a label holding a NUL byte, which a CSV file cannot carry back faithfully.
data_file read_data_file(std::string_view text);
pattern_number_file read_pattern_number_file(std::string_view text);

// "Object,Pattern" then one line per object, written by the label kind of `index`.
std::string export_csv(const label_list& index, const std::vector<pattern_number>& num_patterns);

// The link "Download numbers of patterns" whose target is the percent-encoded export file.
content_node export_link(const label_list& index, const std::vector<pattern_number>& num_patterns);

}  // namespace tunnel
