#pragma once
// A fast PNG encoder for Cairo's RGB24 image data, and its faster form for images that differ little from a shared base image.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tunnel {

// Encodes `height` rows of `width` pixels as an 8-bit RGB PNG (no interlace, filter None,
// fast deflate). `pixels` is Cairo RGB24 data: one 32-bit word 0x??RRGGBB per pixel in
// native byte order, rows `stride` bytes apart. Throws tunnel::error if compression fails.
std::string encode_png_rgb24(const unsigned char* pixels, int width, int height, int stride);

// Rows are cut into blocks of this many pixels, 258 bytes (the longest repeat deflate
// has); the last block of a row may be narrower.
inline constexpr int png_block_pixels = 86;

struct png_frame_encoding;

// A base image that many images are drawn over (a chart's canvas, frame and axes), with
// what its encoding needs worked out once: its scanlines, Huffman codes fitted to it, and
// its compressed bits block by block, each block encoded from its own bytes and those of
// the block above alone, so that an image can take the bits of every block that neither
// it nor the block above changed.
struct png_frame {
    int width = 0;
    int height = 0;
    int stride = 0;
    std::uint64_t serial = 0;           // tells frames apart for the life of the process
    std::vector<unsigned char> pixels;  // the base image as given, Cairo RGB24 rows
    std::shared_ptr<const png_frame_encoding> encoding;

    int blocks_per_row() const { return (width + png_block_pixels - 1) / png_block_pixels; }
};

// Works out the frame of `pixels` (as encode_png_rgb24 takes them), its codes fitted to the
// frame and to `sample`, when given: an image drawn over it as the others will be, of the
// same size and stride. Throws tunnel::error on a bad size.
std::shared_ptr<const png_frame> make_png_frame(const unsigned char* pixels, int width, int height, int stride,
                                                const unsigned char* sample = nullptr);

// Encodes `pixels`, of the frame's size and stride, as a PNG of the same pixels as
// encode_png_rgb24 would; the bytes depend on the pixels and the frame alone. `changed`
// receives the blocks (row * blocks_per_row + block) where they differ from the frame.
std::string encode_png_over_frame(const png_frame& frame, const unsigned char* pixels,
                                  std::vector<std::uint32_t>& changed);

}  // namespace tunnel
