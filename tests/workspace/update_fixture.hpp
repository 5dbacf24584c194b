#pragma once
// Small helpers for driving the main update in tests: data URLs built from CSV texts,
// requests that carry the page's initial field texts, and readers of the answer.
#include <string>
#include <string_view>

#include "app/workspace/workspace.hpp"

namespace tunnel::update_testing {

// The data URL a browser makes of a file with the text `csv`.
inline std::string data_url(std::string_view csv) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "data:text/csv;base64,";
    std::size_t i = 0;
    for (; i + 2 < csv.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(csv[i]) << 16) | (static_cast<unsigned char>(csv[i + 1]) << 8) |
                     static_cast<unsigned char>(csv[i + 2]);
        out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], alphabet[v & 63]};
    }
    if (csv.size() - i == 1) {
        unsigned v = static_cast<unsigned char>(csv[i]) << 16;
        out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], '=', '='};
    } else if (csv.size() - i == 2) {
        unsigned v = (static_cast<unsigned char>(csv[i]) << 16) | (static_cast<unsigned char>(csv[i + 1]) << 8);
        out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
    }
    return out;
}

// A request as a freshly loaded page sends it: the initial field texts, no uploads, no clicks.
inline update_request page_request() {
    update_request request;
    request.input3 = "0.1";
    request.input4 = "0.0";
    request.input_t = "100";
    request.input5 = "abs";
    request.input6 = "fixed";
    return request;
}

// The status text of an answer, or "" when the answer shows none.
inline std::string status_text(const update_answer& answer) {
    for (const auto& node : answer.wrapper_content) {
        if (node.kind == content_node::node_kind::text) return node.text;
    }
    return "";
}

}  // namespace tunnel::update_testing
