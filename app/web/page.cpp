// The page as the program serves it: the table of its embedded scripts by path, and the page
// built with the link to its font stylesheet.
#include "app/web/page.hpp"

#include <algorithm>
#include <iterator>

#include "mathmodel/error.hpp"

namespace tunnel {

// page_script_table: page.js and the modules it imports, floor by floor from the bottom, as
// app/web/CMakeLists.txt lists them.
#include "page_scripts.inc"

namespace {
constexpr std::string_view font_link_placeholder = "@FONT_STYLESHEET_HREF@";
}  // namespace

std::span<const page_script> page_scripts() { return page_script_table; }

const page_script* find_page_script(std::string_view path) {
    const auto found = std::find_if(std::begin(page_script_table), std::end(page_script_table),
                                    [&](const page_script& script) { return script.path == path; });
    return found == std::end(page_script_table) ? nullptr : found;
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string build_page(std::string_view font_service_url) {
    std::string page(page_html());
    // White space after the closing tags would become a text node of the body.
    while (!page.empty() && (page.back() == '\n' || page.back() == '\r' || page.back() == ' ')) page.pop_back();
    const auto at = page.find(font_link_placeholder);
    if (at == std::string::npos) throw error("the page template has no stylesheet placeholder");
    while (!font_service_url.empty() && font_service_url.back() == '/') font_service_url.remove_suffix(1);
    std::string href(font_service_url);
    href += font_stylesheet_path;
    page.replace(at, font_link_placeholder.size(), html_escape(href));
    return page;
}

}  // namespace tunnel
