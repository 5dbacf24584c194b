// The Lato faces read from their files, and the stylesheet that names them.
#include "app/web/fonts.hpp"

#include <fstream>
#include <iterator>
#include <sstream>

namespace tunnel {

namespace {

std::optional<std::string> read_file(const char* path) {
    // Binary mode keeps the font bytes exact on platforms where text mode would translate line
    // ends.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in && !in.eof()) return std::nullopt;
    // Calling str() on an rvalue moves the buffer out, sparing a second copy of the whole font.
    return std::move(bytes).str();
}

// The weight goes into both the rule and the URL, so 400 yields /fonts/lato-400.ttf.
std::string font_face(int weight) {
    const std::string w = std::to_string(weight);
    return "@font-face {\n"
           "  font-family: 'Lato';\n"
           "  font-style: normal;\n"
           "  font-weight: " + w + ";\n"
           "  font-display: swap;\n"
           "  src: url(/fonts/lato-" + w + ".ttf) format('truetype');\n"
           "}\n";
}

}  // namespace

lato_fonts load_lato_fonts(const char* regular_path, const char* bold_path) {
    return {read_file(regular_path), read_file(bold_path)};
}

std::string lato_stylesheet(const lato_fonts& fonts) {
    std::string css;
    // An absent face gets no rule: with bold alone, the stylesheet holds just the 700 one.
    if (fonts.regular) css += font_face(400);
    if (fonts.bold) css += font_face(700);
    return css;
}

}  // namespace tunnel
