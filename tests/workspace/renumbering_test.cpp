// Union and selection texts, and the renumbering and the merge they lead to.
#include "app/workspace/renumbering.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "mathmodel/error.hpp"

namespace tunnel {
namespace {

using numbers = std::vector<pattern_number>;

numbers zero_to(pattern_number last) {
    numbers out;
    for (pattern_number i = 0; i <= last; ++i) out.push_back(i);
    return out;
}

TEST(UnionRenumbering, AcceptedTextsRenumberAsTheTableSays) {
    struct example {
        numbers old;
        std::string text;
        numbers expected;
    };
    const example examples[] = {
        {zero_to(4), "1 3; 0", {1, 0, 2, 0, 3}},
        {zero_to(4), "2", {1, 2, 0, 3, 4}},
        {zero_to(4), "   ", {1, 2, 3, 4, 5}},            // one empty segment
        {zero_to(4), ";", {2, 3, 4, 5, 6}},              // two empty segments
        {zero_to(3), "1;;2", {3, 0, 2, 4}},              // pattern 1 is left empty
        {{0, 2}, "1", {1, 2}},                           // a number no object carries still counts
        {{0, 0, 0}, "0", {0, 0, 0}},
        {zero_to(3), "0001  ;02", {2, 0, 1, 3}},         // leading zeros, several spaces
        {zero_to(3), "1 1; 1 2", {2, 0, 1, 3}},          // repeated: the first segment wins, counted once
        {{-3, 0, 1}, "1", {-2, 1, 0}},                   // negatives move up by G
        {zero_to(2), "00000000000000000000000000001", {1, 0, 2}},
    };
    for (const auto& [old, text, expected] : examples) {
        auto segments = accept_union_text(text, old);
        ASSERT_TRUE(segments.has_value()) << text;
        EXPECT_EQ(union_renumber(old, *segments), expected) << text;
    }
}

TEST(UnionRenumbering, RefusedTextsChangeNothing) {
    for (std::string text : {"1,2", "-1", "1 a", "1\t2", "5", "4 5;", "99999999999999999999999999",
                             "9223372036854775808"}) {
        EXPECT_FALSE(accept_union_text(text, zero_to(4)).has_value()) << text;
    }
    // Every number is above a greatest that is negative.
    EXPECT_FALSE(accept_union_text("0", {-1, -2}).has_value());
}

TEST(UnionRenumbering, NumbersWithoutAnyPatternNumbersFail) {
    EXPECT_THROW(accept_union_text("0", {}), error);
    EXPECT_THROW(accept_selection_text("0", {}), error);
    // Refused by its characters, or without a number: no look-up, no failure.
    EXPECT_FALSE(accept_union_text("x 0", {}).has_value());
    ASSERT_TRUE(accept_union_text(" ;", {}).has_value());
    EXPECT_EQ(accept_union_text(" ;", {})->size(), 2u);
}

TEST(UnionRenumbering, NumbersPushedPastTheIntegerRangeFail) {
    const numbers old = {0, std::numeric_limits<pattern_number>::max()};
    auto segments = accept_union_text(";", old);
    ASSERT_TRUE(segments.has_value());
    EXPECT_THROW(union_renumber(old, *segments), error);
}

TEST(Selection, KeepsTheNumbersAsTyped) {
    EXPECT_EQ(accept_selection_text("2 0 2", zero_to(4)), numbers({2, 0, 2}));
    EXPECT_EQ(accept_selection_text("  ", zero_to(4)), numbers{});
    for (std::string text : {"1;2", "5", "1,2", "x", "123456789012345678901234567890"}) {
        EXPECT_FALSE(accept_selection_text(text, zero_to(4)).has_value()) << text;
    }
}

TEST(PartialMerge, FoundPatternsGoFirstAndTheOthersFollow) {
    // Patterns 0..4, patterns 1 and 3 re-clustered into K' = 3 patterns.
    EXPECT_EQ(partial_merge(zero_to(4), {1, 3}, {2, 0}), numbers({3, 2, 4, 0, 5}));
    // Repeated selected numbers count once; the selected objects take the result in object order.
    EXPECT_EQ(partial_merge({3, 1, 0, 3, 4}, {3, 1, 3}, {0, 1, 2}), numbers({0, 1, 3, 2, 5}));
    // Negative numbers move up by K'.
    EXPECT_EQ(partial_merge({-2, 0}, {0}, {0}), numbers({-1, 0}));
}

TEST(PartialMerge, AResultThatDoesNotFitTheSelectionFails) {
    EXPECT_THROW(partial_merge(zero_to(4), {1}, {}), error);
    EXPECT_THROW(partial_merge(zero_to(4), {1}, {0, 1}), error);
    EXPECT_THROW(partial_merge(zero_to(4), {1, 2}, {0}), error);
}

}  // namespace
}  // namespace tunnel
