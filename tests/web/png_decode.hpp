/*
 * Runs a PNG held in memory through Cairo and hands back status, format, size and pixels as plain
 * values. The callback feeds Cairo from the string, and the surface is destroyed before returning,
 * so the result owns its data. On failure only the status is set.
 */
#pragma once
// Decodes a PNG with Cairo's own reader, as an independent check of what was written.
#include <cairo.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tunnel::testing_support {

struct decoded_png {
    cairo_status_t status = CAIRO_STATUS_SUCCESS;
    cairo_format_t format = CAIRO_FORMAT_INVALID;
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;  // 0xRRGGBB, row after row

    // Rows are packed without padding: at width 300, (5, 2) is index 605. Coordinates must be
    // inside the image.
    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

inline decoded_png decode_with_cairo(const std::string& png) {
    struct reader {
        const std::string* bytes;
        std::size_t offset = 0;
    } state{&png};
    auto read = [](void* closure, unsigned char* data, unsigned int length) {
        auto* r = static_cast<reader*>(closure);
        // A truncated PNG ends in a read error, not in a copy past the string's end.
        if (r->offset + length > r->bytes->size()) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(data, r->bytes->data() + r->offset, length);
        r->offset += length;
        return CAIRO_STATUS_SUCCESS;
    };
    cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(read, &state);
    decoded_png out;
    out.status = cairo_surface_status(surface);
    if (out.status == CAIRO_STATUS_SUCCESS) {
        out.format = cairo_image_surface_get_format(surface);
        out.width = cairo_image_surface_get_width(surface);
        out.height = cairo_image_surface_get_height(surface);
        const unsigned char* data = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        for (int y = 0; y < out.height; ++y) {
            // Rows start stride bytes apart, which can be more than the pixels take; the mask
            // keeps the colour bits only.
            const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
            for (int x = 0; x < out.width; ++x) out.pixels.push_back(row[x] & 0xFFFFFF);
        }
    }
    cairo_surface_destroy(surface);
    return out;
}

}  // namespace tunnel::testing_support
