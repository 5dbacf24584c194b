#include "app/web/png_image.hpp"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mathmodel/error.hpp"

namespace tunnel {
namespace {

struct decoded {
    cairo_status_t status = CAIRO_STATUS_SUCCESS;
    cairo_format_t format = CAIRO_FORMAT_INVALID;
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;  // 0xRRGGBB
};

decoded decode_with_cairo(const std::string& png) {
    struct reader {
        const std::string* bytes;
        std::size_t offset = 0;
    } state{&png};
    auto read = [](void* closure, unsigned char* data, unsigned int length) {
        auto* r = static_cast<reader*>(closure);
        if (r->offset + length > r->bytes->size()) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(data, r->bytes->data() + r->offset, length);
        r->offset += length;
        return CAIRO_STATUS_SUCCESS;
    };
    cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(read, &state);
    decoded out;
    out.status = cairo_surface_status(surface);
    if (out.status == CAIRO_STATUS_SUCCESS) {
        out.format = cairo_image_surface_get_format(surface);
        out.width = cairo_image_surface_get_width(surface);
        out.height = cairo_image_surface_get_height(surface);
        const unsigned char* data = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        for (int y = 0; y < out.height; ++y) {
            const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
            for (int x = 0; x < out.width; ++x) out.pixels.push_back(row[x] & 0xFFFFFF);
        }
    }
    cairo_surface_destroy(surface);
    return out;
}

TEST(PngImage, CairoDecodesExactlyThePixelsGiven) {
    struct example {
        int width;
        int height;
        int stride;  // bytes; wider than the pixels to check that the padding is skipped
    };
    const std::vector<example> examples{{1, 1, 4}, {3, 5, 16}, {641, 7, 641 * 4 + 12}, {640, 480, 640 * 4}};
    for (const example& e : examples) {
        // Every channel runs through all 256 values; the unused top byte holds junk that
        // must not show. A white run tests what charts are mostly made of.
        std::vector<std::uint32_t> words(static_cast<std::size_t>(e.stride / 4) * e.height, 0xA5A5A5A5);
        std::vector<std::uint32_t> expected;
        std::uint32_t seed = 12345;
        for (int y = 0; y < e.height; ++y) {
            for (int x = 0; x < e.width; ++x) {
                seed = seed * 1103515245 + 12345;
                const std::uint32_t rgb = x < e.width / 3 ? 0xFFFFFF
                                                          : ((x * 7 + y) & 0xFF) << 16 | ((x * 13 + y * 3) & 0xFF) << 8 |
                                                                (seed >> 16 & 0xFF);
                words[static_cast<std::size_t>(y) * (e.stride / 4) + x] = (seed & 0xFF000000) | rgb;
                expected.push_back(rgb);
            }
        }
        const std::string png =
            encode_png_rgb24(reinterpret_cast<const unsigned char*>(words.data()), e.width, e.height, e.stride);
        const decoded image = decode_with_cairo(png);
        ASSERT_EQ(image.status, CAIRO_STATUS_SUCCESS) << e.width << "x" << e.height;
        EXPECT_EQ(image.format, CAIRO_FORMAT_RGB24) << "no alpha channel";
        EXPECT_EQ(image.width, e.width);
        EXPECT_EQ(image.height, e.height);
        EXPECT_TRUE(image.pixels == expected) << e.width << "x" << e.height;
    }
}

TEST(PngImage, DamagedDataIsNotDecoded) {
    // The chunk checksums must be right for the intact image to decode; flipping a byte of
    // the compressed data has to be caught.
    const std::vector<std::uint32_t> words(64 * 8, 0x00FFFFFF);
    std::string png = encode_png_rgb24(reinterpret_cast<const unsigned char*>(words.data()), 64, 8, 64 * 4);
    ASSERT_EQ(decode_with_cairo(png).status, CAIRO_STATUS_SUCCESS);
    png[8 + 25 + 8 + 2] ^= 0x40;  // inside IDAT
    EXPECT_NE(decode_with_cairo(png).status, CAIRO_STATUS_SUCCESS);
}

TEST(PngImage, RefusesImpossibleSizes) {
    const std::vector<std::uint32_t> words(4, 0);
    const auto* pixels = reinterpret_cast<const unsigned char*>(words.data());
    EXPECT_THROW(encode_png_rgb24(pixels, 0, 1, 4), error);
    EXPECT_THROW(encode_png_rgb24(pixels, 1, 0, 4), error);
    EXPECT_THROW(encode_png_rgb24(pixels, 2, 1, 4), error);  // rows narrower than the pixels
}

}  // namespace
}  // namespace tunnel
