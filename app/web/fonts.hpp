#pragma once
// The Lato faces that the page's stylesheet link gets from this server by default.
#include <optional>
#include <string>

namespace tunnel {

struct lato_fonts {
    std::optional<std::string> regular;  // weight 400, TrueType bytes
    std::optional<std::string> bold;     // weight 700
};

inline constexpr const char* lato_regular_path = "/usr/share/fonts/truetype/lato/Lato-Regular.ttf";
inline constexpr const char* lato_bold_path = "/usr/share/fonts/truetype/lato/Lato-Bold.ttf";

// Reads both faces from the given files; a face that cannot be read stays absent.
lato_fonts load_lato_fonts(const char* regular_path = lato_regular_path,
                           const char* bold_path = lato_bold_path);

// The @font-face stylesheet for the faces present, pointing at /fonts/lato-400.ttf and
// /fonts/lato-700.ttf; empty when neither is present.
std::string lato_stylesheet(const lato_fonts& fonts);

}  // namespace tunnel
