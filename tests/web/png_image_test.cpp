// The PNG encoder: what it writes decodes to the pixels given.
#include "app/web/png_image.hpp"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mathmodel/error.hpp"
#include "tests/web/png_decode.hpp"

namespace tunnel {
namespace {

using testing_support::decode_with_cairo;
using decoded = testing_support::decoded_png;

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

// Drawings like the charts: long white runs, rows that repeat the row above or differ only
// where a line or a glyph passes, anti-aliased edges. The decoded image must hold exactly
// the pixels that were encoded.
TEST(PngImage, DrawingsDecodeExactly) {
    struct example {
        const char* name;
        int width;
        int height;
        int lines;   // anti-aliased polylines across the image
        bool text;   // a few rows of text
    };
    const std::vector<example> examples{
        {"blank", 640, 480, 0, false},
        {"one line", 640, 480, 1, false},
        {"text rows", 640, 480, 0, true},
        {"many lines and text", 640, 480, 300, true},
        {"one column", 1, 300, 1, false},  // rows of 4 bytes: the row above is nearer than a pixel run
        {"widest rows", 8192, 3, 2, true},  // the row above at the farthest distance used
    };
    for (const example& e : examples) {
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, e.width, e.height);
        cairo_t* cr = cairo_create(surface);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
        std::uint32_t seed = 777;
        auto next = [&seed] {
            seed = seed * 1103515245 + 12345;
            return (seed >> 8) % 10000 / 10000.0;
        };
        cairo_set_line_width(cr, 1.3);
        for (int i = 0; i < e.lines; ++i) {
            cairo_set_source_rgba(cr, 0.1, 0.3, 0.9, 0.6);
            cairo_move_to(cr, 0, next() * e.height);
            for (int k = 1; k <= 8; ++k) cairo_line_to(cr, k * e.width / 8.0, next() * e.height);
            cairo_stroke(cr);
        }
        if (e.text) {
            cairo_set_source_rgb(cr, 0, 0, 0);
            cairo_set_font_size(cr, 14);
            cairo_move_to(cr, 20, 14);
            cairo_show_text(cr, "pattern 12 - indicator 7");
        }
        cairo_surface_flush(surface);
        const unsigned char* data = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        std::vector<std::uint32_t> expected;
        for (int y = 0; y < e.height; ++y) {
            for (int x = 0; x < e.width; ++x) {
                std::uint32_t word;
                std::memcpy(&word, data + static_cast<std::size_t>(y) * stride + 4 * static_cast<std::size_t>(x), 4);
                expected.push_back(word & 0xFFFFFF);
            }
        }
        const std::string png = encode_png_rgb24(data, e.width, e.height, stride);
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
        const decoded image = decode_with_cairo(png);
        ASSERT_EQ(image.status, CAIRO_STATUS_SUCCESS) << e.name;
        EXPECT_EQ(image.width, e.width) << e.name;
        EXPECT_EQ(image.height, e.height) << e.name;
        EXPECT_TRUE(image.pixels == expected) << e.name;
    }
}

// Images drawn over a shared frame are encoded from the frame's bits where they leave it
// as it was: whatever was encoded before on the same thread, each must decode to exactly
// its own pixels, give the same bytes each time, and name the blocks it changed. A frame
// of few colours gives its images a palette while theirs fit in it; one of many colours,
// R, G, B.
TEST(PngImage, ImagesOverAFrameDecodeExactlyWhateverCameBefore) {
    constexpr int width = 300;  // 86-pixel blocks: three and a narrower one; 258: one and a narrower one
    constexpr int height = 40;
    constexpr int stride = width * 4;
    constexpr int colour_type_at = 25;  // in the IHDR chunk
    auto drawn = [&](auto&& draw) {
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
        cairo_t* cr = cairo_create(surface);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_rectangle(cr, 10.5, 5.5, 280, 25);
        cairo_stroke(cr);
        cairo_set_font_size(cr, 11);
        cairo_move_to(cr, 20, 38);
        cairo_show_text(cr, "indicator 1   indicator 2   indicator 3");
        draw(cr);
        cairo_surface_flush(surface);
        const unsigned char* data = cairo_image_surface_get_data(surface);
        std::vector<unsigned char> pixels(data, data + static_cast<std::size_t>(stride) * height);
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
        return pixels;
    };
    for (const bool many_colours : {false, true}) {
        SCOPED_TRACE(many_colours ? "a frame of many colours" : "a frame of few colours");
        std::vector<unsigned char> frame_pixels = drawn([](cairo_t*) {});
        if (many_colours) {
            for (int x = 0; x < width; ++x) {
                const std::uint32_t colour = 0x00010203u * static_cast<std::uint32_t>(x);
                std::memcpy(frame_pixels.data() + static_cast<std::size_t>(height - 1) * stride + 4 * x, &colour, 4);
            }
        }
        const std::shared_ptr<const png_frame> frame = make_png_frame(frame_pixels.data(), width, height, stride);
        const int block = frame->block_pixels;
        const int per_row = frame->blocks_per_row();
        ASSERT_EQ(block, many_colours ? 86 : 258);

        struct example {
            const char* name;
            std::vector<unsigned char> pixels;
            std::vector<std::uint32_t> changed;  // when known
            char colour_type;                     // 2: R, G, B; 3: palette
        };
        const char own_type = many_colours ? 2 : 3;
        std::vector<example> examples{
            {"the frame itself", frame_pixels, {}, own_type},
            {"a line across", drawn([](cairo_t* cr) {
                 cairo_set_source_rgb(cr, 0.2, 0.4, 1);
                 cairo_set_line_width(cr, 2);
                 cairo_move_to(cr, 12, 28);
                 cairo_line_to(cr, 150, 8);
                 cairo_line_to(cr, 288, 27);
                 cairo_stroke(cr);
             }), {}, 0},
            {"text in the narrow last block", drawn([](cairo_t* cr) {
                 cairo_move_to(cr, 262, 20);
                 cairo_show_text(cr, "12");
             }), {}, own_type},
            {"one pixel each side of a block edge", frame_pixels,
             {static_cast<std::uint32_t>(1 * per_row + 0), static_cast<std::uint32_t>(2 * per_row + 1)}, own_type},
            {"noise everywhere", frame_pixels, {}, 2},
        };
        if (many_colours) {
            for (example& e : examples) {
                if (e.pixels != frame_pixels) std::memcpy(e.pixels.data() + static_cast<std::size_t>(height - 1) * stride,
                                                          frame_pixels.data() + static_cast<std::size_t>(height - 1) * stride, stride);
            }
        }
        for (int x : {block - 1, block}) {
            std::uint32_t* pixel = reinterpret_cast<std::uint32_t*>(examples[3].pixels.data()) + (x - block + 2) * width + x;
            *pixel = 0x00123456;
        }
        std::uint32_t seed = 99;
        for (unsigned char& byte : examples[4].pixels) {
            seed = seed * 1103515245 + 12345;
            byte = static_cast<unsigned char>(seed >> 16);
        }

        std::vector<std::string> first(examples.size());
        for (const std::vector<std::size_t>& order : {std::vector<std::size_t>{0, 1, 2, 3, 4}, {4, 2, 0, 3, 1, 1, 2}}) {
            for (std::size_t i : order) {
                const example& e = examples[i];
                std::vector<std::uint32_t> changed{7, 7, 7};
                const std::string png = encode_png_over_frame(*frame, e.pixels.data(), changed);
                const decoded image = decode_with_cairo(png);
                ASSERT_EQ(image.status, CAIRO_STATUS_SUCCESS) << e.name;
                ASSERT_EQ(image.width, width);
                ASSERT_EQ(image.height, height);
                for (int y = 0; y < height; ++y) {
                    for (int x = 0; x < width; ++x) {
                        std::uint32_t word;
                        std::memcpy(&word, e.pixels.data() + static_cast<std::size_t>(y) * stride + 4 * x, 4);
                        ASSERT_EQ(image.at(x, y), word & 0xFFFFFF) << e.name << " at " << x << "," << y;
                    }
                }
                if (i == 0 || i == 3) {
                    EXPECT_EQ(changed, e.changed) << e.name;
                }
                if (e.colour_type != 0) {
                    EXPECT_EQ(png[colour_type_at], e.colour_type) << e.name;
                }
                if (first[i].empty()) first[i] = png;
                EXPECT_EQ(png, first[i]) << e.name << ": other bytes after another image";
            }
        }
        EXPECT_LT(first[0].size(), first[4].size());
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
