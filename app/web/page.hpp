#pragma once
// The workbench page and the browser-side files it loads, all compiled into the program.
#include <span>
#include <string>
#include <string_view>

namespace tunnel {

// Files embedded at build time (see CMakeLists.txt).
std::string_view page_html();     // the page template
std::string_view page_js();       // the page's own script, the module the page loads
std::string_view chart_umd_js();  // Chart.js, the interactive chart renderer

// The page's own script modules, each served at its path: page.js and the modules it imports.
struct page_script {
    std::string_view path;
    std::string_view (*text)();
};
std::span<const page_script> page_scripts();
// The script served at `path`, or null.
const page_script* find_page_script(std::string_view path);

// The query of the Lato stylesheet the page links to.
inline constexpr std::string_view font_stylesheet_path = "/css2?family=Lato:wght@400;700&display=swap";

// The page with its stylesheet link pointing at `font_service_url` + font_stylesheet_path;
// an empty base address means this server itself.
std::string build_page(std::string_view font_service_url);

// Text made safe for an HTML attribute value or element text.
std::string html_escape(std::string_view text);

}  // namespace tunnel
