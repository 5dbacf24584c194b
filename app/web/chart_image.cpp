// One pattern's line chart drawn into an RGB24 image, the member lines and their mean by our own rasteriser and the texts with Cairo, and encoded as PNG.
#include "app/web/chart_image.hpp"

#include <cairo-ft.h>
#include <cairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numbers>
#include <utility>

#include "app/web/png_image.hpp"
#include "app/web/utf8.hpp"
#include "mathmodel/error.hpp"

namespace tunnel {

namespace {

constexpr const char* font_family = "DejaVu Sans";
constexpr double title_size = 17;
constexpr double tick_size = 13;
constexpr double count_size = 14;

constexpr double plot_left = 64;
constexpr double plot_right = 600;
constexpr double plot_top = 44;
constexpr double min_bottom_margin = 36;
constexpr double tick_length = 4;
constexpr double label_gap = 3;
constexpr double label_spacing = 8;      // least room between two horizontal labels
constexpr double max_label_width = 130;  // longer names are shortened with an ellipsis
constexpr std::size_t max_label_chars = 200;

constexpr double data_line_width = 2.0;
// Values are clamped to this before mapping so that pixel coordinates stay small
// enough for Cairo's fixed-point rasterizer; the visible part of a line does not change.
constexpr double value_limit = 1e6;
constexpr double clip_margin = 8;  // lines are cut a little outside the plot area first

struct surface_deleter {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct context_deleter {
    void operator()(cairo_t* context) const { cairo_destroy(context); }
};
using surface_ptr = std::unique_ptr<cairo_surface_t, surface_deleter>;
using context_ptr = std::unique_ptr<cairo_t, context_deleter>;

surface_ptr checked(cairo_surface_t* created) {
    surface_ptr surface(created);
    cairo_status_t status = cairo_surface_status(surface.get());
    if (status != CAIRO_STATUS_SUCCESS) {
        throw error(std::string("cannot create a chart image surface: ") + cairo_status_to_string(status));
    }
    return surface;
}

surface_ptr make_surface(int width, int height) {
    return checked(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
}

// The chart-sized pixels that this thread draws in, kept from image to image: the frame of
// the last image drawn, but for the blocks that image changed (a fresh 1.2 MB block per
// image would cost page faults, and copying all of the frame each time, time).
struct chart_canvas {
    std::vector<unsigned char> pixels;
    std::uint64_t frame_serial = 0;  // the frame `pixels` holds; 0: none or unknown
    std::vector<std::uint32_t> changed;
};

chart_canvas& thread_canvas() {
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, chart_width);
    thread_local chart_canvas canvas{std::vector<unsigned char>(static_cast<std::size_t>(stride) * chart_height), 0, {}};
    return canvas;
}

surface_ptr make_chart_surface(chart_canvas& canvas) {
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, chart_width);
    return checked(cairo_image_surface_create_for_data(canvas.pixels.data(), CAIRO_FORMAT_RGB24, chart_width,
                                                       chart_height, stride));
}

// Makes `canvas` hold `frame`, putting back only what the last image over it changed.
void restore_frame(chart_canvas& canvas, const png_frame& frame) {
    if (canvas.frame_serial != frame.serial) {
        std::memcpy(canvas.pixels.data(), frame.pixels.data(), frame.pixels.size());
    } else {
        const auto per_row = static_cast<std::uint32_t>(frame.blocks_per_row());
        const auto block_pixels = static_cast<std::size_t>(frame.block_pixels);
        for (std::uint32_t b : canvas.changed) {
            const std::size_t first = static_cast<std::size_t>(b % per_row) * block_pixels;
            const std::size_t count = std::min(block_pixels, static_cast<std::size_t>(frame.width) - first);
            const std::size_t at = static_cast<std::size_t>(b / per_row) * static_cast<std::size_t>(frame.stride) + 4 * first;
            std::memcpy(canvas.pixels.data() + at, frame.pixels.data() + at, 4 * count);
        }
    }
    canvas.frame_serial = 0;  // until the next image's changes are known
    canvas.changed.clear();
}

context_ptr make_context(cairo_surface_t* surface) {
    context_ptr context(cairo_create(surface));
    cairo_status_t status = cairo_status(context.get());
    if (status != CAIRO_STATUS_SUCCESS) {
        throw error(std::string("cannot create a chart drawing context: ") + cairo_status_to_string(status));
    }
    return context;
}

void check_status(cairo_t* context, const char* what) {
    cairo_status_t status = cairo_status(context);
    if (status != CAIRO_STATUS_SUCCESS) {
        throw error(std::string(what) + ": " + cairo_status_to_string(status));
    }
}

void use_font(cairo_t* context, double size) {
    cairo_select_font_face(context, font_family, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(context, size);
}

double text_width(cairo_t* context, const std::string& text) {
    cairo_text_extents_t extents;
    cairo_text_extents(context, text.c_str(), &extents);
    return extents.x_advance;
}

// Edges (of lines and of glyphs) are shaded in 16 steps, each colour channel a multiple of
// 17, rather than Cairo's 256: to the eye the same, and an image then has few enough
// colours (some 50 in place of 500) to be written with a palette, a byte a pixel, in less
// than half the bytes.
constexpr int edge_steps = 15;
constexpr int edge_step = 255 / edge_steps;

// A pixel rectangle, its right and bottom edges excluded.
struct pixel_box {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

// Rounds each colour channel inside `box` (cut to the image) to the edge steps.
void round_to_edge_steps(unsigned char* pixels, int stride, pixel_box box) {
    static const std::array<unsigned char, 256> rounded = [] {
        std::array<unsigned char, 256> table{};
        for (int v = 0; v < 256; ++v) table[v] = static_cast<unsigned char>((v + edge_step / 2) / edge_step * edge_step);
        return table;
    }();
    box = {std::max(box.left, 0), std::max(box.top, 0), std::min(box.right, chart_width),
           std::min(box.bottom, chart_height)};
    for (int y = box.top; y < box.bottom; ++y) {
        unsigned char* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = box.left; x < box.right; ++x) {
            auto* pixel = reinterpret_cast<std::uint32_t*>(row) + x;
            const std::uint32_t p = *pixel;
            const std::uint32_t red = rounded[p >> 16 & 0xFF];
            const std::uint32_t green = rounded[p >> 8 & 0xFF];
            *pixel = red << 16 | green << 8 | rounded[p & 0xFF];
        }
    }
}

// The pixels that `text` drawn from the current point may touch.
pixel_box text_box(cairo_t* context, const std::string& text) {
    cairo_text_extents_t extents;
    cairo_text_extents(context, text.c_str(), &extents);
    double x = 0;
    double y = 0;
    cairo_get_current_point(context, &x, &y);
    return {static_cast<int>(std::floor(x + extents.x_bearing)) - 1, static_cast<int>(std::floor(y + extents.y_bearing)) - 1,
            static_cast<int>(std::ceil(x + extents.x_bearing + extents.width)) + 2,
            static_cast<int>(std::ceil(y + extents.y_bearing + extents.height)) + 2};
}

// Byte offsets at which each character of valid UTF-8 `text` starts, plus text.size().
std::vector<std::size_t> char_starts(const std::string& text) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
    }
    starts.push_back(text.size());
    return starts;
}

// `text` itself when it fits `width`; otherwise its head and tail around an ellipsis, as
// many whole characters as fit (names often differ only at their ends).
std::string fit_text(cairo_t* context, const std::string& text, double width) {
    if (text_width(context, text) <= width) return text;
    static const std::string ellipsis = "\u2026";
    const std::vector<std::size_t> starts = char_starts(text);
    const std::size_t chars = starts.size() - 1;
    auto shortened = [&](std::size_t kept) {
        const std::size_t tail = kept / 2;
        return text.substr(0, starts[kept - tail]) + ellipsis + text.substr(starts[chars - tail]);
    };
    std::size_t low = 0;      // keeping `low` characters fits
    std::size_t high = chars;  // keeping `high` characters does not
    while (high - low > 1) {
        const std::size_t mid = low + (high - low) / 2;
        if (text_width(context, shortened(mid)) <= width) {
            low = mid;
        } else {
            high = mid;
        }
    }
    return shortened(low);
}

struct point {
    double x;
    double y;
};

double x_pixel(const chart_layout& layout, double x) {
    return layout.plot.left + (x - layout.x_min) / (layout.x_max - layout.x_min) * (layout.plot.right - layout.plot.left);
}

double y_pixel(const chart_layout& layout, double y) {
    y = std::clamp(y, -value_limit, value_limit);
    return layout.plot.bottom - y * (layout.plot.bottom - layout.plot.top);
}

// Cuts segment a-b to `box` (Liang-Barsky). False when nothing of it is inside.
bool clip_segment(point& a, point& b, const plot_area& box, bool& start_cut, bool& end_cut) {
    double t0 = 0;
    double t1 = 1;
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    auto edge = [&](double p, double q) {  // keeps the part where p * t <= q
        if (p == 0) return q >= 0;
        double r = q / p;
        if (p < 0) {
            if (r > t1) return false;
            t0 = std::max(t0, r);
        } else {
            if (r < t0) return false;
            t1 = std::min(t1, r);
        }
        return true;
    };
    if (!edge(-dx, a.x - box.left) || !edge(dx, box.right - a.x) || !edge(-dy, a.y - box.top) ||
        !edge(dy, box.bottom - a.y)) {
        return false;
    }
    start_cut = t0 > 0;
    end_cut = t1 < 1;
    const point from{a.x + t0 * dx, a.y + t0 * dy};
    const point to{a.x + t1 * dx, a.y + t1 * dy};
    a = from;
    b = to;
    return true;
}

// The coverage of the member lines over the plot area, one byte per pixel (255: covered
// whole), column by column, kept by each drawing thread from image to image. Each column
// also links every row to the first row from it on that is not yet covered whole, so that
// a line over pixels already covered whole passes them by in a step or two.
struct coverage_mask {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    std::vector<unsigned char> cover;  // column after column
    std::vector<std::int32_t> open;    // per column height + 1 links; a root is open
    // Per column the rows the image under way may have changed (first > last: none), so
    // that the next image resets and reads those alone.
    std::vector<std::pair<int, int>> changed;

