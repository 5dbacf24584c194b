#pragma once
// A fast PNG encoder for Cairo's RGB24 image data.
#include <string>

namespace tunnel {

// Encodes `height` rows of `width` pixels as an 8-bit RGB PNG (no interlace, filter None,
// fast deflate). `pixels` is Cairo RGB24 data: one 32-bit word 0x??RRGGBB per pixel in
// native byte order, rows `stride` bytes apart. Throws tunnel::error if compression fails.
std::string encode_png_rgb24(const unsigned char* pixels, int width, int height, int stride);

}  // namespace tunnel
