#pragma once
// A fast PNG encoder for Cairo's RGB24 image data, and its faster form for images that differ little from a shared base image, with a palette where their colours are few.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tunnel {

// Encodes `height` rows of `width` pixels as an 8-bit RGB PNG (no interlace, filter None,
// fast deflate). `pixels` is Cairo RGB24 data: one 32-bit word 0x??RRGGBB per pixel in
// native byte order, rows `stride` bytes apart. Throws tunnel::error if compression fails.
std::string encode_png_rgb24(const unsigned char* pixels, int width, int height, int stride);

// Rows are cut into blocks of this many bytes of scanline, the longest repeat deflate has:
// 86 pixels of R, G, B, or 258 palette indices; the last block of a row may be narrower.
inline constexpr int png_block_bytes = 258;

struct png_frame_encoding;

// A base image that many images are drawn over (a chart's canvas, frame and axes), with
// what its encoding needs worked out once: its scanlines, Huffman codes fitted to it, and
// its compressed bits block by block, each block encoded from its own bytes and those of
// the block above alone, so that an image can take the bits of every block that neither
// it nor the block above changed. Where the frame and the sample image have few colours
// (at most max_frame_colours), the scanlines are palette indices, one byte a pixel, the
// frame's colours first in the palette of every image over it.
struct png_frame {
    int width = 0;
    int height = 0;
    int stride = 0;
    int block_pixels = png_block_bytes / 3;  // png_block_bytes with a palette
    std::uint64_t serial = 0;           // tells frames apart for the life of the process
    std::vector<unsigned char> pixels;  // the base image as given, Cairo RGB24 rows
    std::shared_ptr<const png_frame_encoding> encoding;

    int blocks_per_row() const { return (width + block_pixels - 1) / block_pixels; }
};

// The most colours a frame and its sample may have for their images to use a palette: the
// rest of its 256 entries are left to the colours each image adds.
inline constexpr int max_frame_colours = 192;

// Works out the frame of `pixels` (as encode_png_rgb24 takes them), its codes fitted to the
// frame and to `sample`, when given: an image drawn over it as the others will be, of the
// same size and stride. Throws tunnel::error on a bad size.
std::shared_ptr<const png_frame> make_png_frame(const unsigned char* pixels, int width, int height, int stride,
                                                const unsigned char* sample = nullptr);

// Encodes `pixels`, of the frame's size and stride, as a PNG of exactly these pixels: with
// a palette (8-bit indices) where the frame has one and the image's colours fit in it,
// else as encode_png_rgb24 would. The bytes depend on the pixels and the frame alone.
// `changed` receives the blocks (row * blocks_per_row + block) where they differ from the
// frame.
std::string encode_png_over_frame(const png_frame& frame, const unsigned char* pixels,
                                  std::vector<std::uint32_t>& changed);

}  // namespace tunnel