    void reset(const plot_area& plot) {
        const int new_left = static_cast<int>(plot.left);
        const int new_top = static_cast<int>(plot.top);
        const int new_width = std::max(0, static_cast<int>(plot.right) - new_left);
        const int new_height = std::max(0, static_cast<int>(plot.bottom) - new_top);
        if (new_left == left && new_top == top && new_width == width && new_height == height &&
            changed.size() == static_cast<std::size_t>(width)) {
            for (int col = 0; col < width; ++col) {
                auto& [first, last] = changed[static_cast<std::size_t>(col)];
                if (first > last) continue;
                std::fill(column(col) + first, column(col) + last + 1, 0);
                std::int32_t* links = column_links(col);
                for (int row = first; row <= last; ++row) links[row] = row;
                first = height;
                last = -1;
            }
            return;
        }
        left = new_left;
        top = new_top;
        width = new_width;
        height = new_height;
        cover.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
        open.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height + 1));
        for (int col = 0; col < width; ++col) {
            std::int32_t* links = column_links(col);
            for (int row = 0; row <= height; ++row) links[row] = row;
        }
        changed.assign(static_cast<std::size_t>(width), {height, -1});
    }

    // Rows `from` to `to` of column `col` are about to change.
    void change(int col, int from, int to) {
        auto& [first, last] = changed[static_cast<std::size_t>(col)];
        first = std::min(first, from);
        last = std::max(last, to);
    }

    std::int32_t* column_links(int col) { return open.data() + static_cast<std::size_t>(col) * (height + 1); }
    unsigned char* column(int col) { return cover.data() + static_cast<std::size_t>(col) * height; }

    // The first row from `row` on in this column that is not covered whole (height: none).
    static std::int32_t first_open(std::int32_t* links, std::int32_t row) {
        std::int32_t root = row;
        while (links[root] != root) root = links[root];
        while (links[row] != root) row = std::exchange(links[row], root);
        return root;
    }
};

