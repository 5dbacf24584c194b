// The uploaded tables read, and the export file written with its link.
#include "app/workspace/table_files.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "app/workspace/csv_reader.hpp"
#include "mathmodel/error.hpp"

namespace tunnel {

namespace {

// ---- Upload envelope ------------------------------------------------------------------

constexpr unsigned char b64_skip = 0xFF;
constexpr unsigned char b64_pad = 64;

constexpr std::array<unsigned char, 256> make_base64_table() {
    std::array<unsigned char, 256> table{};
    for (auto& v : table) v = b64_skip;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (unsigned char i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
    table[static_cast<unsigned char>('=')] = b64_pad;
    return table;
}
constexpr auto base64_table = make_base64_table();

// A text of hundreds of megabytes is first touched on huge pages where the system grants
// them: one fault for 2 MiB instead of 512, which for a large upload took longer than
// decoding it.
void prefer_huge_pages(std::string& text) {
#if defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(text.data());
    const std::uintptr_t first = (start + huge_page - 1) / huge_page * huge_page;
    const std::uintptr_t last = (start + text.capacity()) / huge_page * huge_page;
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)text;
#endif
}

// Standard Base64 with padding; characters outside the alphabet and '=' are skipped.
std::string decode_base64(std::string_view payload) {
    const auto* in = reinterpret_cast<const unsigned char*>(payload.data());
    const std::size_t n = payload.size();

    std::string bytes;
    bytes.reserve(n / 4 * 3 + 3);
    prefer_huge_pages(bytes);
    bytes.resize(n / 4 * 3 + 3);
    char* out = bytes.data();

    std::uint32_t acc = 0;
    int have = 0;  // sextets in `acc`
    int padding = 0;
    std::size_t i = 0;
    while (i < n) {
        if (have == 0 && padding == 0) {
            // Whole groups of four alphabet characters, the bulk of every payload.
            while (i + 4 <= n) {
                const unsigned a = base64_table[in[i]], b = base64_table[in[i + 1]],
                               c = base64_table[in[i + 2]], d = base64_table[in[i + 3]];
                if ((a | b | c | d) >= 64) break;
                const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
                out[0] = static_cast<char>(v >> 16);
                out[1] = static_cast<char>(v >> 8 & 0xFF);
                out[2] = static_cast<char>(v & 0xFF);
                out += 3;
                i += 4;
            }
            if (i == n) break;
        }
        const unsigned v = base64_table[in[i++]];
        if (v < 64) {
            if (padding > 0) throw malformed_upload("upload: Base64 data after the padding");
            acc = acc << 6 | v;
            if (++have == 4) {
                *out++ = static_cast<char>(acc >> 16);
                *out++ = static_cast<char>(acc >> 8 & 0xFF);
                *out++ = static_cast<char>(acc & 0xFF);
                acc = 0;
                have = 0;
            }
        } else if (v == b64_pad) {
            if (++padding > 2) throw malformed_upload("upload: more than two Base64 padding characters");
        }
    }

    if (padding == 0 && have != 0) {
        throw malformed_upload("upload: the Base64 payload does not end on a whole group of four");
    }
    if (padding == 1) {
        if (have != 3) throw malformed_upload("upload: the Base64 padding does not fit the payload");
        acc <<= 6;
        *out++ = static_cast<char>(acc >> 16);
        *out++ = static_cast<char>(acc >> 8 & 0xFF);
    } else if (padding == 2) {
        if (have != 2) throw malformed_upload("upload: the Base64 padding does not fit the payload");
        acc <<= 12;
        *out++ = static_cast<char>(acc >> 16);
    }
    bytes.resize(static_cast<std::size_t>(out - bytes.data()));
    return bytes;
}

}  // namespace

std::size_t invalid_utf8_at(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return k < n && s[k] >= lo && s[k] <= hi;
    };
    while (i < n) {
        if (i + 8 <= n) {
            std::uint64_t block;
            std::memcpy(&block, s + i, 8);
            if ((block & 0x8080808080808080ULL) == 0) {
                i += 8;
#if defined(__SSE2__)
                // A long run of ASCII, the bulk of any table, 64 bytes at a time.
                while (i + 64 <= n) {
                    const auto* at = reinterpret_cast<const __m128i*>(s + i);
                    const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(at), _mm_loadu_si128(at + 1)),
                                                     _mm_or_si128(_mm_loadu_si128(at + 2), _mm_loadu_si128(at + 3)));
                    if (_mm_movemask_epi8(any) != 0) break;
                    i += 64;
                }
#endif
                continue;
            }
        }
        const unsigned char c = s[i];
        if (c < 0x80) {
            i += 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            if (!cont(i + 1)) return i;
            i += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
            const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
            if (!cont(i + 1, lo, hi) || !cont(i + 2)) return i;
            i += 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
            const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
            if (!cont(i + 1, lo, hi) || !cont(i + 2) || !cont(i + 3)) return i;
            i += 4;
        } else {
            return i;
        }
    }
    return std::string_view::npos;
}

