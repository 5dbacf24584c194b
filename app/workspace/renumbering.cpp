// Hand renumbering of the patterns: the union, the selection and the merge of a
// partial re-clustering.
#include "app/workspace/renumbering.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "mathmodel/error.hpp"

namespace tunnel {

namespace {

// One digit run of a field text: its value, or nothing when it does not fit pattern_number
// (such a number is above every pattern number anyway).
std::optional<pattern_number> read_digit_run(std::string_view digits) {
    pattern_number value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // An overflowing run sets ec and gives nothing. Leading zeros do no harm: "007" reads as 7.
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Splits `text` (already known to hold only digits, spaces and, where allowed, semicolons)
// into segments at every semicolon, each holding the digit runs of that segment.
std::vector<std::vector<std::string_view>> digit_runs_by_segment(std::string_view text) {
    // Starting with one segment means that n semicolons give n + 1 segments, empty ones included:
    // "1 2;;3" becomes {1, 2}, {}, {3}, and an empty text one empty segment.
    std::vector<std::vector<std::string_view>> segments(1);
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == ';') {
            segments.emplace_back();
            ++i;
        } else if (is_digit(c)) {
            std::size_t start = i;
            while (i < text.size() && is_digit(text[i])) ++i;
            // The runs are views into `text`, which must outlive them.
            segments.back().push_back(text.substr(start, i - start));
        } else {
            ++i;
        }
    }
    return segments;
}

// The numbers of the segments when every one of them is at most the greatest pattern
// number; nothing otherwise. The greatest is looked up only when there is a number.
std::optional<segment_list> read_checked_segments(std::string_view text,
                                                  const std::vector<pattern_number>& num_patterns,
                                                  const char* field) {
    auto runs = digit_runs_by_segment(text);
    bool has_number = std::any_of(runs.begin(), runs.end(), [](const auto& s) { return !s.empty(); });
    segment_list segments(runs.size());
    // Leaving here keeps the segment count while never asking an empty numbering for its greatest
    // number.
    if (!has_number) return segments;
    if (num_patterns.empty()) {
        throw error(std::string("the ") + field +
                    " text names pattern numbers, but there are no objects and so no pattern numbers");
    }
    pattern_number greatest = *std::max_element(num_patterns.begin(), num_patterns.end());
    for (std::size_t k = 0; k < runs.size(); ++k) {
        segments[k].reserve(runs[k].size());
        for (std::string_view digits : runs[k]) {
            auto value = read_digit_run(digits);
            // One number too large refuses the whole text. Only the upper bound is tested, so a
            // number that no object carries passes if it lies below the greatest.
            if (!value || *value > greatest) return std::nullopt;
            segments[k].push_back(*value);
        }
    }
    return segments;
}

bool only_chars_of(std::string_view text, std::string_view allowed) {
    return text.find_first_not_of(allowed) == std::string_view::npos;
}

// Gives old - subtract + add, or throws. Subtracting first keeps the intermediate result small, so
// a number near the top of the range fails only if its final value does not fit. For example, 7
// with add 2 and subtract 3 gives 6.
pattern_number checked_shift(pattern_number old, pattern_number add, pattern_number subtract) {
    pattern_number result = 0;
    // old - subtract never overflows: subtract counts distinct non-negative numbers below old.
    if (__builtin_sub_overflow(old, subtract, &result) || __builtin_add_overflow(result, add, &result)) {
        throw error("renumbering would move pattern number " + std::to_string(old) +
                    " beyond the range of pattern numbers");
    }
    return result;
}

}  // namespace

std::vector<pattern_number> sorted_distinct(std::vector<pattern_number> numbers) {
    std::sort(numbers.begin(), numbers.end());
    // std::unique drops only neighbouring repeats, hence the sort before it: 3, 1, 3 becomes 1, 3.
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return numbers;
}

std::optional<segment_list> accept_union_text(std::string_view text,
                                              const std::vector<pattern_number>& num_patterns) {
    // Must come before the splitting, which skips whatever is neither a digit nor a semicolon:
    // "1,2" would otherwise pass as the numbers 1 and 2.
    if (!only_chars_of(text, "1234567890 ;")) return std::nullopt;
    return read_checked_segments(text, num_patterns, "union");
}

