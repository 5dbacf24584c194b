#pragma once
// Off-screen drawing of one pattern's line chart into a 640x480 PNG image with Cairo.
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/web/png_image.hpp"
#include "mathmodel/find_patterns.hpp"

namespace tunnel {

inline constexpr int chart_width = 640;
inline constexpr int chart_height = 480;

// Pixel rectangle of the plot area; lines are cut off at its edges.
struct plot_area {
    double left = 0;
    double top = 0;
    double right = 0;
    double bottom = 0;
};

// One shown tick label of the horizontal axis.
struct axis_label {
    std::size_t position = 0;  // indicator index
    std::string text;          // cleaned, shortened to fit
};

// Everything that depends only on the indicator names; computed once per archive.
struct chart_layout {
    plot_area plot;
    double x_min = 0;  // data range of the horizontal axis
    double x_max = 0;
    bool vertical_labels = false;    // rotated when the names do not fit side by side
    std::vector<axis_label> labels;  // every indicator, or every n-th one when crowded
    // What every image shares, drawn once: the white canvas with the frame, the ticks and
    // their labels, as Cairo RGB24 rows of the chart's stride, with its encoding worked out.
    // Without it, each image draws them itself.
    std::shared_ptr<const png_frame> frame;
};

chart_layout make_chart_layout(const std::vector<std::string>& indicators);

// Draws pattern `number`: the rows `members` of `data` in blue, their mean in red on top,
// the title and the member count, and returns the PNG bytes. The member lines are
// rasterised in bulk as one opaque colour (a pixel takes the most any line covers it, and
// a pixel already covered whole is passed over), the mean the same way over them, and the
// texts with Cairo on top.
std::string draw_chart_png(const chart_layout& layout, pattern_number number, const matrix& data,
                           std::span<const std::size_t> members);

// Checks that the chart font resolves to a usable face and that text can be drawn.
// Throws tunnel::error otherwise.
void check_chart_text();

// Valid UTF-8 without control characters, at most `max_chars` characters: invalid bytes
// become U+FFFD, control characters a space.
std::string printable_text(std::string_view text, std::size_t max_chars);

}  // namespace tunnel