// Adds the segment a-b, drawn data_line_width wide with round ends, to the mask. A pixel
// is covered by how far its centre lies inside the line's edge, up to one pixel, and takes
// the most of that and what it had.
void cover_segment(coverage_mask& mask, point a, point b) {
    constexpr double half = data_line_width / 2;
    constexpr double reach = half + 0.5;  // beyond this from the line's centre, nothing
    if (b.x < a.x) std::swap(a, b);
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    const double length2 = dx * dx + dy * dy;
    const int col_from = std::max(0, static_cast<int>(std::floor(a.x - reach)) - mask.left);
    const int col_to = std::min(mask.width - 1, static_cast<int>(std::ceil(b.x + reach)) - mask.left);
    for (int col = col_from; col <= col_to; ++col) {
        const double cx = mask.left + col + 0.5;
        // The rows within reach: those of the part of the segment within reach across.
        double t0 = 0;
        double t1 = 1;
        if (dx > 1e-9) {
            t0 = std::max(0.0, (cx - reach - a.x) / dx);
            t1 = std::min(1.0, (cx + reach - a.x) / dx);
            if (t0 > t1) continue;
        }
        const double y0 = a.y + t0 * dy;
        const double y1 = a.y + t1 * dy;
        const int row_from = std::max(0, static_cast<int>(std::floor(std::min(y0, y1) - reach)) - mask.top);
        const int row_to = std::min(mask.height - 1, static_cast<int>(std::ceil(std::max(y0, y1) + reach)) - mask.top);
        if (row_from > row_to) continue;
        mask.change(col, row_from, row_to);
        std::int32_t* links = mask.column_links(col);
        unsigned char* cover = mask.column(col);
        for (std::int32_t row = coverage_mask::first_open(links, row_from); row <= row_to;
             row = coverage_mask::first_open(links, row + 1)) {
            const double px = cx - a.x;
            const double py = mask.top + row + 0.5 - a.y;
            const double t = length2 > 0 ? std::clamp((px * dx + py * dy) / length2, 0.0, 1.0) : 0.0;
            const double ex = px - t * dx;
            const double ey = py - t * dy;
            // Out of reach or covered whole are told by the squared distance alone; the
            // root is taken for the rim between.
            const double distance2 = ex * ex + ey * ey;
            if (distance2 >= reach * reach) continue;
            if (distance2 <= (reach - 1) * (reach - 1)) {
                cover[row] = 255;
                links[row] = row + 1;
                continue;
            }
            const double coverage = reach - std::sqrt(distance2);
            const auto value = static_cast<unsigned char>(static_cast<int>(coverage * edge_steps + 0.5) * edge_step);
            if (value > cover[row]) cover[row] = value;
        }
    }
}

