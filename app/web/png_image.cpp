// The PNG encoder: rows compressed as repeats of the row above and the pixel before (or with libdeflate where that does better), chunks written with their checksums.
#include "app/web/png_image.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mathmodel/error.hpp"

namespace tunnel {

namespace {

// Chart images are mostly rows that repeat the row above and runs of one colour; a deflate
// stream of our own writes them as matches at those two distances only (the row above, the
// pixel before), with the fixed Huffman codes, in one linear pass: on a one-trace chart a
// tenth of libdeflate's time at a size close to it. Where little repeats (a dense pattern
// or noise) that stream stays near the scanlines' size, and libdeflate at level 2 is tried
// as well, the smaller kept.
constexpr int deflate_level = 2;
// Streams larger than this part of the scanlines are tried with libdeflate too.
constexpr std::size_t dense_fraction = 16;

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

// A code as deflate writes it: `bits` in the order they go out (least significant first).
struct code {
    std::uint32_t bits = 0;
    std::uint32_t count = 0;
};

std::uint32_t reversed(std::uint32_t value, std::uint32_t count) {
    std::uint32_t out = 0;
    for (std::uint32_t i = 0; i < count; ++i) out |= ((value >> i) & 1u) << (count - 1 - i);
    return out;
}

constexpr int min_match = 3;
constexpr int max_match = 258;
constexpr std::size_t max_distance = 32768;

// The fixed Huffman codes: every byte's literal, every match length with its extra bits,
// and the end of the block.
struct fixed_codes {
    code literal[256];
    code length[max_match + 1];
    code end_of_block;

    fixed_codes() {
        for (std::uint32_t v = 0; v < 256; ++v) {
            literal[v] = v < 144 ? code{reversed(0x30 + v, 8), 8} : code{reversed(0x190 + v - 144, 9), 9};
        }
        end_of_block = {0, 7};
        static constexpr int base[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
        static constexpr int extra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                        2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        for (int length = min_match; length <= max_match; ++length) {
            int i = 28;
            while (base[i] > length) --i;
            const auto symbol = static_cast<std::uint32_t>(257 + i);
            const code c = symbol < 280 ? code{reversed(symbol - 256, 7), 7} : code{reversed(0xC0 + symbol - 280, 8), 8};
            this->length[length] = {c.bits | static_cast<std::uint32_t>(length - base[i]) << c.count,
                                    c.count + static_cast<std::uint32_t>(extra[i])};
        }
    }
};

// The fixed code of a match distance (1 to 32768) with its extra bits.
code distance_code(std::size_t distance) {
    static constexpr std::uint32_t base[] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,
                                             33,   49,   65,   97,   129,  193,   257,   385,   513,   769,
                                             1025, 1537, 2049, 3073, 4097, 6145,  8193,  12289, 16385, 24577};
    std::uint32_t symbol = 29;
    while (base[symbol] > distance) --symbol;
    const std::uint32_t extra = symbol < 4 ? 0 : symbol / 2 - 1;
    return {reversed(symbol, 5) | static_cast<std::uint32_t>(distance - base[symbol]) << 5, 5 + extra};
}

// Bits written least significant first into bytes that were sized beforehand.
struct bit_writer {
    unsigned char* out;
    std::uint64_t pending = 0;
    std::uint32_t count = 0;

    void put(code c) {
        pending |= static_cast<std::uint64_t>(c.bits) << count;
        count += c.count;
        if (count >= 32) {
            const auto word = static_cast<std::uint32_t>(pending);
            out[0] = static_cast<unsigned char>(word);
            out[1] = static_cast<unsigned char>(word >> 8);
            out[2] = static_cast<unsigned char>(word >> 16);
            out[3] = static_cast<unsigned char>(word >> 24);
            out += 4;
            pending >>= 32;
            count -= 32;
        }
    }
    // Pads the last byte with zeros.
    void finish() {
        while (count > 0) {
            *out++ = static_cast<unsigned char>(pending);
            pending >>= 8;
            count = count > 8 ? count - 8 : 0;
        }
    }
};

// How many bytes from `at` repeat those `distance` before, at most `limit`.
int repeat_length(const unsigned char* at, std::size_t distance, int limit) {
    const unsigned char* from = at - distance;
    int length = 0;
    while (length + 8 <= limit) {
        std::uint64_t a;
        std::uint64_t b;
        std::memcpy(&a, at + length, 8);
        std::memcpy(&b, from + length, 8);
        if (a != b) return length + std::countr_zero(a ^ b) / 8;  // little-endian loads
        length += 8;
    }
    while (length < limit && at[length] == from[length]) ++length;
    return length;
}

// A zlib stream of `raw` (scanlines of `line` bytes) into `out`, which has room for
// max_repeat_stream_size(raw.size()) bytes; returns the bytes written.
std::size_t repeat_stream(const std::vector<unsigned char>& raw, std::size_t line, unsigned char* out) {
    static const fixed_codes codes;
    const code up = distance_code(line);
    const code left = distance_code(min_match);
    const bool up_allowed = line <= max_distance;

    out[0] = 0x78;  // deflate, 32 KiB window
    out[1] = 0x01;  // fastest; the header's check bits
    bit_writer bits{out + 2};
    bits.put({0b011, 3});  // the final block, fixed codes
    const unsigned char* data = raw.data();
    const std::size_t size = raw.size();
    std::size_t at = 0;
    while (at < size) {
        const int limit = static_cast<int>(std::min<std::size_t>(max_match, size - at));
        int length = 0;
        code distance;
        if (up_allowed && at >= line) {
            length = repeat_length(data + at, line, limit);
            distance = up;
        }
        if (length < limit && at >= min_match) {
            const int run = repeat_length(data + at, min_match, limit);
            if (run > length) {
                length = run;
                distance = left;
            }
        }
        if (length >= min_match) {
            bits.put(codes.length[length]);
            bits.put(distance);
            at += static_cast<std::size_t>(length);
        } else {
            bits.put(codes.literal[data[at]]);
            ++at;
        }
    }
    bits.put(codes.end_of_block);
    bits.finish();
    unsigned char* end = bits.out;
    const std::uint32_t adler = libdeflate_adler32(1, data, size);
    for (int shift = 24; shift >= 0; shift -= 8) *end++ = static_cast<unsigned char>(adler >> shift);
    return static_cast<std::size_t>(end - out);
}

// At most 9 bits a byte, the headers, the last bits and the checksum.
std::size_t max_repeat_stream_size(std::size_t raw) { return (raw * 9 + 7) / 8 + 16; }

// Per-thread room for the scanlines and the compressed data, reused from image to image,
// so that an image keeps only its own bytes (a chart compresses to a hundredth of its
// scanlines).
struct scratch {
    std::vector<unsigned char> raw;
    std::vector<unsigned char> compressed;
    std::vector<unsigned char> other;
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
    room.compressed.resize(max_repeat_stream_size(room.raw.size()));
    std::size_t compressed = repeat_stream(room.raw, 1 + 3 * static_cast<std::size_t>(width), room.compressed.data());
    if (compressed > room.raw.size() / dense_fraction) {
        // Little repeats: libdeflate's own matches and codes may do better.
        libdeflate_compressor& compressor = thread_compressor();
        room.other.resize(libdeflate_zlib_compress_bound(&compressor, room.raw.size()));
        const std::size_t other = libdeflate_zlib_compress(&compressor, room.raw.data(), room.raw.size(),
                                                           room.other.data(), room.other.size());
        if (other == 0) throw error("PNG image: the compressor could not compress the image");
        if (other < compressed) {
            room.compressed.swap(room.other);
            compressed = other;
        }
    }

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
