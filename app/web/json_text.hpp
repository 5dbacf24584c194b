#pragma once
// JSON texts written by hand beside nlohmann::json, escaped exactly as its dump() escapes
// them, so that a large answer is written once, straight into its body.
#include <algorithm>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tunnel {

// `value` as dump() writes it compactly. Invalid UTF-8 never reaches an answer: it is
// replaced rather than failing the answer.
inline std::string json_dump(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// `text` as a JSON string, escaped as dump() escapes it. Inline: the encoders of a large
// answer call it for every title and trace name.
inline void append_json_string(std::string& out, std::string_view text) {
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
            const std::string escaped = json_dump(nlohmann::ordered_json(std::string(run_end, other_end)));
            out.append(escaped, 1, escaped.size() - 2);
        }
        at = other_end;
    }
    out.push_back('"');
}


}  // namespace tunnel