// The segments drawn into the mask of the image under way, by indicator position and
// ends, so that a segment drawn already is not drawn again: the members of a pattern lie
// close together, and on the half-pixel grid many of their segments are the same. Kept by
// each drawing thread; a new image starts a new generation instead of clearing it.
struct drawn_segments {
    static constexpr std::size_t slots = std::size_t{1} << 18;
    static constexpr std::size_t most = slots / 2;  // past this many, the rest is drawn
    std::vector<std::uint64_t> keys = std::vector<std::uint64_t>(slots);
    std::vector<std::uint32_t> generations = std::vector<std::uint32_t>(slots, 0);
    std::uint32_t generation = 0;
    std::size_t count = 0;

    void reset() {
        if (++generation == 0) {
            std::fill(generations.begin(), generations.end(), 0);
            generation = 1;
        }
        count = 0;
    }

    // True the first time `key` comes in the image under way.
    bool first(std::uint64_t key) {
        if (count >= most) return true;
        std::size_t slot = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 46);
        while (generations[slot] == generation) {
            if (keys[slot] == key) return false;
            slot = (slot + 1) & (slots - 1);
        }
        generations[slot] = generation;
        keys[slot] = key;
        ++count;
        return true;
    }
};

// A pixel row snapped to the half-pixel grid, as a key part; none far outside the image.
constexpr double snap_limit = 8192;
double snapped(double y) { return std::abs(y) < snap_limit ? std::round(y * 2) / 2 : y; }
std::uint64_t snap_key(double y) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(y * 2) + 2 * static_cast<std::int64_t>(snap_limit)); }