namespace {

// ---- Reading tables ---------------------------------------------------------------------

std::string at_line(std::string_view what, std::size_t line) {
    return std::string(what) + ", line " + std::to_string(line);
}

// Indicator names from the header cells after the first, made distinct:
// - a name written in the header keeps its exact text at its first occurrence;
// - an empty header cell is named "column {k}", k its 1-based column number in the file
//   (the label column is column 1, so the first indicator is column 2);
// - a later repeat of a name, and a "column {k}" name that is already taken, get the
//   first free suffix " (2)", " (3)", ... where free means no other header cell is
//   written that way and no earlier indicator was given it.
std::vector<std::string> distinct_names(const csv::reader& header) {
    std::unordered_set<std::string> written;
    for (std::size_t k = 1; k < header.size(); ++k) {
        if (!header.cell(k).empty()) written.insert(header.cell(k));
    }

    std::vector<std::string> names;
    names.reserve(header.size() > 0 ? header.size() - 1 : 0);
    std::unordered_set<std::string> taken;
    std::unordered_map<std::string, std::size_t> next_suffix;
    for (std::size_t k = 1; k < header.size(); ++k) {
        const std::string& cell = header.cell(k);
        const std::string base = cell.empty() ? "column " + std::to_string(k + 1) : cell;
        std::string name = base;
        const bool free = cell.empty() ? !written.contains(base) && !taken.contains(base)
                                       : !taken.contains(base);
        if (!free) {
            // Suffixes below the last one given to this base are all taken by now.
            std::size_t& suffix = next_suffix.try_emplace(base, 2).first->second;
            for (;; ++suffix) {
                name = base + " (" + std::to_string(suffix) + ")";
                if (!written.contains(name) && !taken.contains(name)) break;
            }
            ++suffix;
        }
        taken.insert(name);
        names.push_back(std::move(name));
    }
    return names;
}

// Usual ways of writing a missing value: an empty cell, NA, N/A, NaN, null (any case).
bool is_missing_marker(std::string_view cell) {
    const std::string_view s = csv::trim(cell);
    if (s.empty()) return true;
    if (s.size() > 4) return false;
    std::string lower(s);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower == "na" || lower == "n/a" || lower == "nan" || lower == "null";
}

// Upper bounds for reserving: every record ends at a line end or at the end of the text,
// and every cell after the first of a record follows a comma.
struct text_counts {
    std::size_t lines;
    std::size_t commas;
};
text_counts count_separators(std::string_view text) {
    return {static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1,
            static_cast<std::size_t>(std::count(text.begin(), text.end(), ','))};
}

// A label is written back into CSV as it stands; a NUL byte would not survive that.
void require_label_text(std::string_view cell, std::string_view what, std::size_t line) {
    if (cell.find('\0') != std::string_view::npos) {
        throw error(at_line(what, line) + ", column 1: the label " + csv::quoted_for_message(cell) +
                    " holds a NUL byte, which a CSV file cannot carry");
    }
}

// ---- notes on a data file that loads but can hardly be meant as it reads -------------------

// The separator a line of one cell seems to use instead of commas: ';' or a tab.
std::optional<std::string> separator_in(std::string_view line) {
    if (line.find(';') != std::string_view::npos) return "';'";
    if (line.find('\t') != std::string_view::npos) return "tabs";
    return std::nullopt;
}

std::string separator_note(const std::string& separator) {
    return "the file has no indicator columns; its lines are separated by " + separator +
           " \xE2\x80\x94 save it separated by commas";
}

// A value as written in a table: 833 rather than 833.0.
std::string value_text(double value) {
    std::string text = real_text(value);
    if (text.ends_with(".0")) text.resize(text.size() - 2);
    return text;
}

// The values outside 0 to 1, and the one farthest outside.
struct outside_range {
    std::size_t count = 0;
    double farthest = 0;
    double distance = 0;
    std::size_t line = 0;
    std::size_t column = 0;

