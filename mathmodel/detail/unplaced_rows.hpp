#pragma once
// The set of unplaced objects of a try and the choice of the base among them.
//
// The base of a pass is the r-th unplaced object in ascending row order, for the pass's
// one uniform draw r. A bitmap of the unplaced rows with a Fenwick tree over the counts of
// its words finds it in O(log n) instead of walking a list; it holds exactly the unplaced
// rows, so the r-th is the same object a list in row order would give.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace tunnel::detail {

// The unplaced rows as a bitmap, one bit per row, with a Fenwick tree over the counts of
// its words: the r-th unplaced row in ascending order and taking one row out cost
// O(log(n / 64)); taking many out at once rebuilds the tree in O(n / 64).
struct unplaced_rows {
    std::vector<std::uint64_t> words;
    std::vector<std::int32_t> tree;  // 1-based, over the words
    std::size_t top = 1;             // greatest power of two <= the number of words

    void fill(std::size_t n) {
        words.assign((n + 63) / 64, ~std::uint64_t{0});
        if (n % 64 != 0) words.back() = (std::uint64_t{1} << (n % 64)) - 1;
        tree.resize(words.size() + 1);
        rebuild();
        top = 1;
        while (top * 2 <= words.size()) top *= 2;
    }

    void rebuild() {
        const std::size_t count = words.size();
        tree[0] = 0;
        for (std::size_t i = 1; i <= count; ++i) tree[i] = std::popcount(words[i - 1]);
        for (std::size_t i = 1; i <= count; ++i) {
            const std::size_t parent = i + (i & (~i + 1));
            if (parent <= count) tree[parent] += tree[i];
        }
    }

    bool contains(std::uint32_t row) const { return (words[row / 64] >> (row % 64) & 1) != 0; }

    std::size_t select(std::size_t r) const {  // the row with r unplaced rows before it
        std::size_t pos = 0;
        auto rest = static_cast<std::int64_t>(r);
        // Each step goes right or not by the draw, half the time each: the step is taken
        // by selects rather than by a branch, which would mispredict every other time.
        for (std::size_t step = top; step > 0; step /= 2) {
            const std::size_t next = pos + step;
            const std::int64_t count = next < tree.size() ? tree[next] : std::numeric_limits<std::int64_t>::max();
            const bool right = count <= rest;
            pos = right ? next : pos;
            rest -= right ? count : 0;
        }
        // Word `pos` holds the row: its byte is the first whose bits and those of the bytes
        // below it number more than `rest` (the bytes before it are those whose running
        // count is at most `rest`: a run from the lowest byte, found by one subtraction per
        // byte at once); then its bit, from a table.
        const std::uint64_t bits = words[pos];
        const std::uint64_t counts = byte_prefix_counts(bits);
        constexpr std::uint64_t high_bits = 0x8080808080808080u;
        const std::uint64_t at_most = ((static_cast<std::uint64_t>(rest) * 0x0101010101010101u | high_bits) - counts) & high_bits;
        const auto offset = static_cast<std::size_t>(std::countr_zero(~at_most & high_bits)) & ~std::size_t{7};
        rest -= static_cast<std::int64_t>((counts << 8) >> offset & 0xff);
        return pos * 64 + offset + bit_in_byte[bits >> offset & 0xff][static_cast<std::size_t>(rest)];
    }

    // Per byte of x, the number of bits set in it and in the bytes below it (at most 64,
    // so no byte overflows into the next).
    static std::uint64_t byte_prefix_counts(std::uint64_t x) {
        x = x - ((x >> 1) & 0x5555555555555555u);
        x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
        x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fu;
        return x * 0x0101010101010101u;
    }

    // bit_in_byte[b][r]: the position of the set bit of byte b with r set bits below it.
    static constexpr auto bit_in_byte = [] {
        std::array<std::array<std::uint8_t, 8>, 256> table{};
        for (std::size_t b = 0; b < 256; ++b) {
            std::size_t r = 0;
            for (std::size_t bit = 0; bit < 8; ++bit)
                if ((b >> bit & 1) != 0) table[b][r++] = static_cast<std::uint8_t>(bit);
        }
        return table;
    }();

    void erase(std::span<const std::uint32_t> rows) {
        for (const std::uint32_t row : rows) words[row / 64] &= ~(std::uint64_t{1} << (row % 64));
        if (rows.size() * 16 > words.size()) {
            rebuild();
            return;
        }
        for (const std::uint32_t row : rows)
            for (std::size_t i = row / 64 + 1; i < tree.size(); i += i & (~i + 1)) --tree[i];
    }
};

}  // namespace tunnel::detail