// The member's line through (j, values[j]) into the mask, its ends on the half-pixel grid;
// a value that is not finite breaks it.
void cover_polyline(coverage_mask& mask, drawn_segments& drawn, const chart_layout& layout,
                    std::span<const double> values) {
    const plot_area box{layout.plot.left - clip_margin, layout.plot.top - clip_margin,
                        layout.plot.right + clip_margin, layout.plot.bottom + clip_margin};
    for (std::size_t j = 0; j + 1 < values.size(); ++j) {
        if (!std::isfinite(values[j]) || !std::isfinite(values[j + 1])) continue;
        point a{x_pixel(layout, static_cast<double>(j)), snapped(y_pixel(layout, values[j]))};
        point b{x_pixel(layout, static_cast<double>(j + 1)), snapped(y_pixel(layout, values[j + 1]))};
        if (std::abs(a.y) < snap_limit && std::abs(b.y) < snap_limit && j < (1u << 20) &&
            !drawn.first(static_cast<std::uint64_t>(j) << 40 | snap_key(a.y) << 20 | snap_key(b.y))) {
            continue;
        }
        bool start_cut = false;
        bool end_cut = false;
        if (!clip_segment(a, b, box, start_cut, end_cut)) continue;
        cover_segment(mask, a, b);
    }
}

// The coverage of the member lines of the image under way on this thread.
coverage_mask& member_mask() {
    thread_local coverage_mask mask;
    return mask;
}

// The member lines in blue over the white plot area of `pixels` (Cairo RGB24 rows).
void draw_members(unsigned char* pixels, int stride, const chart_layout& layout, const matrix& data,
                  std::span<const std::size_t> members) {
    coverage_mask& mask = member_mask();
    thread_local drawn_segments drawn;
    mask.reset(layout.plot);
    drawn.reset();
    if (mask.width == 0 || mask.height == 0 || members.empty()) return;
    for (std::size_t row : members) cover_polyline(mask, drawn, layout, data.row(row));
    for (int col = 0; col < mask.width; ++col) {
        const unsigned char* cover = mask.column(col);
        auto* out = reinterpret_cast<std::uint32_t*>(pixels + static_cast<std::ptrdiff_t>(mask.top) * stride) + mask.left + col;
        const auto [first, last] = mask.changed[static_cast<std::size_t>(col)];
        for (int row = first; row <= last; ++row) {
            if (cover[row] == 0) continue;
            const std::uint32_t rest = 255u - cover[row];  // blue over white
            out[static_cast<std::ptrdiff_t>(row) * (stride / 4)] = rest << 16 | rest << 8 | 255u;
        }
    }
}

// The mean of the members in red over `pixels`, rasterised as the member lines are (its
// ends on the same grid, so that it covers a lone member whole), cut off at the plot area.
// Called after draw_members: the mean of a lone member is that member's line, whose
// coverage is taken as it is.
void draw_mean(unsigned char* pixels, int stride, const chart_layout& layout, const matrix& data,
               std::span<const std::size_t> members) {
    thread_local coverage_mask own_mask;
    thread_local drawn_segments drawn;
    const bool lone = members.size() == 1;
    coverage_mask& mask = lone ? member_mask() : own_mask;
    if (!lone) {
        mask.reset(layout.plot);
        drawn.reset();
    }
    if (mask.width == 0 || mask.height == 0 || members.empty()) return;
    if (!lone) {
        std::vector<double> mean(data.cols, 0.0);
        for (std::size_t row : members) {
            std::span<const double> values = data.row(row);
            for (std::size_t c = 0; c < data.cols; ++c) mean[c] += values[c];
        }
        for (double& value : mean) value /= static_cast<double>(members.size());
        cover_polyline(mask, drawn, layout, mean);
    }
    for (int col = 0; col < mask.width; ++col) {
        const unsigned char* cover = mask.column(col);
        auto* out = reinterpret_cast<std::uint32_t*>(pixels + static_cast<std::ptrdiff_t>(mask.top) * stride) + mask.left + col;
        const auto [first, last] = mask.changed[static_cast<std::size_t>(col)];
        for (int row = first; row <= last; ++row) {
            const std::uint32_t a = cover[row];
            if (a == 0) continue;
            std::uint32_t& pixel = out[static_cast<std::ptrdiff_t>(row) * (stride / 4)];
            const std::uint32_t rest = 255u - a;  // red over what is there
            const std::uint32_t r = ((pixel >> 16 & 0xFF) * rest + 255u * a + 127) / 255;
            const std::uint32_t g = ((pixel >> 8 & 0xFF) * rest + 127) / 255;
            const std::uint32_t b = ((pixel & 0xFF) * rest + 127) / 255;
            pixel = r << 16 | g << 8 | b;
        }
    }
}

