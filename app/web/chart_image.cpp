// One pattern's line chart drawn with Cairo into an RGB24 image and encoded as PNG.
#include "app/web/chart_image.hpp"

#include <cairo-ft.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <numbers>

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

// A chart-sized surface over pixels that this thread keeps from image to image: every
// image paints all of it first, and a fresh 1.2 MB block per image would cost page faults.
surface_ptr make_chart_surface() {
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, chart_width);
    thread_local std::vector<unsigned char> pixels(static_cast<std::size_t>(stride) * chart_height);
    return checked(
        cairo_image_surface_create_for_data(pixels.data(), CAIRO_FORMAT_RGB24, chart_width, chart_height, stride));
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

// Adds the line through (j, values[j]) to the current path; a value that is not finite
// breaks the line.
void add_polyline(cairo_t* context, const chart_layout& layout, std::span<const double> values) {
    const plot_area box{layout.plot.left - clip_margin, layout.plot.top - clip_margin,
                        layout.plot.right + clip_margin, layout.plot.bottom + clip_margin};
    bool pen_down = false;
    for (std::size_t j = 0; j + 1 < values.size(); ++j) {
        if (!std::isfinite(values[j]) || !std::isfinite(values[j + 1])) {
            pen_down = false;
            continue;
        }
        point a{x_pixel(layout, static_cast<double>(j)), y_pixel(layout, values[j])};
        point b{x_pixel(layout, static_cast<double>(j + 1)), y_pixel(layout, values[j + 1])};
        bool start_cut = false;
        bool end_cut = false;
        if (!clip_segment(a, b, box, start_cut, end_cut)) {
            pen_down = false;
            continue;
        }
        if (!pen_down || start_cut) cairo_move_to(context, a.x, a.y);
        cairo_line_to(context, b.x, b.y);
        pen_down = !end_cut;
    }
}

void draw_lines(cairo_t* context, const chart_layout& layout, const matrix& data,
                std::span<const std::size_t> members) {
    cairo_save(context);
    cairo_rectangle(context, layout.plot.left, layout.plot.top, layout.plot.right - layout.plot.left,
                    layout.plot.bottom - layout.plot.top);
    cairo_clip(context);
    cairo_set_line_width(context, data_line_width);
    cairo_set_line_join(context, CAIRO_LINE_JOIN_ROUND);
    cairo_set_line_cap(context, CAIRO_LINE_CAP_BUTT);

    cairo_set_source_rgb(context, 0, 0, 1);
    for (std::size_t row : members) {
        cairo_new_path(context);
        add_polyline(context, layout, data.row(row));
        cairo_stroke(context);
    }

    if (!members.empty()) {
        std::vector<double> mean(data.cols, 0.0);
        for (std::size_t row : members) {
            std::span<const double> values = data.row(row);
            for (std::size_t c = 0; c < data.cols; ++c) mean[c] += values[c];
        }
        for (double& value : mean) value /= static_cast<double>(members.size());
        cairo_set_source_rgb(context, 1, 0, 0);
        cairo_new_path(context);
        add_polyline(context, layout, mean);
        cairo_stroke(context);
    }
    cairo_restore(context);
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
    return layout;
}

std::string draw_chart_png(const chart_layout& layout, pattern_number number, const matrix& data,
                           std::span<const std::size_t> members) {
    surface_ptr surface = make_chart_surface();
    context_ptr context = make_context(surface.get());
    cairo_t* cr = context.get();

    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);

    draw_lines(cr, layout, data, members);
    draw_axes(cr, layout);

    cairo_set_source_rgb(cr, 0, 0, 0);
    use_font(cr, title_size);
    const std::string title = "pattern " + std::to_string(number);
    const double title_width = text_width(cr, title);
    cairo_move_to(cr, (layout.plot.left + layout.plot.right - title_width) / 2, layout.plot.top - 12);
    cairo_show_text(cr, title.c_str());

    use_font(cr, count_size);
    cairo_move_to(cr, x_pixel(layout, 1.0), y_pixel(layout, 0.9));
    cairo_show_text(cr, std::to_string(members.size()).c_str());

    check_status(cr, "cannot draw the chart of a pattern");
    cairo_surface_flush(surface.get());
    return encode_png_rgb24(cairo_image_surface_get_data(surface.get()), chart_width, chart_height,
                            cairo_image_surface_get_stride(surface.get()));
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
