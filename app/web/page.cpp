#include "app/web/page.hpp"

#include <algorithm>
#include <array>

#include "mathmodel/error.hpp"

namespace tunnel {

std::string_view page_dom_js();
std::string_view page_cards_js();
std::string_view page_trace_path_js();
std::string_view page_net_js();
std::string_view page_controls_js();
std::string_view page_plot_js();
std::string_view page_traces_js();
std::string_view page_progress_js();
std::string_view page_charts_js();
std::string_view page_find_js();
std::string_view page_means_js();
std::string_view page_answer_js();
std::string_view page_update_js();
std::string_view page_explore_js();

namespace {
constexpr std::string_view font_link_placeholder = "@FONT_STYLESHEET_HREF@";

// page.js and the modules it imports, floor by floor from the bottom; a module is listed here
// and in the page_files of CMakeLists.txt.
constexpr auto scripts = std::to_array<page_script>({
    {"/page.js", page_js},
    {"/page_dom.js", page_dom_js},
    {"/page_cards.js", page_cards_js},
    {"/page_trace_path.js", page_trace_path_js},
    {"/page_net.js", page_net_js},
    {"/page_controls.js", page_controls_js},
    {"/page_plot.js", page_plot_js},
    {"/page_traces.js", page_traces_js},
    {"/page_progress.js", page_progress_js},
    {"/page_charts.js", page_charts_js},
    {"/page_find.js", page_find_js},
    {"/page_means.js", page_means_js},
    {"/page_answer.js", page_answer_js},
    {"/page_update.js", page_update_js},
    {"/page_explore.js", page_explore_js},
});
}  // namespace

std::span<const page_script> page_scripts() { return scripts; }

const page_script* find_page_script(std::string_view path) {
    const auto found = std::find_if(scripts.begin(), scripts.end(),
                                    [&](const page_script& script) { return script.path == path; });
    return found == scripts.end() ? nullptr : &*found;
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