void draw_axes(cairo_t* context, const chart_layout& layout) {
    const plot_area& plot = layout.plot;
    cairo_set_source_rgb(context, 0, 0, 0);
    cairo_set_line_width(context, 1.0);
    cairo_set_line_cap(context, CAIRO_LINE_CAP_BUTT);
    // The frame runs just outside the plot area, on whole pixels.
    cairo_rectangle(context, plot.left - 0.5, plot.top - 0.5, plot.right - plot.left + 1,
                    plot.bottom - plot.top + 1);
    cairo_stroke(context);

    use_font(context, tick_size);
    cairo_font_extents_t font;
    cairo_font_extents(context, &font);
    const double cap_height = 0.73 * tick_size;

    for (int step = 0; step <= 5; ++step) {
        const double value = step / 5.0;
        const double y = std::round(y_pixel(layout, value) - 0.5) + 0.5;
        cairo_move_to(context, plot.left - 0.5 - tick_length, y);
        cairo_line_to(context, plot.left - 0.5, y);
        cairo_stroke(context);
        char text[8];
        std::snprintf(text, sizeof text, "%.1f", value);
        const double width = text_width(context, text);
        cairo_move_to(context, plot.left - tick_length - label_gap - 1 - width, y + cap_height / 2);
        cairo_show_text(context, text);
    }

    cairo_save(context);
    cairo_rectangle(context, 0, plot.bottom + 1, chart_width, chart_height - plot.bottom - 1);
    cairo_clip(context);
    const double label_top = plot.bottom + 0.5 + tick_length + label_gap;
    for (const axis_label& label : layout.labels) {
        const double x = std::round(x_pixel(layout, static_cast<double>(label.position)) - 0.5) + 0.5;
        cairo_move_to(context, x, plot.bottom + 0.5);
        cairo_line_to(context, x, plot.bottom + 0.5 + tick_length);
        cairo_stroke(context);
        const double width = text_width(context, label.text);
        if (layout.vertical_labels) {
            cairo_save(context);
            cairo_translate(context, x + cap_height / 2, label_top);
            cairo_rotate(context, -std::numbers::pi / 2);
            cairo_move_to(context, -width, 0);
            cairo_show_text(context, label.text.c_str());
            cairo_restore(context);
        } else {
            const double left = std::clamp(x - width / 2, 2.0, std::max(2.0, chart_width - 2 - width));
            cairo_move_to(context, left, label_top + font.ascent);
            cairo_show_text(context, label.text.c_str());
        }
    }
    cairo_restore(context);
}

// The title and the member count, over the lines; returns the pixels they may touch.
std::array<pixel_box, 2> draw_texts(cairo_t* cr, const chart_layout& layout, pattern_number number, std::size_t count) {
    cairo_set_source_rgb(cr, 0, 0, 0);
    use_font(cr, title_size);
    const std::string title = "pattern " + std::to_string(number);
    const double title_width = text_width(cr, title);
    cairo_move_to(cr, (layout.plot.left + layout.plot.right - title_width) / 2, layout.plot.top - 12);
    const pixel_box title_box = text_box(cr, title);
    cairo_show_text(cr, title.c_str());

    use_font(cr, count_size);
    const std::string members = std::to_string(count);
    cairo_move_to(cr, x_pixel(layout, 1.0), y_pixel(layout, 0.9));
    const pixel_box count_box = text_box(cr, members);
    cairo_show_text(cr, members.c_str());
    return {title_box, count_box};
}

// Draws the title and the member count over `surface`, their edges in the edge steps.
void draw_texts_in_steps(cairo_surface_t* surface, cairo_t* cr, const chart_layout& layout, pattern_number number,
                         std::size_t count) {
    const std::array<pixel_box, 2> boxes = draw_texts(cr, layout, number, count);
    cairo_surface_flush(surface);
    unsigned char* pixels = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (const pixel_box& box : boxes) round_to_edge_steps(pixels, stride, box);
    cairo_surface_mark_dirty(surface);
}

}  // namespace

