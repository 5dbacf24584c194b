#pragma once
// Plain records for what an update answer puts into the page; the web layer encodes them.
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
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

// The interactive charts of one draw, one card (a block of class "card") per pattern
// number from 0, titled "pattern <number>", packed in a few arrays: card c shows traces
// first[c] to first[c + 1] - 1, its members' in the colour chart_member_colour, then the
// mean's, named "pattern", in chart_mean_colour. Trace t is named
// names[name_ends[t - 1], name_ends[t]) and has m values, one per category (NaN where
// undefined), kept as the page reads them: little-endian 64-bit floats, trace after trace.
inline constexpr const char* chart_member_colour = "LightSkyBlue";
inline constexpr const char* chart_mean_colour = "MediumPurple";

struct chart_set {
    std::vector<std::string> categories;  // indicator names, every card's
    std::vector<std::size_t> first{0};    // cards + 1 entries
    std::string names;
    std::vector<std::size_t> name_ends;   // one per trace
    std::string values;                   // 8 * m bytes per trace

    std::size_t size() const { return first.size() - 1; }
    bool empty() const { return size() == 0; }
    std::size_t trace_count() const { return name_ends.size(); }
    std::string_view name(std::size_t trace) const {
        const std::size_t start = trace == 0 ? 0 : name_ends[trace - 1];
        return std::string_view(names).substr(start, name_ends[trace] - start);
    }
    // Value c of trace t.
    double value(std::size_t trace, std::size_t c) const {
        double y;
        std::memcpy(&y, values.data() + (trace * categories.size() + c) * sizeof(double), sizeof y);
        return y;
    }
};

}  // namespace tunnel
