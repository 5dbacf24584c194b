// The union and selection texts against the pattern numbers, checked against a plain
// reading of the rules:
// - a union text is accepted when it holds only digits, spaces and semicolons and every
//   number is at most the greatest pattern number; its segments are its semicolon pieces;
// - a selection text likewise with digits and spaces only, its numbers in the order typed;
// - a text that passes its characters and names a number while there are no pattern
//   numbers is refused with tunnel::error; any other text never throws;
// - a union puts the objects of segment k (the first that names their number) in pattern
//   k and moves every other object to old + G - c (G segments, c distinct union numbers
//   below old), or refuses with tunnel::error where that leaves the 64-bit range.
// Input: the text, then optionally a zero byte and the pattern numbers, one signed byte
// each (127 and -128 stand for the greatest and least 64-bit numbers). Without a zero
// byte the pattern numbers are 0 1 2 3 4.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/workspace/renumbering.hpp"
#include "mathmodel/error.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using tunnel::pattern_number;
using numbers = std::vector<pattern_number>;

numbers pattern_numbers_from(std::string_view bytes) {
    numbers out;
    for (const char c : bytes) {
        const auto b = static_cast<std::int8_t>(c);
        if (b == 127) out.push_back(std::numeric_limits<pattern_number>::max());
        else if (b == -128) out.push_back(std::numeric_limits<pattern_number>::min());
        else out.push_back(b);
    }
    return out;
}

bool only(std::string_view text, std::string_view allowed) {
    return std::all_of(text.begin(), text.end(), [&](char c) { return allowed.find(c) != std::string_view::npos; });
}

// The numbers of each semicolon piece, or nothing when one is above `greatest` (also one
// too long for 64 bits).
std::optional<std::vector<numbers>> plain_segments(std::string_view text, pattern_number greatest) {
    std::vector<numbers> segments(1);
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == ';') {
            segments.emplace_back();
            ++i;
        } else if (text[i] >= '0' && text[i] <= '9') {
            __int128 value = 0;
            for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
                value = std::min<__int128>(value * 10 + (text[i] - '0'), __int128{1} << 64);
            }
            if (value > greatest) return std::nullopt;
            segments.back().push_back(static_cast<pattern_number>(value));
        } else {
            ++i;
        }
    }
    return segments;
}

bool has_digit(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void check_union(std::string_view text, const numbers& num_patterns, std::optional<pattern_number> greatest) {
    const bool characters_pass = only(text, "1234567890 ;");
    std::optional<tunnel::segment_list> segments;
    try {
        segments = tunnel::accept_union_text(text, num_patterns);
    } catch (const tunnel::error&) {
        fuzz::expect(characters_pass && has_digit(text) && num_patterns.empty(),
                     "a union text is refused with an error only when it names a number and there are none");
        return;
    }
    fuzz::expect(!(characters_pass && has_digit(text) && num_patterns.empty()),
                 "a text that names a number while there are no pattern numbers is refused with an error");
    const auto expected = characters_pass ? plain_segments(text, greatest.value_or(0)) : std::nullopt;
    fuzz::expect(segments.has_value() == expected.has_value(), "a union text is accepted by the rules");
    if (!segments) return;
    fuzz::expect(*segments == *expected, "the union segments are the semicolon pieces' numbers");

    const auto group_count = static_cast<__int128>(segments->size());
    numbers plain;
    bool in_range = true;
    for (const pattern_number old : num_patterns) {
        std::optional<pattern_number> segment;
        for (std::size_t k = 0; k < segments->size() && !segment; ++k) {
            if (std::find((*segments)[k].begin(), (*segments)[k].end(), old) != (*segments)[k].end()) {
                segment = static_cast<pattern_number>(k);
            }
        }
        if (segment) {
            plain.push_back(*segment);
            continue;
        }
        numbers below;
        for (const auto& s : *segments) {
            for (const pattern_number n : s) {
                if (n < old) below.push_back(n);
            }
        }
        const auto distinct_below = tunnel::sorted_distinct(below).size();
        const __int128 moved = static_cast<__int128>(old) + group_count - static_cast<__int128>(distinct_below);
        if (moved > std::numeric_limits<pattern_number>::max() || moved < std::numeric_limits<pattern_number>::min()) {
            in_range = false;
            break;
        }
        plain.push_back(static_cast<pattern_number>(moved));
    }
    try {
        const numbers renumbered = tunnel::union_renumber(num_patterns, *segments);
        fuzz::expect(in_range, "a union that leaves the 64-bit range is refused");
        fuzz::expect(renumbered == plain, "the union renumbers by the rules");
    } catch (const tunnel::error&) {
        fuzz::expect(!in_range, "a union within the 64-bit range is applied");
    }
}

void check_selection(std::string_view text, const numbers& num_patterns, std::optional<pattern_number> greatest) {
    const bool characters_pass = only(text, "1234567890 ");
    std::optional<numbers> selection;
    try {
        selection = tunnel::accept_selection_text(text, num_patterns);
    } catch (const tunnel::error&) {
        fuzz::expect(characters_pass && has_digit(text) && num_patterns.empty(),
                     "a selection text is refused with an error only when it names a number and there are none");
        return;
    }
    fuzz::expect(!(characters_pass && has_digit(text) && num_patterns.empty()),
                 "a text that names a number while there are no pattern numbers is refused with an error");
    const auto expected = characters_pass ? plain_segments(text, greatest.value_or(0)) : std::nullopt;
    fuzz::expect(selection.has_value() == expected.has_value(), "a selection text is accepted by the rules");
    if (selection) fuzz::expect(*selection == expected->front(), "the selection is the numbers as typed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::text_of(data, size);
    const std::size_t zero = input.find('\0');
    const std::string_view text = input.substr(0, zero);
    const numbers num_patterns =
        zero == std::string_view::npos ? numbers{0, 1, 2, 3, 4} : pattern_numbers_from(input.substr(zero + 1));
    std::optional<pattern_number> greatest;
    if (!num_patterns.empty()) greatest = *std::max_element(num_patterns.begin(), num_patterns.end());

    check_union(text, num_patterns, greatest);
    check_selection(text, num_patterns, greatest);
    return 0;
}