std::string printable_text(std::string_view text, std::size_t max_chars) {
    std::string out;
    std::size_t chars = 0;
    std::size_t i = 0;
    while (i < text.size() && chars < max_chars) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::uint32_t code = 0xFFFD;
        std::size_t length = 1;
        std::size_t extra = 0;
        std::uint32_t lowest = 0;
        if (byte < 0x80) {
            code = byte;
        } else if (byte >= 0xC2 && byte <= 0xDF) {
            extra = 1, lowest = 0x80, code = byte & 0x1F;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            extra = 2, lowest = 0x800, code = byte & 0x0F;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            extra = 3, lowest = 0x10000, code = byte & 0x07;
        }
        if (extra > 0) {
            bool valid = i + extra < text.size();
            for (std::size_t k = 1; valid && k <= extra; ++k) {
                const auto next = static_cast<unsigned char>(text[i + k]);
                if ((next & 0xC0) != 0x80) {
                    valid = false;
                } else {
                    code = (code << 6) | (next & 0x3F);
                }
            }
            if (valid && code >= lowest && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF)) {
                length = extra + 1;
            } else {
                code = 0xFFFD;
            }
        }
        if (code < 0x20 || code == 0x7F || (code >= 0x80 && code < 0xA0)) code = ' ';
        append_utf8(out, code);
        i += length;
        ++chars;
    }
    return out;
}

chart_layout make_chart_layout(const std::vector<std::string>& indicators) {
    chart_layout layout;
    const std::size_t m = indicators.size();
    if (m >= 2) {
        const double pad = 0.05 * static_cast<double>(m - 1);
        layout.x_min = -pad;
        layout.x_max = static_cast<double>(m - 1) + pad;
    } else {
        // One position (or none) sits in the middle; x = 1, where the member count goes,
        // stays inside the plot area.
        layout.x_min = -1.5;
        layout.x_max = 1.5;
    }
    layout.plot = {plot_left, plot_top, plot_right, 0};

    surface_ptr surface = make_surface(1, 1);
    context_ptr context = make_context(surface.get());
    cairo_t* cr = context.get();
    use_font(cr, tick_size);
    cairo_font_extents_t font;
    cairo_font_extents(cr, &font);

    std::vector<std::string> texts;
    texts.reserve(m);
    double widest = 0;
    for (const std::string& name : indicators) {
        texts.push_back(fit_text(cr, printable_text(name, max_label_chars), max_label_width));
        widest = std::max(widest, text_width(cr, texts.back()));
    }
    check_status(cr, "cannot measure the axis labels");

    const double spacing = (plot_right - plot_left) / (layout.x_max - layout.x_min);
    std::size_t step = 1;
    double label_extent = font.ascent + font.descent;
    if (m >= 2 && widest + label_spacing > spacing) {
        layout.vertical_labels = true;
        step = static_cast<std::size_t>(std::ceil((font.ascent + font.descent) / spacing));
        step = std::max<std::size_t>(step, 1);
        label_extent = widest;
    }
    const double margin = std::max(min_bottom_margin, tick_length + label_gap + label_extent + 8);
    layout.plot.bottom = std::floor(chart_height - margin);

    for (std::size_t j = 0; j < m; j += step) layout.labels.push_back({j, std::move(texts[j])});

    // The frame, the ticks and their labels, drawn once for every image of the set.
    surface_ptr canvas = make_surface(chart_width, chart_height);
    context_ptr frame_context = make_context(canvas.get());
    cairo_set_source_rgb(frame_context.get(), 1, 1, 1);
    cairo_paint(frame_context.get());
    draw_axes(frame_context.get(), layout);
    check_status(frame_context.get(), "cannot draw the axes of the charts");
    cairo_surface_flush(canvas.get());
    unsigned char* frame = cairo_image_surface_get_data(canvas.get());
    const int stride = cairo_image_surface_get_stride(canvas.get());
    round_to_edge_steps(frame, stride, {0, 0, chart_width, chart_height});

    // A sample chart over it, a line of one member across the plot area, to fit the codes
    // of the images' encoding to what they draw as well.
    matrix sample{1, std::max<std::size_t>(m, 1), {}};
    for (std::size_t j = 0; j < sample.cols; ++j) sample.values.push_back(0.5 + 0.4 * std::sin(2.3 * static_cast<double>(j)));
    const std::size_t sample_member = 0;
    surface_ptr sample_canvas = make_surface(chart_width, chart_height);
    cairo_surface_flush(sample_canvas.get());
    unsigned char* drawn = cairo_image_surface_get_data(sample_canvas.get());
    std::memcpy(drawn, frame, static_cast<std::size_t>(stride) * chart_height);
    draw_members(drawn, stride, layout, sample, {&sample_member, 1});
    draw_mean(drawn, stride, layout, sample, {&sample_member, 1});
    cairo_surface_mark_dirty(sample_canvas.get());
    context_ptr sample_context = make_context(sample_canvas.get());
    draw_texts_in_steps(sample_canvas.get(), sample_context.get(), layout, 12345, 1);
    check_status(sample_context.get(), "cannot draw a sample chart");
    cairo_surface_flush(sample_canvas.get());

    layout.frame = make_png_frame(frame, chart_width, chart_height, stride, drawn);
    return layout;
}

