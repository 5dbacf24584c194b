// The PNG encoder: rows compressed with libdeflate, chunks written with their checksums.
#include "app/web/png_image.hpp"

#include <libdeflate.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mathmodel/error.hpp"

namespace tunnel {

namespace {

// libdeflate at level 2 over unfiltered rows: on chart images from one to a thousand
// traces the fastest of the choices measured, and the smallest of the fast ones (CPU time
// per image, one trace: 1.5 ms against 1.7 ms for zlib's level 1 and 2.9 ms for
// libdeflate's level 1, whose match finder stalls on the long white runs; a hundred
// traces: 3.1 ms against 4.4 ms; 4 to 11 % smaller than zlib). The Sub and Up filters
// were no faster and came out larger.
constexpr int deflate_level = 2;

struct compressor_deleter {
    void operator()(libdeflate_compressor* compressor) const { libdeflate_free_compressor(compressor); }
};

// One compressor per thread, kept: the drawing threads live as long as the process.
libdeflate_compressor& thread_compressor() {
    thread_local std::unique_ptr<libdeflate_compressor, compressor_deleter> compressor(
        libdeflate_alloc_compressor(deflate_level));
    if (!compressor) throw error("PNG image: cannot start the compressor");
    return *compressor;
}

void put_u32(std::string& out, std::size_t at, std::uint32_t value) {
    out[at] = static_cast<char>(value >> 24);
    out[at + 1] = static_cast<char>(value >> 16);
    out[at + 2] = static_cast<char>(value >> 8);
    out[at + 3] = static_cast<char>(value);
}

// Appends a chunk header for `length` bytes of `type`; the data follows, then finish_chunk.
std::size_t start_chunk(std::string& out, const char* type, std::size_t length) {
    const std::size_t at = out.size();
    out.append(4, '\0');
    put_u32(out, at, static_cast<std::uint32_t>(length));
    out.append(type, 4);
    return at;
}

// Appends the CRC of the chunk that starts at `at` (over its type and data).
void finish_chunk(std::string& out, std::size_t at) {
    const std::uint32_t crc = libdeflate_crc32(0, out.data() + at + 4, out.size() - at - 4);
    out.append(4, '\0');
    put_u32(out, out.size() - 4, static_cast<std::uint32_t>(crc));
}

// The scanlines as PNG wants them: a filter byte (0, None), then R, G, B per pixel.
void put_scanlines(std::vector<unsigned char>& out, const unsigned char* pixels, int width, int height, int stride) {
    const std::size_t line = 1 + 3 * static_cast<std::size_t>(width);
    out.resize(line * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        const unsigned char* from = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        unsigned char* to = out.data() + static_cast<std::size_t>(y) * line;
        *to++ = 0;
        for (int x = 0; x < width; ++x) {
            std::uint32_t pixel;
            std::memcpy(&pixel, from + 4 * static_cast<std::size_t>(x), 4);
            *to++ = static_cast<unsigned char>(pixel >> 16);
            *to++ = static_cast<unsigned char>(pixel >> 8);
            *to++ = static_cast<unsigned char>(pixel);
        }
    }
}

// Per-thread room for the scanlines and the compressed data, reused from image to image,
// so that an image keeps only its own bytes (a chart compresses to a hundredth of its
// scanlines).
struct scratch {
    std::vector<unsigned char> raw;
    std::vector<unsigned char> compressed;
};

}  // namespace

std::string encode_png_rgb24(const unsigned char* pixels, int width, int height, int stride) {
    // One IDAT chunk and one deflate call: the size is bounded well below their limits.
    constexpr int max_side = 1 << 13;
    if (width <= 0 || height <= 0 || width > max_side || height > max_side || stride < 4 * width) {
        throw error("PNG image: bad image size " + std::to_string(width) + "x" + std::to_string(height));
    }
    thread_local scratch room;
    put_scanlines(room.raw, pixels, width, height, stride);
    libdeflate_compressor& compressor = thread_compressor();
    room.compressed.resize(libdeflate_zlib_compress_bound(&compressor, room.raw.size()));
    const std::size_t compressed = libdeflate_zlib_compress(&compressor, room.raw.data(), room.raw.size(),
                                                            room.compressed.data(), room.compressed.size());
    if (compressed == 0) throw error("PNG image: the compressor could not compress the image");

    std::string png("\x89PNG\r\n\x1a\n", 8);
    png.reserve(8 + 25 + 12 + compressed + 12);

    const std::size_t header = start_chunk(png, "IHDR", 13);
    png.append(8, '\0');
    put_u32(png, header + 8, static_cast<std::uint32_t>(width));
    put_u32(png, header + 12, static_cast<std::uint32_t>(height));
    png.append({8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, standard filters, no interlace
    finish_chunk(png, header);

    const std::size_t data = start_chunk(png, "IDAT", compressed);
    png.append(reinterpret_cast<const char*>(room.compressed.data()), compressed);
    finish_chunk(png, data);

    finish_chunk(png, start_chunk(png, "IEND", 0));
    return png;
}

}  // namespace tunnel