std::optional<std::vector<pattern_number>> accept_selection_text(
    std::string_view text, const std::vector<pattern_number>& num_patterns) {
    if (!only_chars_of(text, "1234567890 ")) return std::nullopt;
    auto segments = read_checked_segments(text, num_patterns, "selection");
    if (!segments) return std::nullopt;
    // Semicolons were refused above, so there is exactly one segment, present even for an empty
    // text. Repeats are kept as typed.
    return std::move(segments->front());
}

std::vector<pattern_number> union_renumber(const std::vector<pattern_number>& num_patterns,
                                           const segment_list& segments) {
    // Each union number with the first segment that names it.
    std::vector<std::pair<pattern_number, pattern_number>> segment_of;
    for (std::size_t k = 0; k < segments.size(); ++k) {
        for (pattern_number number : segments[k]) segment_of.emplace_back(number, static_cast<pattern_number>(k));
    }
    // Pairs were added in segment order and the sort is stable, so among equal numbers the
    // earliest segment stands first and is the one std::unique keeps. In "1 2;2" the number 2
    // therefore goes to segment 0.
    std::stable_sort(segment_of.begin(), segment_of.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    segment_of.erase(std::unique(segment_of.begin(), segment_of.end(),
                                 [](const auto& a, const auto& b) { return a.first == b.first; }),
                     segment_of.end());
    std::vector<pattern_number> distinct;
    distinct.reserve(segment_of.size());
    for (const auto& entry : segment_of) distinct.push_back(entry.first);

    // Empty segments count here as well: the text ";" has two, so the numbers 0, 1 become 2, 3.
    const auto group_count = static_cast<pattern_number>(segments.size());
    std::vector<pattern_number> renumbered;
    renumbered.reserve(num_patterns.size());
    for (pattern_number old : num_patterns) {
        // One search answers two questions: whether `old` is in the union, and how many distinct
        // union numbers lie below it. For "1 4;3" and old 5, three lie below, so 5 becomes 5 - 3 +
        // 2 = 4.
        auto at = std::lower_bound(distinct.begin(), distinct.end(), old);
        if (at != distinct.end() && *at == old) {
            renumbered.push_back(segment_of[at - distinct.begin()].second);
        } else {
            renumbered.push_back(checked_shift(old, group_count, at - distinct.begin()));
        }
    }
    return renumbered;
}

std::vector<pattern_number> partial_merge(const std::vector<pattern_number>& num_patterns,
                                          const std::vector<pattern_number>& groups_calc,
                                          const std::vector<pattern_number>& result) {
    // The greatest element is dereferenced next, which an empty result would not allow.
    if (result.empty()) throw error("the re-clustering of the selected patterns returned no pattern numbers");
    const pattern_number found = *std::max_element(result.begin(), result.end());
    // The largest value of the type is refused because found + 1 below would overflow.
    if (found < 0 || found == std::numeric_limits<pattern_number>::max()) {
        throw error("the re-clustering of the selected patterns returned an invalid pattern number");
    }
    const pattern_number new_count = found + 1;
    const auto selected = sorted_distinct(groups_calc);

    std::vector<pattern_number> merged;
    merged.reserve(num_patterns.size());
    // Walks through `result` in step with the selected objects, so result[k] belongs to the k-th
    // selected object in ascending order.
    std::size_t next = 0;
    for (pattern_number old : num_patterns) {
        auto at = std::lower_bound(selected.begin(), selected.end(), old);
        if (at != selected.end() && *at == old) {
            if (next == result.size()) break;  // reported below
            merged.push_back(result[next++]);
        } else {
            // Closes the gaps that the selected numbers leave and makes room for the new ones in
            // front: with 1 and 2 selected and new_count 1, 0 becomes 1 and 3 becomes 3 - 2 + 1 =
            // 2.
            merged.push_back(checked_shift(old, new_count, at - selected.begin()));
        }
    }
    // Too few results end the loop early and leave `merged` short; too many leave `next` before
    // the end. Both are refused here.
    if (merged.size() != num_patterns.size() || next != result.size()) {
        throw error("the re-clustering returned " + std::to_string(result.size()) +
                    " pattern numbers for a different count of selected objects");
    }
    return merged;
}

}  // namespace tunnel