    void add(double value, std::size_t at_line, std::size_t at_column) {
        if (!(value < 0 || value > 1)) return;  // in range, or missing
        ++count;
        const double beyond = value > 1 ? value - 1 : -value;
        if (beyond > distance) {
            distance = beyond;
            farthest = value;
            line = at_line;
            column = at_column;
        }
    }

    // "12 values lie outside 0 to 1, the largest 833 at line 5, indicator "housing""
    std::string note(const std::vector<std::string>& indicators) const {
        const std::string where = value_text(farthest) + " at line " + std::to_string(line) + ", indicator " +
                                  csv::quoted_for_message(indicators[column]);
        if (count == 1) return "1 value lies outside 0 to 1: " + where;
        return std::to_string(count) + " values lie outside 0 to 1, the " +
               (farthest > 1 ? "largest " : "smallest ") + where;
    }
};

pattern_number read_pattern_cell(const std::string& cell, std::size_t line) {
    constexpr std::string_view what = "pattern-number file";
    const auto where = [&] { return at_line(what, line) + ", column 2: the pattern number "; };

    std::int64_t integer = 0;
    switch (csv::read_integer(cell, integer)) {
        case csv::number_status::ok:
            return integer;
        case csv::number_status::out_of_range:
            throw error(where() + csv::quoted_for_message(cell) +
                        " is beyond the range of 64-bit integers");
        case csv::number_status::not_a_number:
            break;
    }

    // A decimal without an exponent truncates to its own integer digits, exactly, also
    // beyond 2^53 where a double would round them ("-9007199254740993.0").
    const std::string_view trimmed = csv::trim(cell);
    if (const auto point = trimmed.find('.');
        point != std::string_view::npos && trimmed.find_first_of("eE") == std::string_view::npos) {
        double ignored = 0;
        if (csv::read_real(trimmed, ignored) == csv::number_status::ok) {
            std::string whole(trimmed.substr(0, point));
            if (whole.empty() || whole == "+" || whole == "-") whole += '0';
            if (csv::read_integer(whole, integer) == csv::number_status::ok) return integer;
            throw error(where() + csv::quoted_for_message(cell) + " is beyond the range of 64-bit integers");
        }
    }

    double real = 0;
    const csv::number_status status = csv::read_real(cell, real);
    if (status == csv::number_status::not_a_number) {
        if (csv::trim(cell).empty()) throw error(where() + "is empty");
        throw error(where() + csv::quoted_for_message(cell) + " is not a number");
    }
    const double truncated = std::trunc(real);
    if (status == csv::number_status::out_of_range ||
        !(truncated >= -9223372036854775808.0 && truncated < 9223372036854775808.0)) {
        throw error(where() + csv::quoted_for_message(cell) +
                    " is beyond the range of 64-bit integers");
    }
    return static_cast<pattern_number>(truncated);
}

// ---- Writing the export file --------------------------------------------------------------

template <typename Integer>
void append_integer(std::string& out, Integer value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// A cell with a comma, a double quote, CR or LF goes in double quotes, quotes doubled.
void append_cell(std::string& out, std::string_view cell) {
    if (cell.find_first_of(",\"\r\n") == std::string_view::npos) {
        out.append(cell);
        return;
    }
    out.push_back('"');
    for (const char c : cell) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

// Bytes kept as they are in the link target: ASCII letters and digits, - . _ ~ /
constexpr std::array<bool, 256> make_unreserved_table() {
    std::array<bool, 256> table{};
    for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    for (const char c : std::string_view("-._~/")) table[static_cast<unsigned char>(c)] = true;
    return table;
}
constexpr auto unreserved = make_unreserved_table();

std::string percent_encoded_after(std::string_view prefix, std::string_view text) {
    std::size_t size = prefix.size();
    for (const char c : text) size += unreserved[static_cast<unsigned char>(c)] ? 1 : 3;

    std::string out(prefix);
    out.resize(size);
    char* p = out.data() + prefix.size();
    constexpr const char* hex = "0123456789ABCDEF";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (unreserved[byte]) {
            *p++ = c;
        } else {
            *p++ = '%';
            *p++ = hex[byte >> 4];
            *p++ = hex[byte & 0x0F];
        }
    }
    return out;
}

}  // namespace

std::string decode_upload(std::string_view content) {
    const std::size_t comma = content.find(',');
    if (comma == std::string_view::npos) {
        throw malformed_upload("upload: expected a head and a Base64 payload separated by a comma, got no comma");
    }
    if (content.find(',', comma + 1) != std::string_view::npos) {
        throw malformed_upload("upload: expected a head and a Base64 payload separated by one comma, got "
                    "more than one comma");
    }
    std::string text = decode_base64(content.substr(comma + 1));
    require_utf8(text, "upload");
    return text;
}

void require_utf8(std::string_view text, std::string_view what) {
    const std::size_t bad = invalid_utf8_at(text);
    if (bad != std::string_view::npos) {
        throw error(std::string(what) + ": the file is not UTF-8 text (invalid byte sequence at byte " +
                    std::to_string(bad) + ")");
    }
}

data_file read_data_file(std::string_view text) {
    constexpr std::string_view what = "data file";
    // A header beyond the bound is refused as soon as its reading passes it; cells of a row
    // beyond it are only counted, for the message that refuses the row.
    csv::reader in(text, what, max_indicators + 1);
    in.limit_cells(max_indicators + 1, "the header names more than " + std::to_string(max_indicators) +
                                           " indicators; a data file may have at most " +
                                           std::to_string(max_indicators));
    if (!in.next()) throw error("data file: no header line (the file is empty or blank)");
    in.limit_cells(SIZE_MAX);

    data_file file;
    const std::size_t width = in.size();
    file.indicators = distinct_names(in);
    const std::size_t m = file.indicators.size();
    file.data.cols = m;

    const text_counts counts = count_separators(text);
    csv::label_column labels(text, what, counts.lines);
    file.data.values.reserve(std::min(counts.lines * m, counts.commas));

    // A file without commas in its header is read as labels alone: say which separator it
    // seems to use instead.
    std::optional<std::string> separator = width == 1 ? separator_in(in.cell(0)) : std::nullopt;
    outside_range outside;

    constexpr double missing = std::numeric_limits<double>::quiet_NaN();
    while (in.next()) {
        if (in.size() != width) {
            std::string message = at_line(what, in.line()) + ": " + std::to_string(in.size()) +
                                  (in.size() == 1 ? " cell" : " cells") + " where the header has " +
                                  std::to_string(width);
            if (separator) {
                message += "; its lines are separated by " + *separator +
                           " \xE2\x80\x94 save it separated by commas, with decimal points";
            }
            throw error(message);
        }
        require_label_text(in.cell(0), what, in.line());
        if (width == 1 && !separator) separator = separator_in(in.cell(0));
        labels.add(in.cell(0));
        for (std::size_t k = 1; k < width; ++k) {
            const std::string& cell = in.cell(k);
            double value = 0;
            switch (csv::read_real(cell, value)) {
                case csv::number_status::ok:
                    if (std::fabs(value) > max_value_magnitude) {
                        throw error(at_line(what, in.line()) + ", column " + std::to_string(k + 1) +
                                    " (indicator " + csv::quoted_for_message(file.indicators[k - 1]) +
                                    "): the value " + csv::quoted_for_message(cell) +
                                    " is beyond \xC2\xB1" "1e100, where the quality of a division would overflow; "
                                    "values are meant to lie between 0 and 1");
                    }
                    outside.add(value, in.line(), k - 1);
                    file.data.values.push_back(value);
                    break;
                case csv::number_status::out_of_range:
                    throw error(at_line(what, in.line()) + ", column " + std::to_string(k + 1) +
                                " (indicator " + csv::quoted_for_message(file.indicators[k - 1]) +
                                "): the value " + csv::quoted_for_message(cell) +
                                " is beyond the range of double-precision reals");
                case csv::number_status::not_a_number:
                    if (!is_missing_marker(cell)) {
                        throw error(at_line(what, in.line()) + ", column " + std::to_string(k + 1) +
                                    " (indicator " +
                                    csv::quoted_for_message(file.indicators[k - 1]) + "): the value " +
                                    csv::quoted_for_message(cell) + " is not a number");
                    }
                    file.data.values.push_back(missing);
                    break;
            }
        }
    }
    file.index = std::move(labels).take();
    file.data.rows = file.index.size();
    if (separator) file.notes.push_back(separator_note(*separator));
    if (outside.count > 0) file.notes.push_back(outside.note(file.indicators));
    return file;
}

pattern_number_file read_pattern_number_file(std::string_view text) {
    constexpr std::string_view what = "pattern-number file";
    // Two cells are read; more are only counted, for the message that refuses them.
    csv::reader in(text, what, 2);
    if (!in.next()) throw error("pattern-number file: no header line (the file is empty or blank)");
    if (in.size() != 2) {
        throw error(at_line(what, in.line()) + ": the header has " + std::to_string(in.size()) +
                    (in.size() == 1 ? " cell" : " cells") +
                    "; expected two, a label column and one pattern-number column");
    }

    pattern_number_file file;
    const text_counts counts = count_separators(text);
    csv::label_column labels(text, what, counts.lines);
    file.num_patterns.reserve(std::min(counts.lines, counts.commas));
    while (in.next()) {
        if (in.size() != 2) {
            throw error(at_line(what, in.line()) + ": " + std::to_string(in.size()) +
                        (in.size() == 1 ? " cell" : " cells") +
                        " where two are expected (label and pattern number)");
        }
        require_label_text(in.cell(0), what, in.line());
        labels.add(in.cell(0));
        file.num_patterns.push_back(read_pattern_cell(in.cell(1), in.line()));
    }
    file.index = std::move(labels).take();
    return file;
}

std::string export_csv(const label_list& index, const std::vector<pattern_number>& num_patterns) {
    if (index.size() != num_patterns.size()) {
        throw error("export: " + std::to_string(index.size()) + " labels but " +
                    std::to_string(num_patterns.size()) + " pattern numbers");
    }
    std::string out = "Object,Pattern\n";
    out.reserve(out.size() + index.size() * 16);
    for (std::size_t i = 0; i < index.size(); ++i) {
        switch (index.kind) {
            case label_kind::integer:
                append_integer(out, index.integers[i]);
                out.push_back(',');
                append_integer(out, num_patterns[i]);
                break;
            case label_kind::real:
                out += real_text(index.reals[i]);
                out.push_back(',');
                // Written as a real, but with the integer's own digits: a double would round
                // a number beyond 2^53.
                append_integer(out, num_patterns[i]);
                out += ".0";
                break;
            case label_kind::text:
                append_cell(out, text_label(index, i));
                out.push_back(',');
                append_integer(out, num_patterns[i]);
                break;
        }
        out.push_back('\n');
    }
    return out;
}

content_node export_link(const label_list& index, const std::vector<pattern_number>& num_patterns) {
    content_node link;
    link.kind = content_node::node_kind::link;
    link.text = "Download numbers of patterns";
    link.attributes = {
        {"id", "download-link"},
        {"download", "number_of_patterns.csv"},
        {"target", "_blank"},
        {"href", percent_encoded_after("data:text/csv;charset=utf-8,",
                                       export_csv(index, num_patterns))},
    };
    return link;
}

}  // namespace tunnel
