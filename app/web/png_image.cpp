// The PNG encoder: rows compressed as repeats of their neighbours (or with libdeflate where that does better), chunks with their checksums; over a shared frame, only the blocks an image changed, as palette indices where the colours are few.
#include "app/web/png_image.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "mathmodel/error.hpp"

namespace tunnel {

namespace {

// Chart images are mostly rows that repeat the row above and runs of one colour, with a
// few glyphs and lines between. A deflate stream of our own finds those repeats in one
// linear pass (the row above, the pixel before, else the last place with the same four
// bytes) and writes them in one block with codes made for them: on chart images a quarter
// of libdeflate's time at level 2, at most a tenth larger (measured on the charts of 0, 1,
// 1 000 and 50 000 members). Where little repeats (noise, a crowd of random traces) the
// stream stays large, and libdeflate at level 2 is tried as well, the smaller kept.
constexpr int deflate_level = 2;
// Streams larger than this part of the scanlines are tried with libdeflate too; past as
// many literals and repeats, the stream is given up for libdeflate's alone.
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

// The palette of an image, at most 256 colours, and the index of each colour, found by a
// small open hash. Copied whole from image to image: a few kilobytes.
struct palette_map {
    static constexpr std::size_t slots = 1024;  // at most a quarter taken
    static constexpr std::uint32_t taken = 1u << 24;
    std::array<std::uint32_t, slots> keys{};  // colour | taken; 0: free
    std::array<unsigned char, slots> indices{};
    std::array<std::uint32_t, 256> colours{};  // 0xRRGGBB
    std::size_t count = 0;

