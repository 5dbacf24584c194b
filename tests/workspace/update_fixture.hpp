#pragma once
// Small helpers for driving the main update in tests: data URLs built from CSV texts,
// requests that carry the page's initial field texts, and readers of the answer.
#include <string>
#include <string_view>

#include "app/workspace/update.hpp"
#include "tests/support/data_url.hpp"

namespace tunnel::update_testing {

using testing_support::data_url;

// Three objects, 1, 2 and 3, with two indicators: 1 and 2 close together, 3 far away.
inline constexpr const char* three_rows = "id,a,b\n1,0.1,0.2\n2,0.2,0.2\n3,0.9,0.8\n";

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