std::string draw_chart_png(const chart_layout& layout, pattern_number number, const matrix& data,
                           std::span<const std::size_t> members) {
    chart_canvas& canvas = thread_canvas();
    surface_ptr surface = make_chart_surface(canvas);
    unsigned char* pixels = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    const bool shared_frame = layout.frame && layout.frame->width == chart_width &&
                              layout.frame->height == chart_height && layout.frame->stride == stride;
    if (shared_frame) {
        cairo_surface_flush(surface.get());
        restore_frame(canvas, *layout.frame);
        draw_members(pixels, stride, layout, data, members);
        draw_mean(pixels, stride, layout, data, members);
        cairo_surface_mark_dirty(surface.get());
    }
    context_ptr context = make_context(surface.get());
    cairo_t* cr = context.get();
    if (!shared_frame) {
        canvas.frame_serial = 0;
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
        draw_axes(cr, layout);
        cairo_surface_flush(surface.get());
        round_to_edge_steps(pixels, stride, {0, 0, chart_width, chart_height});
        draw_members(pixels, stride, layout, data, members);
        draw_mean(pixels, stride, layout, data, members);
        cairo_surface_mark_dirty(surface.get());
    }
    draw_texts_in_steps(surface.get(), cr, layout, number, members.size());
    check_status(cr, "cannot draw the chart of a pattern");
    cairo_surface_flush(surface.get());
    if (!shared_frame) return encode_png_rgb24(pixels, chart_width, chart_height, stride);
    std::string png = encode_png_over_frame(*layout.frame, pixels, canvas.changed);
    canvas.frame_serial = layout.frame->serial;
    return png;
}

void check_chart_text() {
    surface_ptr surface = make_surface(120, 30);
    context_ptr context = make_context(surface.get());
    cairo_t* cr = context.get();
    use_font(cr, title_size);

    cairo_scaled_font_t* scaled = cairo_get_scaled_font(cr);  // owned by the context
    cairo_status_t status = cairo_scaled_font_status(scaled);
    if (status != CAIRO_STATUS_SUCCESS) {
        throw error(std::string("cannot load the chart font \"") + font_family + "\": " + cairo_status_to_string(status));
    }
    if (cairo_scaled_font_get_type(scaled) != CAIRO_FONT_TYPE_FT) {
        throw error("the chart font is not served by FreeType/fontconfig");
    }
    FT_Face face = cairo_ft_scaled_font_lock_face(scaled);
    if (face == nullptr) throw error(std::string("cannot open the chart font \"") + font_family + "\"");
    const std::string family = face->family_name != nullptr ? face->family_name : "";
    cairo_ft_scaled_font_unlock_face(scaled);
    if (family != font_family) {
        throw error(std::string("the chart font \"") + font_family + "\" is not installed (fonts-dejavu-core); " +
                    "text would be drawn in \"" + family + "\"");
    }

    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_move_to(cr, 4, 22);
    cairo_show_text(cr, "pattern 0");
    check_status(cr, "cannot draw chart text");
    cairo_surface_flush(surface.get());

    const unsigned char* pixels = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    bool inked = false;
    for (int y = 0; y < 30 && !inked; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(pixels + y * stride);
        for (int x = 0; x < 120; ++x) {
            if ((row[x] & 0xFFFFFF) != 0xFFFFFF) {
                inked = true;
                break;
            }
        }
    }
    if (!inked) throw error(std::string("the chart font \"") + font_family + "\" draws no visible text");
}

}  // namespace tunnel
