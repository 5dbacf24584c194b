#pragma once
// Plain records for what an update answer puts into the page; the web layer encodes them.
#include <string>
#include <utility>
#include <vector>

namespace tunnel {

// Style keys in camel case, in order; replaces an element's whole inline style.
using display_style = std::vector<std::pair<std::string, std::string>>;

inline display_style shown_style() { return {{"display", "block"}}; }
inline display_style hidden_style() { return {{"display", "none"}}; }

// One node of a block's content: a text, a line break, or a link with its attributes
// (id, href, download, target, ...) and its text.
struct content_node {
    enum class node_kind { text, line_break, link };
    node_kind kind = node_kind::text;
    std::string text;
    std::vector<std::pair<std::string, std::string>> attributes;  // links only
};

struct chart_trace {
    std::string name;
    std::vector<double> y;  // one per indicator; NaN where undefined
    std::string colour;     // a CSS named colour
};

// One interactive chart, shown in a block of class "card".
struct chart_card {
    std::string title;
    std::vector<std::string> categories;  // indicator names
    std::vector<chart_trace> traces;
};

}  // namespace tunnel
