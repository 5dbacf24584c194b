#pragma once
// JSON texts written by hand beside nlohmann::json, escaped exactly as its dump() escapes
// them, so that a large answer is written once, straight into its body.
#include <algorithm>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tunnel {

// How a text beyond ASCII is written: as it stands (UTF-8), or each such character as a \u
// escape. A browser keeps an ASCII body one byte a character; one character beyond ASCII
// anywhere in it (the quality line's minus sign, say) makes the whole text two bytes a
// character, so that the 18 MB answer of a draw at a million objects took some 0.4 s longer
// to arrive, decode and parse. The answers' own texts are therefore written in ASCII; the
// chart cards, whose labels are the table's, keep UTF-8, the shorter where they are not
// ASCII.
enum class json_chars { utf8, ascii };

// `value` as dump() writes it compactly. Invalid UTF-8 never reaches an answer: it is
// replaced rather than failing the answer.
inline std::string json_dump(const nlohmann::ordered_json& value, json_chars chars = json_chars::ascii) {
    return value.dump(-1, ' ', chars == json_chars::ascii, nlohmann::json::error_handler_t::replace);
}

// `text` as a JSON string, escaped as dump() escapes it. Inline: the encoders of a large
// answer call it for every title and trace name.
inline void append_json_string(std::string& out, std::string_view text, json_chars chars) {
    const auto plain = [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\';
    };
    out.push_back('"');
    const char* at = text.data();
    const char* const end = at + text.size();
    while (at != end) {
        const char* const run_end = std::find_if_not(at, end, plain);
        out.append(at, run_end);
        // The bytes up to the next plain one: whole UTF-8 sequences, escaped by the library.
        const char* const other_end = std::find_if(run_end, end, plain);
        if (other_end != run_end) {
            const std::string escaped = json_dump(nlohmann::ordered_json(std::string(run_end, other_end)), chars);
            out.append(escaped, 1, escaped.size() - 2);
        }
        at = other_end;
    }
    out.push_back('"');
}

}  // namespace tunnel
