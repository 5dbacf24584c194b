#pragma once
// JSON texts written by hand beside nlohmann::json, escaped exactly as its dump() escapes
// them, so that a large answer is written once, straight into its body.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tunnel {

// `value` as dump() writes it compactly. Invalid UTF-8 never reaches an answer: it is
// replaced rather than failing the answer.
std::string json_dump(const nlohmann::ordered_json& value);

// `text` as a JSON string, escaped as dump() escapes it.
void append_json_string(std::string& out, std::string_view text);

}  // namespace tunnel
