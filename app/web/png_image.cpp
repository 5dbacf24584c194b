#include "app/web/png_image.hpp"

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mathmodel/error.hpp"

namespace tunnel {

namespace {

// Level 1 with unfiltered rows: on chart images it is both the fastest and the smallest of
// the cheap choices (the Sub and Up filters and the RLE strategy all came out larger).
constexpr int deflate_level = 1;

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
    const auto* bytes = reinterpret_cast<const Bytef*>(out.data() + at + 4);
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), bytes, static_cast<uInt>(out.size() - at - 4));
    out.append(4, '\0');
    put_u32(out, out.size() - 4, static_cast<std::uint32_t>(crc));
}

// The scanlines as PNG wants them: a filter byte (0, None), then R, G, B per pixel.
std::vector<unsigned char> scanlines(const unsigned char* pixels, int width, int height, int stride) {
    const std::size_t line = 1 + 3 * static_cast<std::size_t>(width);
    std::vector<unsigned char> out(line * static_cast<std::size_t>(height));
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
    return out;
}

}  // namespace

std::string encode_png_rgb24(const unsigned char* pixels, int width, int height, int stride) {
    // One IDAT chunk and one deflate call: the size is bounded well below their limits.
    constexpr int max_side = 1 << 13;
    if (width <= 0 || height <= 0 || width > max_side || height > max_side || stride < 4 * width) {
        throw error("PNG image: bad image size " + std::to_string(width) + "x" + std::to_string(height));
    }
    const std::vector<unsigned char> raw = scanlines(pixels, width, height, stride);

    z_stream stream{};
    if (deflateInit(&stream, deflate_level) != Z_OK) throw error("PNG image: cannot start zlib");
    struct ender {
        z_stream* stream;
        ~ender() { deflateEnd(stream); }
    } end_at_exit{&stream};
    const uLong bound = deflateBound(&stream, static_cast<uLong>(raw.size()));

    std::string png("\x89PNG\r\n\x1a\n", 8);
    png.reserve(8 + 25 + 12 + bound + 12);

    const std::size_t header = start_chunk(png, "IHDR", 13);
    png.append(8, '\0');
    put_u32(png, header + 8, static_cast<std::uint32_t>(width));
    put_u32(png, header + 12, static_cast<std::uint32_t>(height));
    png.append({8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, standard filters, no interlace
    finish_chunk(png, header);

    const std::size_t data = start_chunk(png, "IDAT", 0);
    const std::size_t compressed_at = png.size();
    png.resize(compressed_at + bound);
    stream.next_in = const_cast<Bytef*>(raw.data());
    stream.avail_in = static_cast<uInt>(raw.size());
    stream.next_out = reinterpret_cast<Bytef*>(png.data() + compressed_at);
    stream.avail_out = static_cast<uInt>(bound);
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw error("PNG image: zlib could not compress the image");
    png.resize(compressed_at + stream.total_out);
    put_u32(png, data, static_cast<std::uint32_t>(stream.total_out));
    finish_chunk(png, data);

    finish_chunk(png, start_chunk(png, "IEND", 0));
    return png;
}

}  // namespace tunnel