    // The index of `colour` (0xRRGGBB), a new one if it has none; -1 when all 256 are given.
    int index_of(std::uint32_t colour) {
        std::size_t slot = (colour * 0x9E3779B1u) >> 22;
        for (;; slot = (slot + 1) & (slots - 1)) {
            if (keys[slot] == (colour | taken)) return indices[slot];
            if (keys[slot] == 0) break;
        }
        if (count == colours.size()) return -1;
        keys[slot] = colour | taken;
        indices[slot] = static_cast<unsigned char>(count);
        colours[count] = colour;
        return static_cast<int>(count++);
    }
};

// Writes the palette indices of `count` Cairo RGB24 pixels, giving new colours indices;
// false when the palette is full first.
bool put_indices(unsigned char* to, const unsigned char* from, std::size_t count, palette_map& palette) {
    std::uint32_t last = 0xFFFFFFFFu;  // no colour
    int index = 0;
    for (std::size_t x = 0; x < count; ++x) {
        std::uint32_t pixel;
        std::memcpy(&pixel, from + 4 * x, 4);
        pixel &= 0xFFFFFF;
        if (pixel != last) {
            index = palette.index_of(pixel);
            if (index < 0) return false;
            last = pixel;
        }
        to[x] = static_cast<unsigned char>(index);
    }
    return true;
}

// Writes the palette indices of those of `count` Cairo RGB24 pixels that differ from the
// frame's at `frame` (`to` holds the frame's indices already), eight pixels compared at a
// time; false when the palette is full first.
bool put_changed_indices(unsigned char* to, const unsigned char* from, const unsigned char* frame, std::size_t count,
                         palette_map& palette) {
    constexpr std::uint64_t colours = 0x00FFFFFF00FFFFFFull;  // two pixels, without their fourth bytes
    std::size_t x = 0;
    while (x < count) {
        if (x + 8 <= count) {
            std::uint64_t a[4];
            std::uint64_t b[4];
            std::memcpy(a, from + 4 * x, 32);
            std::memcpy(b, frame + 4 * x, 32);
            if ((((a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2]) | (a[3] ^ b[3])) & colours) == 0) {
                x += 8;
                continue;
            }
        }
        for (const std::size_t end = std::min(count, x + 8); x < end; ++x) {
            std::uint32_t pixel;
            std::uint32_t under;
            std::memcpy(&pixel, from + 4 * x, 4);
            std::memcpy(&under, frame + 4 * x, 4);
            if (((pixel ^ under) & 0xFFFFFF) == 0) continue;
            const int index = palette.index_of(pixel & 0xFFFFFF);
            if (index < 0) return false;
            to[x] = static_cast<unsigned char>(index);
        }
    }
    return true;
}

// The scanlines as PNG wants them, a filter byte (0, None) and then a palette index a pixel;
// false when the palette is full first.
bool put_index_scanlines(std::vector<unsigned char>& out, const unsigned char* pixels, int width, int height, int stride,
                         palette_map& palette) {
    const std::size_t line = 1 + static_cast<std::size_t>(width);
    out.resize(line * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        unsigned char* to = out.data() + static_cast<std::size_t>(y) * line;
        *to = 0;
        if (!put_indices(to + 1, pixels + static_cast<std::ptrdiff_t>(y) * stride, static_cast<std::size_t>(width), palette)) {
            return false;
        }
    }
    return true;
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

// Bits written least significant first into bytes that were sized beforehand.
static_assert(std::endian::native == std::endian::little, "the bit writer and the repeat finder load words little-endian");
struct bit_writer {
    unsigned char* out;
    std::uint64_t pending = 0;
    std::uint32_t count = 0;

    void put(code c) {
        pending |= static_cast<std::uint64_t>(c.bits) << count;
        count += c.count;
        if (count >= 32) {
            const auto word = static_cast<std::uint32_t>(pending);
            std::memcpy(out, &word, 4);  // little-endian: the bytes in the order they go out
            out += 4;
            pending >>= 32;
            count -= 32;
        }
    }
    // Bits written so far, from `start`.
    std::uint64_t position(const unsigned char* start) const {
        return static_cast<std::uint64_t>(out - start) * 8 + count;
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

// A match or a literal of the stream: a byte below 256, else match_flag | distance << 9 |
// length.
constexpr std::uint32_t match_flag = 1u << 31;
constexpr int hash_bits = 14;

std::uint32_t hash_of(const unsigned char* at) {
    std::uint32_t word;
    std::memcpy(&word, at, 4);
    return (word * 0x9E3779B1u) >> (32 - hash_bits);
}

// Finds the repeats: at each byte the longer of the repeat of the row above and of the
// pixel before, if it is at least min_match long; where neither repeats (a glyph, a line),
// the last place with the same four bytes, remembered in a small table.
// Gives up (returns false) past `max_tokens`.
bool find_repeats(const std::vector<unsigned char>& raw, std::size_t line, std::vector<std::uint32_t>& tokens,
                  std::vector<std::uint32_t>& last_seen, std::size_t max_tokens) {
    tokens.clear();
    last_seen.assign(std::size_t{1} << hash_bits, 0);  // positions + 1; 0 for none
    const unsigned char* data = raw.data();
    const std::size_t size = raw.size();
    const bool up_allowed = line <= max_distance;
    std::size_t at = 0;
    while (at < size) {
        if (tokens.size() >= max_tokens) return false;
        const int limit = static_cast<int>(std::min<std::size_t>(max_match, size - at));
        int length = 0;
        std::size_t distance = 0;
        if (up_allowed && at >= line) {
            length = repeat_length(data + at, line, limit);
            distance = line;
        }
        if (length < limit && at >= min_match) {
            const int run = repeat_length(data + at, min_match, limit);
            if (run > length) {
                length = run;
                distance = min_match;
            }
        }
        if (length < min_match && at + 4 <= size) {
            std::uint32_t& seen = last_seen[hash_of(data + at)];
            if (seen != 0 && at - (seen - 1) <= max_distance) {
                const std::size_t back = at - (seen - 1);
                const int found = repeat_length(data + at, back, limit);
                if (found > length) {
                    length = found;
                    distance = back;
                }
            }
            seen = static_cast<std::uint32_t>(at + 1);
        }
        if (length >= min_match) {
            tokens.push_back(match_flag | static_cast<std::uint32_t>(distance) << 9 | static_cast<std::uint32_t>(length));
            at += static_cast<std::size_t>(length);
        } else {
            tokens.push_back(data[at]);
            ++at;
        }
    }
    return true;
}

// The distance symbol (0-29) of a distance of 1 to 32768, with its extra bits.
std::uint32_t distance_symbol(std::uint32_t distance) {
    if (distance <= 4) return distance - 1;
    const std::uint32_t v = distance - 1;
    const auto high = static_cast<std::uint32_t>(std::bit_width(v) - 1);
    return 2 * high + ((v >> (high - 1)) & 1u);
}
code distance_extra(std::uint32_t distance) {
    if (distance <= 4) return {0, 0};
    const std::uint32_t v = distance - 1;
    const auto high = static_cast<std::uint32_t>(std::bit_width(v) - 1);
    return {v & ((1u << (high - 1)) - 1), high - 1};
}

// The length symbol (257-285) of each match length, with its extra bits.
struct length_symbols {
    std::uint16_t symbol[max_match + 1] = {};
    code extra[max_match + 1];

    length_symbols() {
        static constexpr int base[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
        static constexpr std::uint32_t extra_bits[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        for (int length = min_match; length <= max_match; ++length) {
            int i = 28;
            while (base[i] > length) --i;
            symbol[length] = static_cast<std::uint16_t>(257 + i);
            extra[length] = {static_cast<std::uint32_t>(length - base[i]), extra_bits[i]};
        }
    }
};

// Huffman code lengths of at most `limit` bits for `frequencies`; at least two symbols get
// a code, so that every code is complete (as inflaters want for the code length codes).
std::vector<std::uint32_t> code_lengths(std::vector<std::uint32_t> frequencies, std::uint32_t limit) {
    const std::size_t n = frequencies.size();
    std::size_t used = 0;
    for (std::uint32_t f : frequencies) used += f > 0 ? 1 : 0;
    for (std::size_t i = 0; used < 2 && i < n; ++i) {
        if (frequencies[i] == 0) {
            frequencies[i] = 1;
            ++used;
        }
    }
    std::vector<std::uint32_t> lengths(n, 0);
    for (;;) {
        // The tree: leaves first, then inner nodes; the two rarest joined each time.
        std::vector<std::uint64_t> weight;
        std::vector<std::size_t> parent;
        std::vector<std::size_t> leaf_of(n, SIZE_MAX);
        using entry = std::pair<std::uint64_t, std::size_t>;
        std::priority_queue<entry, std::vector<entry>, std::greater<>> queue;
        for (std::size_t i = 0; i < n; ++i) {
            if (frequencies[i] == 0) continue;
            leaf_of[i] = weight.size();
            queue.push({frequencies[i], weight.size()});
            weight.push_back(frequencies[i]);
            parent.push_back(SIZE_MAX);
        }
        while (queue.size() > 1) {
            const entry a = queue.top();
            queue.pop();
            const entry b = queue.top();
            queue.pop();
            const std::size_t node = weight.size();
            weight.push_back(a.first + b.first);
            parent.push_back(SIZE_MAX);
            parent[a.second] = node;
            parent[b.second] = node;
            queue.push({a.first + b.first, node});
        }
        std::uint32_t longest = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (leaf_of[i] == SIZE_MAX) continue;
            std::uint32_t depth = 0;
            for (std::size_t node = leaf_of[i]; parent[node] != SIZE_MAX; node = parent[node]) ++depth;
            lengths[i] = depth;
            longest = std::max(longest, depth);
        }
        if (longest <= limit) return lengths;
        // Too deep: flatten the frequencies and build again.
        for (std::uint32_t& f : frequencies) f = f == 0 ? 0 : std::max<std::uint32_t>(1, f / 2);
    }
}

// The canonical codes of `lengths`, bits in the order they go out.
std::vector<code> canonical_codes(const std::vector<std::uint32_t>& lengths) {
    std::uint32_t count[16] = {};
    for (std::uint32_t l : lengths) ++count[l];
    count[0] = 0;
    std::uint32_t next[16] = {};
    for (std::uint32_t bits = 1, c = 0; bits < 16; ++bits) {
        c = (c + count[bits - 1]) << 1;
        next[bits] = c;
    }
    std::vector<code> codes(lengths.size());
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        if (lengths[i] != 0) codes[i] = {reversed(next[lengths[i]]++, lengths[i]), lengths[i]};
    }
    return codes;
}

// The header of a block with codes of its own: the lengths of its two codes, zero runs
// shortened (16 is not used), themselves written with a code of their own.
struct block_header {
    std::size_t hlit = 286;
    std::size_t hdist = 30;
    std::size_t hclen = 19;
    std::vector<std::uint32_t> items;           // symbol | extra << 8
    std::vector<std::uint32_t> header_lengths;  // of the code length code

    static constexpr int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

    block_header(const std::vector<std::uint32_t>& litlen_lengths, const std::vector<std::uint32_t>& distance_lengths) {
        while (hlit > 257 && litlen_lengths[hlit - 1] == 0) --hlit;
        while (hdist > 1 && distance_lengths[hdist - 1] == 0) --hdist;
        std::vector<std::uint32_t> all(litlen_lengths.begin(), litlen_lengths.begin() + static_cast<std::ptrdiff_t>(hlit));
        all.insert(all.end(), distance_lengths.begin(), distance_lengths.begin() + static_cast<std::ptrdiff_t>(hdist));
        std::vector<std::uint32_t> header_count(19, 0);
        for (std::size_t i = 0; i < all.size();) {
            std::size_t run = 0;
            while (i + run < all.size() && all[i + run] == 0 && run < 138) ++run;
            std::uint32_t item;
            if (run >= 11) {
                item = 18 | static_cast<std::uint32_t>(run - 11) << 8;
            } else if (run >= 3) {
                item = 17 | static_cast<std::uint32_t>(run - 3) << 8;
            } else {
                item = all[i];
                run = 1;
            }
            items.push_back(item);
            ++header_count[item & 0xFF];
            i += run;
        }
        header_lengths = code_lengths(header_count, 7);
        while (hclen > 4 && header_lengths[order[hclen - 1]] == 0) --hclen;
    }

    // Its size, with the three bits that open the block.
    std::uint64_t bits() const {
        std::uint64_t total = 3 + 5 + 5 + 4 + 3 * hclen;
        for (std::uint32_t item : items) {
            const std::uint32_t symbol = item & 0xFF;
            total += header_lengths[symbol] + (symbol == 18 ? 7 : symbol == 17 ? 3 : 0);
        }
        return total;
    }

    // Writes the opening bits of the final block with these codes, then the header.
    void write(bit_writer& bits) const {
        bits.put({0b101, 3});
        bits.put({static_cast<std::uint32_t>(hlit - 257), 5});
        bits.put({static_cast<std::uint32_t>(hdist - 1), 5});
        bits.put({static_cast<std::uint32_t>(hclen - 4), 4});
        for (std::size_t i = 0; i < hclen; ++i) bits.put({header_lengths[order[i]], 3});
        const std::vector<code> header_codes = canonical_codes(header_lengths);
        for (std::uint32_t item : items) {
            const std::uint32_t symbol = item & 0xFF;
            bits.put(header_codes[symbol]);
            if (symbol == 17) bits.put({item >> 8, 3});
            if (symbol == 18) bits.put({item >> 8, 7});
        }
    }
};

// Writes literals and repeats with the codes of a block of its own.
void put_tokens(bit_writer& bits, const std::vector<std::uint32_t>& tokens, const std::vector<code>& litlen,
                const std::vector<code>& distance) {
    static const length_symbols lengths;
    for (std::uint32_t t : tokens) {
        if (t & match_flag) {
            const std::uint32_t length = t & 0x1FF;
            bits.put(litlen[lengths.symbol[length]]);
            bits.put(lengths.extra[length]);
            const std::uint32_t back = (t & ~match_flag) >> 9;
            bits.put(distance[distance_symbol(back)]);
            bits.put(distance_extra(back));
        } else {
            bits.put(litlen[t]);
        }
    }
}

// A zlib stream of `raw` (scanlines of `line` bytes) into `out`, which has room for
// max_repeat_stream_size(raw.size()) bytes; returns the bytes written, or 0 when the
// scanlines hold more than `max_tokens` literals and repeats. One block, with the
// fixed codes or with codes made for these repeats, whichever is shorter.
std::size_t repeat_stream(const std::vector<unsigned char>& raw, std::size_t line, std::vector<std::uint32_t>& tokens,
                          std::vector<std::uint32_t>& last_seen, std::size_t max_tokens, unsigned char* out) {
    static const fixed_codes fixed;
    static const length_symbols lengths;
    if (!find_repeats(raw, line, tokens, last_seen, max_tokens)) return 0;

    std::vector<std::uint32_t> litlen_count(286, 0);
    std::vector<std::uint32_t> distance_count(30, 0);
    std::uint64_t fixed_bits = 3 + 7;
    std::uint64_t extra_bits = 0;
    for (std::uint32_t t : tokens) {
        if (t & match_flag) {
            const int length = static_cast<int>(t & 0x1FF);
            const std::uint32_t distance = (t & ~match_flag) >> 9;
            ++litlen_count[lengths.symbol[length]];
            ++distance_count[distance_symbol(distance)];
            const std::uint32_t distance_bits = 5 + distance_extra(distance).count;
            fixed_bits += fixed.length[length].count + distance_bits;
            extra_bits += lengths.extra[length].count + distance_bits - 5;
        } else {
            ++litlen_count[t];
            fixed_bits += fixed.literal[t].count;
        }
    }
    ++litlen_count[256];

    const std::vector<std::uint32_t> litlen_lengths = code_lengths(litlen_count, 15);
    const std::vector<std::uint32_t> distance_lengths = code_lengths(distance_count, 15);
    const block_header header(litlen_lengths, distance_lengths);
    std::uint64_t dynamic_bits = header.bits() + extra_bits;
    for (std::size_t i = 0; i < 286; ++i) dynamic_bits += std::uint64_t{litlen_count[i]} * litlen_lengths[i];
    for (std::size_t i = 0; i < 30; ++i) dynamic_bits += std::uint64_t{distance_count[i]} * distance_lengths[i];

    out[0] = 0x78;  // deflate, 32 KiB window
    out[1] = 0x01;  // fastest; the header's check bits
    bit_writer bits{out + 2};
    if (fixed_bits <= dynamic_bits) {
        bits.put({0b011, 3});  // the final block, fixed codes
        for (std::uint32_t t : tokens) {
            if (t & match_flag) {
                const std::uint32_t distance = (t & ~match_flag) >> 9;
                bits.put(fixed.length[t & 0x1FF]);
                bits.put({reversed(distance_symbol(distance), 5), 5});
                bits.put(distance_extra(distance));
            } else {
                bits.put(fixed.literal[t]);
            }
        }
        bits.put(fixed.end_of_block);
    } else {
        header.write(bits);
        const std::vector<code> litlen = canonical_codes(litlen_lengths);
        put_tokens(bits, tokens, litlen, canonical_codes(distance_lengths));
        bits.put(litlen[256]);
    }
    bits.finish();
    unsigned char* end = bits.out;
    const std::uint32_t adler = libdeflate_adler32(1, raw.data(), raw.size());
    for (int shift = 24; shift >= 0; shift -= 8) *end++ = static_cast<unsigned char>(adler >> shift);
    return static_cast<std::size_t>(end - out);
}

// At most 9 bits a byte (the fixed codes), the headers, the last bits and the checksum.
std::size_t max_repeat_stream_size(std::size_t raw) { return (raw * 9 + 7) / 8 + 16; }

// Per-thread room for the scanlines and the compressed data, reused from image to image,
// so that an image keeps only its own bytes (a chart compresses to a hundredth of its
// scanlines).
struct scratch {
    std::vector<unsigned char> raw;
    std::vector<unsigned char> compressed;
    std::vector<unsigned char> other;
    std::vector<std::uint32_t> tokens;
    std::vector<std::uint32_t> last_seen;
};

// Slots of the last place of four bytes, valid for one block alone: each holds the block's
// stamp and the position, so that starting a block forgets the others at no cost.
struct block_hash {
    std::vector<std::uint64_t> slots = std::vector<std::uint64_t>(std::size_t{1} << hash_bits, 0);
    std::uint32_t stamp = 0;

    void next_block() {
        if (++stamp == 0) {
            std::fill(slots.begin(), slots.end(), 0);
            stamp = 1;
        }
    }
};

// The bytes [from, to) of a row's block `index`, from the row's start.
std::pair<std::size_t, std::size_t> block_bytes(std::size_t index, std::size_t blocks, std::size_t line) {
    constexpr std::size_t block_bytes_wide = png_block_bytes;
    const std::size_t from = index == 0 ? 0 : 1 + block_bytes_wide * index;
    const std::size_t to = index + 1 == blocks ? line : 1 + block_bytes_wide * (index + 1);
    return {from, to};
}

// Appends the repeats and literals of the bytes [from, to) of `data` (scanlines of `line`
// bytes, `pixel_bytes` a pixel), found as find_repeats does, each ending with the block:
// the row above (when `above`), the pixel before within the block, else the last place
// with the same four bytes that `hash` holds. With `alone`, that place is in the block
// itself, and what is found depends on the bytes of the block and of the block above and
// nothing else; otherwise it may be in any block passed to it since its last next_block().
// Where its repeats reach: whether one repeats the row above, and the earliest byte any
// other one repeats.
struct block_reach {
    bool above = false;
    std::size_t earliest = 0;
};

// Each literal or repeat goes to `emit` as it is found.
template <typename emitter>
block_reach find_block_repeats(const unsigned char* data, std::size_t line, std::size_t pixel_bytes, std::size_t from,
                               std::size_t to, bool above, emitter&& emit, block_hash& hash, bool alone) {
    block_reach reach{false, from};
    if (alone) hash.next_block();
    const std::uint64_t stamp = std::uint64_t{hash.stamp} << 32;
    above = above && line <= max_distance;
    std::size_t at = from;
    while (at < to) {
        const int limit = static_cast<int>(std::min<std::size_t>(max_match, to - at));
        int length = 0;
        std::size_t distance = 0;
        if (above) {
            length = repeat_length(data + at, line, limit);
            distance = line;
        }
        if (length < limit && at >= from + pixel_bytes) {
            const int run = repeat_length(data + at, pixel_bytes, limit);
            if (run > length) {
                length = run;
                distance = pixel_bytes;
            }
        }
        if (length < min_match && at + 4 <= to) {
            std::uint64_t& seen = hash.slots[hash_of(data + at)];
            if ((seen & ~std::uint64_t{0xFFFFFFFF}) == stamp && at - (seen & 0xFFFFFFFF) <= max_distance) {
                const std::size_t back = at - (seen & 0xFFFFFFFF);
                const int found = repeat_length(data + at, back, limit);
                if (found > length) {
                    length = found;
                    distance = back;
                }
            }
            seen = stamp | at;
        }
        if (length >= min_match) {
            emit(match_flag | static_cast<std::uint32_t>(distance) << 9 | static_cast<std::uint32_t>(length));
            if (distance == line) {
                reach.above = true;
            } else {
                reach.earliest = std::min(reach.earliest, at - distance);
            }
            at += static_cast<std::size_t>(length);
        } else {
            emit(std::uint32_t{data[at]});
            ++at;
        }
    }
    return reach;
}

// Appends the bits [from, to) of `source` (padded with 8 bytes) to `bits`.
void copy_bits(bit_writer& bits, const unsigned char* source, std::uint64_t from, std::uint64_t to) {
    while (to - from >= 32) {
        std::uint64_t word;
        std::memcpy(&word, source + (from >> 3), 8);
        bits.put({static_cast<std::uint32_t>(word >> (from & 7)), 32});
        from += 32;
    }
    if (to > from) {
        const auto count = static_cast<std::uint32_t>(to - from);
        std::uint64_t word;
        std::memcpy(&word, source + (from >> 3), 8);
        bits.put({static_cast<std::uint32_t>(word >> (from & 7)) & ((1u << count) - 1), count});
    }
}

// Adler-32 of a run of bytes as two parts that runs combine by: the sum of its bytes and
// the sum of each byte times its distance from the run's end (both mod 65521).
constexpr std::uint32_t adler_base = 65521;
struct adler_parts {
    std::uint32_t sum = 0;
    std::uint32_t weighted = 0;
};
adler_parts parts_of(const unsigned char* bytes, std::size_t size) {
    const std::uint32_t adler = libdeflate_adler32(1, bytes, size);
    const std::uint32_t a = adler & 0xFFFF;
    const std::uint32_t b = adler >> 16;
    const auto length = static_cast<std::uint32_t>(size % adler_base);
    return {(a + adler_base - 1) % adler_base, (b + adler_base - length) % adler_base};
}

// Converts `count` Cairo RGB24 pixels to R, G, B bytes: four bytes stored a pixel, the
// fourth overwritten by the next, but for the last, which stores its three alone.
void put_pixels(unsigned char* to, const unsigned char* from, std::size_t count) {
    for (std::size_t x = 0; x + 1 < count; ++x) {
        std::uint32_t pixel;
        std::memcpy(&pixel, from + 4 * x, 4);
        const std::uint32_t bytes = __builtin_bswap32(pixel) >> 8;  // R, G, B, 0 in memory
        std::memcpy(to, &bytes, 4);
        to += 3;
    }
    for (std::size_t x = count == 0 ? 0 : count - 1; x < count; ++x) {
        std::uint32_t pixel;
        std::memcpy(&pixel, from + 4 * x, 4);
        *to++ = static_cast<unsigned char>(pixel >> 16);
        *to++ = static_cast<unsigned char>(pixel >> 8);
        *to++ = static_cast<unsigned char>(pixel);
    }
}

// The PNG of `compressed` zlib bytes of `width` x `height` RGB pixels, or of indices into
// `palette` where given.
std::string png_of(const unsigned char* compressed, std::size_t size, int width, int height,
                   const palette_map* palette = nullptr) {
    std::string png("\x89PNG\r\n\x1a\n", 8);
    png.reserve(8 + 25 + (palette ? 12 + 3 * palette->count : 0) + 12 + size + 12);

    const std::size_t header = start_chunk(png, "IHDR", 13);
    png.append(8, '\0');
    put_u32(png, header + 8, static_cast<std::uint32_t>(width));
    put_u32(png, header + 12, static_cast<std::uint32_t>(height));
    // 8 bits, RGB or palette, deflate, standard filters, no interlace
    png.append({8, static_cast<char>(palette ? 3 : 2), 0, 0, 0});
    finish_chunk(png, header);

    if (palette) {
        const std::size_t colours = start_chunk(png, "PLTE", 3 * palette->count);
        for (std::size_t i = 0; i < palette->count; ++i) {
            const std::uint32_t colour = palette->colours[i];
            png.append({static_cast<char>(colour >> 16), static_cast<char>(colour >> 8), static_cast<char>(colour)});
        }
        finish_chunk(png, colours);
    }

    const std::size_t data = start_chunk(png, "IDAT", size);
    png.append(reinterpret_cast<const char*>(compressed), size);
    finish_chunk(png, data);

    finish_chunk(png, start_chunk(png, "IEND", 0));
    return png;
}

void check_size(int width, int height, int stride) {
    // One IDAT chunk and one deflate call: the size is bounded well below their limits.
    constexpr int max_side = 1 << 13;
    if (width <= 0 || height <= 0 || width > max_side || height > max_side || stride < 4 * width) {
        throw error("PNG image: bad image size " + std::to_string(width) + "x" + std::to_string(height));
    }
}

// libdeflate's stream of `raw` into `room` when it is shorter than the `size` bytes there
// (0: none yet); returns the size kept.
std::size_t try_libdeflate(const std::vector<unsigned char>& raw, std::vector<unsigned char>& room,
                           std::vector<unsigned char>& other, std::size_t size) {
    libdeflate_compressor& compressor = thread_compressor();
    other.resize(libdeflate_zlib_compress_bound(&compressor, raw.size()));
    const std::size_t made = libdeflate_zlib_compress(&compressor, raw.data(), raw.size(), other.data(), other.size());
    if (made == 0) throw error("PNG image: the compressor could not compress the image");
    if (size != 0 && size <= made) return size;
    room.swap(other);
    return made;
}

// Per-thread room of the encoding over a frame: the scanlines of the last image (the
// frame's, but for the blocks that image changed), and the rest reused from image to image.
struct frame_scratch {
    std::uint64_t serial = 0;  // the frame `raw` follows; 0: none
    std::vector<unsigned char> raw;
    std::vector<std::uint32_t> changed;  // the blocks of `raw` that differ from the frame
    std::vector<unsigned char> differs;  // per block
    std::vector<unsigned char> row_differs;
    std::vector<std::uint32_t> changed_before;  // per block, the blocks before it that differ
    palette_map palette;
    block_hash hash;
    std::vector<unsigned char> compressed;
    std::vector<unsigned char> other;
};

std::atomic<std::uint64_t> frames_made{0};

}  // namespace

struct png_frame_encoding {
    std::size_t pixel_bytes = 3;  // 1: palette indices
    palette_map palette;          // the frame's colours, when pixel_bytes is 1
    std::size_t line = 0;         // bytes of a scanline
    std::vector<unsigned char> scanlines;
    std::vector<code> litlen;
    std::vector<code> length_codes;  // per match length, its code with its extra bits
    std::vector<code> distance;
    std::vector<unsigned char> header;  // the block's opening bits and header, padded
    std::uint64_t header_bits = 0;
    std::vector<unsigned char> bits;           // every block's bits in order, padded
    std::vector<std::uint64_t> block_start;    // where each block's bits start, and the end
    std::vector<adler_parts> rows;             // per scanline
    // Per block, what its bits read besides the block itself: the block above, and every
    // block from `first` to it.
    struct reads {
        bool above;
        std::uint32_t first;
    };
    std::vector<reads> needs;
};

std::string encode_png_rgb24(const unsigned char* pixels, int width, int height, int stride) {
    check_size(width, height, stride);
    thread_local scratch room;
    put_scanlines(room.raw, pixels, width, height, stride);
    room.compressed.resize(max_repeat_stream_size(room.raw.size()));
    const std::size_t max_tokens = room.raw.size() / dense_fraction;
    std::size_t compressed = repeat_stream(room.raw, 1 + 3 * static_cast<std::size_t>(width), room.tokens, room.last_seen,
                                           max_tokens, room.compressed.data());
    if (compressed == 0 || compressed > room.raw.size() / dense_fraction) {
        // Little repeats: libdeflate's own matches and codes may do better.
        compressed = try_libdeflate(room.raw, room.compressed, room.other, compressed);
    }
    return png_of(room.compressed.data(), compressed, width, height);
}

std::shared_ptr<const png_frame> make_png_frame(const unsigned char* pixels, int width, int height, int stride,
                                                const unsigned char* sample) {
    check_size(width, height, stride);
    auto frame = std::make_shared<png_frame>();
    frame->width = width;
    frame->height = height;
    frame->stride = stride;
    frame->serial = ++frames_made;
    frame->pixels.assign(pixels, pixels + static_cast<std::size_t>(stride) * static_cast<std::size_t>(height));
    auto encoding = std::make_shared<png_frame_encoding>();
    png_frame_encoding& e = *encoding;
    // Palette indices where the frame and the sample have few colours, the frame's first.
    std::vector<unsigned char> drawn;  // the sample's scanlines
    const bool indexed = put_index_scanlines(e.scanlines, pixels, width, height, stride, e.palette) &&
                         (sample == nullptr || put_index_scanlines(drawn, sample, width, height, stride, e.palette)) &&
                         e.palette.count <= static_cast<std::size_t>(max_frame_colours);
    if (!indexed) {
        e.palette = palette_map{};
        put_scanlines(e.scanlines, pixels, width, height, stride);
        if (sample != nullptr) put_scanlines(drawn, sample, width, height, stride);
    }
    e.pixel_bytes = indexed ? 1 : 3;
    e.line = 1 + e.pixel_bytes * static_cast<std::size_t>(width);
    frame->block_pixels = png_block_bytes / static_cast<int>(e.pixel_bytes);

    // Every block's repeats, and how often each code is used.
    const auto per_row = static_cast<std::size_t>(frame->blocks_per_row());
    const std::size_t blocks = per_row * static_cast<std::size_t>(height);
    std::vector<std::uint32_t> tokens;
    std::vector<std::size_t> token_start;
    block_hash hash;
    hash.next_block();
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t row = b / per_row;
        const auto [from, to] = block_bytes(b % per_row, per_row, e.line);
        token_start.push_back(tokens.size());
        const block_reach reach =
            find_block_repeats(e.scanlines.data(), e.line, e.pixel_bytes, row * e.line + from, row * e.line + to, row > 0,
                               [&](std::uint32_t t) { tokens.push_back(t); }, hash, false);
        const std::size_t offset = reach.earliest % e.line;
        const std::size_t column = offset == 0 ? 0 : std::min<std::size_t>(per_row - 1, (offset - 1) / png_block_bytes);
        e.needs.push_back({reach.above, static_cast<std::uint32_t>(reach.earliest / e.line * per_row + column)});
    }
    token_start.push_back(tokens.size());
    // The sample's blocks that it or the block above changes, as an image would find them.
    std::vector<std::uint32_t> sample_tokens;
    if (sample != nullptr) {
        const auto block_pixels = static_cast<std::size_t>(frame->block_pixels);
        std::vector<unsigned char> differs(blocks, 0);
        hash.next_block();
        for (std::size_t b = 0; b < blocks; ++b) {
            const std::size_t first = b % per_row * block_pixels;
            const std::size_t count = std::min(block_pixels, static_cast<std::size_t>(width) - first);
            const std::size_t at = b / per_row * static_cast<std::size_t>(stride) + 4 * first;
            differs[b] = std::memcmp(sample + at, pixels + at, 4 * count) != 0;
        }
        for (std::size_t b = 0; b < blocks; ++b) {
            if (!differs[b] && !(b >= per_row && differs[b - per_row])) continue;
            const std::size_t row = b / per_row;
            const auto [from, to] = block_bytes(b % per_row, per_row, e.line);
            find_block_repeats(drawn.data(), e.line, e.pixel_bytes, row * e.line + from, row * e.line + to, row > 0,
                               [&](std::uint32_t t) { sample_tokens.push_back(t); }, hash, false);
        }
    }
    static const length_symbols lengths;
    std::vector<std::uint32_t> litlen_count(286, 0);
    std::vector<std::uint32_t> distance_count(30, 0);
    for (std::uint32_t t : sample_tokens) {
        if (t & match_flag) {
            ++litlen_count[lengths.symbol[t & 0x1FF]];
            ++distance_count[distance_symbol((t & ~match_flag) >> 9)];
        } else {
            ++litlen_count[t];
        }
    }
    for (std::uint32_t t : tokens) {
        if (t & match_flag) {
            ++litlen_count[lengths.symbol[t & 0x1FF]];
            ++distance_count[distance_symbol((t & ~match_flag) >> 9)];
        } else {
            ++litlen_count[t];
        }
    }
    ++litlen_count[256];
    // Images drawn over the frame use codes it never does (the colours of their lines):
    // every code is kept, the rare ones long.
    const std::uint32_t floor =
        std::max<std::uint32_t>(1, static_cast<std::uint32_t>((tokens.size() + sample_tokens.size()) >> 11));
    for (std::uint32_t& count : litlen_count) count = std::max(count, floor);
    for (std::uint32_t& count : distance_count) count = std::max(count, floor);
    const std::vector<std::uint32_t> litlen_lengths = code_lengths(litlen_count, 15);
    const std::vector<std::uint32_t> distance_lengths = code_lengths(distance_count, 15);
    e.litlen = canonical_codes(litlen_lengths);
    e.distance = canonical_codes(distance_lengths);
    e.length_codes.assign(max_match + 1, code{});
    for (int length = min_match; length <= max_match; ++length) {
        const code symbol = e.litlen[lengths.symbol[length]];
        const code extra = lengths.extra[length];
        e.length_codes[length] = {symbol.bits | extra.bits << symbol.count, symbol.count + extra.count};
    }

    const block_header header(litlen_lengths, distance_lengths);
    e.header.assign((header.bits() + 7) / 8 + 16, 0);
    bit_writer header_bits{e.header.data()};
    header.write(header_bits);
    e.header_bits = header_bits.position(e.header.data());
    header_bits.finish();

    // At most 48 bits a token.
    e.bits.assign(tokens.size() * 6 + 16, 0);
    bit_writer bits{e.bits.data()};
    std::vector<std::uint32_t> block_tokens;
    for (std::size_t b = 0; b < blocks; ++b) {
        e.block_start.push_back(bits.position(e.bits.data()));
        block_tokens.assign(tokens.begin() + static_cast<std::ptrdiff_t>(token_start[b]),
                            tokens.begin() + static_cast<std::ptrdiff_t>(token_start[b + 1]));
        put_tokens(bits, block_tokens, e.litlen, e.distance);
    }
    e.block_start.push_back(bits.position(e.bits.data()));
    bits.finish();
    e.bits.resize(static_cast<std::size_t>(bits.out - e.bits.data()) + 8);

    for (int y = 0; y < height; ++y) e.rows.push_back(parts_of(e.scanlines.data() + static_cast<std::size_t>(y) * e.line, e.line));
    frame->encoding = std::move(encoding);
    return frame;
}

std::string encode_png_over_frame(const png_frame& frame, const unsigned char* pixels, std::vector<std::uint32_t>& changed) {
    const png_frame_encoding& e = *frame.encoding;
    const std::size_t line = e.line;
    const auto per_row = static_cast<std::size_t>(frame.blocks_per_row());
    const auto height = static_cast<std::size_t>(frame.height);
    const std::size_t blocks = per_row * height;
    const auto stride = static_cast<std::size_t>(frame.stride);
    thread_local frame_scratch room;

    // The scanlines: the frame's, the blocks the last image changed put back.
    if (room.serial != frame.serial) {
        room.raw = e.scanlines;
    } else {
        for (std::uint32_t b : room.changed) {
            const std::size_t at = b / per_row * line;
            const auto [from, to] = block_bytes(b % per_row, per_row, line);
            std::memcpy(room.raw.data() + at + from, e.scanlines.data() + at + from, to - from);
        }
    }
    room.serial = 0;  // until `changed` is known again

    // The blocks this image changes.
    const auto block_pixels = static_cast<std::size_t>(frame.block_pixels);
    const auto width = static_cast<std::size_t>(frame.width);
    changed.clear();
    room.differs.assign(blocks, 0);
    room.row_differs.assign(height, 0);
    for (std::size_t y = 0; y < height; ++y) {
        const unsigned char* row = pixels + y * stride;
        const unsigned char* frame_row = frame.pixels.data() + y * stride;
        for (std::size_t c = 0; c < per_row; ++c) {
            const std::size_t first = c * block_pixels;
            const std::size_t count = std::min(block_pixels, width - first);
            if (std::memcmp(row + 4 * first, frame_row + 4 * first, 4 * count) == 0) continue;
            const std::size_t b = y * per_row + c;
            room.differs[b] = 1;
            room.row_differs[y] = 1;
            changed.push_back(static_cast<std::uint32_t>(b));
        }
    }
    // Their pixels into the scanlines: palette indices, after the frame's colours those the
    // image adds, or R, G, B.
    const bool indexed = e.pixel_bytes == 1;
    if (indexed) room.palette = e.palette;
    for (std::uint32_t b : changed) {
        const std::size_t y = b / per_row;
        const std::size_t first = b % per_row * block_pixels;
        const std::size_t count = std::min(block_pixels, width - first);
        unsigned char* to = room.raw.data() + y * line + 1 + e.pixel_bytes * first;
        const std::size_t at = y * stride + 4 * first;
        if (!indexed) {
            put_pixels(to, pixels + at, count);
        } else if (!put_changed_indices(to, pixels + at, frame.pixels.data() + at, count, room.palette)) {
            // More colours than a palette holds. The next image starts from the frame's
            // scanlines whole (room.serial is 0).
            return encode_png_rgb24(pixels, frame.width, frame.height, frame.stride);
        }
    }

    // The frame's bits where neither a block nor the one above changed; the rest found again.
    room.compressed.resize(2 + e.header.size() + e.bits.size() + 2 * room.raw.size() + 16);
    unsigned char* out = room.compressed.data();
    out[0] = 0x78;  // deflate, 32 KiB window
    out[1] = 0x01;  // fastest; the header's check bits
    bit_writer bits{out + 2};
    copy_bits(bits, e.header.data(), 0, e.header_bits);
    room.hash.next_block();  // the blocks found again may repeat any found before them
    room.changed_before.resize(blocks + 1);
    room.changed_before[0] = 0;
    for (std::size_t b = 0; b < blocks; ++b) room.changed_before[b + 1] = room.changed_before[b] + room.differs[b];
    auto redo = [&](std::size_t b) {
        const png_frame_encoding::reads& needs = e.needs[b];
        return room.differs[b] != 0 || (needs.above && room.differs[b - per_row] != 0) ||
               room.changed_before[b] != room.changed_before[needs.first];
    };
    // Each literal or repeat written as it is found; a length's code and extra bits at
    // once, and so a distance's.
    const code* litlen = e.litlen.data();
    const code* length_codes = e.length_codes.data();
    const code* distance_codes = e.distance.data();
    auto put_token = [&](std::uint32_t t) {
        if ((t & match_flag) == 0) {
            bits.put(litlen[t]);
            return;
        }
        bits.put(length_codes[t & 0x1FF]);
        const std::uint32_t back = (t & ~match_flag) >> 9;
        const code symbol = distance_codes[distance_symbol(back)];
        const code extra = distance_extra(back);
        bits.put({symbol.bits | extra.bits << symbol.count, symbol.count + extra.count});
    };
    for (std::size_t b = 0; b < blocks;) {
        if (!redo(b)) {
            std::size_t end = b + 1;
            while (end < blocks && !redo(end)) ++end;
            copy_bits(bits, e.bits.data(), e.block_start[b], e.block_start[end]);
            b = end;
            continue;
        }
        const std::size_t row = b / per_row;
        const auto [from, to] = block_bytes(b % per_row, per_row, line);
        find_block_repeats(room.raw.data(), line, e.pixel_bytes, row * line + from, row * line + to, row > 0, put_token,
                           room.hash, false);
        ++b;
    }
    bits.put(e.litlen[256]);
    bits.finish();
    std::uint64_t a = 1;
    std::uint64_t b = 0;
    for (std::size_t y = 0; y < height; ++y) {
        const adler_parts parts = room.row_differs[y] ? parts_of(room.raw.data() + y * line, line) : e.rows[y];
        b = (b + (line % adler_base) * a + parts.weighted) % adler_base;
        a = (a + parts.sum) % adler_base;
    }
    unsigned char* end = bits.out;
    const auto adler = static_cast<std::uint32_t>(b << 16 | a);
    for (int shift = 24; shift >= 0; shift -= 8) *end++ = static_cast<unsigned char>(adler >> shift);
    std::size_t compressed = static_cast<std::size_t>(end - out);
    if (compressed > room.raw.size() / dense_fraction) {
        // Little repeats (a crowd of lines): libdeflate's own matches and codes may do better.
        compressed = try_libdeflate(room.raw, room.compressed, room.other, compressed);
    }
    std::string png = png_of(room.compressed.data(), compressed, frame.width, frame.height, indexed ? &room.palette : nullptr);
    room.changed = changed;
    room.serial = frame.serial;
    return png;
}

}  // namespace tunnel
