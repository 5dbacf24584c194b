// Labels: their texts, and equality of labels and of label lists.
#include "app/workspace/labels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mathmodel/error.hpp"

namespace tunnel {
namespace {

// Pins down how labels are written as text and when two labels, or two lists of them, count as
// equal. Integers and reals compare by exact value across the two kinds, while a text equals only
// a text with the same characters. A list holds labels of one kind, and its accessors and its
// comparison must give the same results as the functions for single labels.
TEST(RealText, WritesShortestDigitsInFixedOrExponentForm) {
    // Fixed form runs from 0.0001 up to the last double below 1e16, which is 9999999999999998;
    // smaller and larger sizes take an exponent of at least two digits, as in 1e-05. A whole real
    // keeps ".0", which tells it from an integer label, and zero keeps its sign.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {2.0, "2.0"},
        {0.1, "0.1"},
        {100.0, "100.0"},
        {-0.5, "-0.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1 + 0.2, "0.30000000000000004"},
        {123456789012345.0, "123456789012345.0"},
        {1234567890123456.0, "1234567890123456.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {-1e16, "-1e+16"},
        {1.2345e20, "1.2345e+20"},
        {1e100, "1e+100"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {0.0001, "0.0001"},
        {0.00012, "0.00012"},
        {1e-05, "1e-05"},
        {-1e-05, "-1e-05"},
        {1.5e-07, "1.5e-07"},
        {5e-324, "5e-324"},
        {3.25, "3.25"},
        {1000.0, "1000.0"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases) {
        // Compares texts, so the NaN case can pass although NaN is unequal to itself.
        EXPECT_EQ(real_text(c.value), c.text) << "for " << c.value;
    }
}

TEST(RealText, ReadsBackToTheSameDouble) {
    for (const double v : {0.1, 1.0 / 3.0, 2.0 / 3.0 * 1e-7, 6.02214076e23, 123.456, 1e15 + 0.5}) {
        // Exact equality without a tolerance: the shortest digits must still be enough to name the
        // same double.
        EXPECT_EQ(std::stod(real_text(v)), v) << real_text(v);
    }
}

TEST(LabelText, WritesEachKindItsOwnWay) {
    EXPECT_EQ(label_text(label{std::int64_t{-42}}), "-42");
    EXPECT_EQ(label_text(label{2.0}), "2.0");
    EXPECT_EQ(label_text(label{1e-05}), "1e-05");
    // Blanks and leading zeros survive, since a text label is not read as a number or trimmed.
    EXPECT_EQ(label_text(label{std::string(" 007 ")}), " 007 ");
}

TEST(LabelsEqual, ComparesNumbersByValueAndTextsByCharacters) {
    const label one_int{std::int64_t{1}};
    const label one_real{1.0};
    const label one_text{std::string("1")};

    EXPECT_TRUE(labels_equal(one_int, one_real));
    EXPECT_TRUE(labels_equal(one_real, one_int));
    EXPECT_TRUE(labels_equal(one_int, label{std::int64_t{1}}));
    // Equal as labels even though their texts, "0.0" and "-0.0", differ; comparing texts would not
    // do.
    EXPECT_TRUE(labels_equal(label{0.0}, label{-0.0}));
    EXPECT_TRUE(labels_equal(one_text, label{std::string("1")}));

    // Both are written as 1, yet a text never equals a number, in either order of the arguments.
    EXPECT_FALSE(labels_equal(one_text, one_int));
    EXPECT_FALSE(labels_equal(one_real, one_text));
    EXPECT_FALSE(labels_equal(one_int, label{1.5}));
    EXPECT_FALSE(labels_equal(label{std::string("a")}, label{std::string("a ")}));
    // NaN follows the floating-point rule: it is not equal even to another NaN.
    EXPECT_FALSE(labels_equal(label{std::numeric_limits<double>::quiet_NaN()},
                              label{std::numeric_limits<double>::quiet_NaN()}));
}

TEST(LabelsEqual, IntegerAndRealMatchOnlyWhenExactlyEqual) {
    // 2^53 + 1 is not a double: the nearest double 2^53 must not equal it.
    const std::int64_t big = (std::int64_t{1} << 53) + 1;
    // The cast rounds 9007199254740993 to 9007199254740992. Converting the integer to double
    // before comparing would round it the same way and wrongly find them equal.
    EXPECT_FALSE(labels_equal(label{big}, label{static_cast<double>(big)}));
    EXPECT_TRUE(labels_equal(label{big - 1}, label{static_cast<double>(big - 1)}));
    // 2^63 is past the int64 range: never equal, and no overflow in the comparison.
    EXPECT_FALSE(labels_equal(label{std::numeric_limits<std::int64_t>::max()},
                              label{9223372036854775808.0}));
    // -2^63 is both the smallest int64 and an exact double, so the lower end of the range does
    // match, unlike the upper end.
    EXPECT_TRUE(labels_equal(label{std::numeric_limits<std::int64_t>::min()},
                             label{-9223372036854775808.0}));
}

TEST(LabelListsEqual, NeedsSameLengthAndEqualLabelsInOrder) {
    const label_list ints{std::int64_t{1}, std::int64_t{2}};
    // The lists differ in kind but hold equal values; the kind alone must not decide.
    EXPECT_TRUE(label_lists_equal(ints, label_list{1.0, 2.0}));
    EXPECT_TRUE(label_lists_equal(label_list{}, label_list{}));
    EXPECT_FALSE(label_lists_equal(ints, label_list{2.0, 1.0}));
    EXPECT_FALSE(label_lists_equal(ints, label_list{1.0}));
    // Checked in both directions, so a mismatch of kinds is found whichever list comes first.
    EXPECT_FALSE(label_lists_equal(ints, label_list{std::string("1"), std::string("2")}));
    EXPECT_FALSE(label_lists_equal(label_list{std::string("1"), std::string("2")}, ints));
}

TEST(LabelListsEqual, ComparesWholeListsByTheRulesOfSingleLabels) {
    const std::int64_t big = (std::int64_t{1} << 53) + 1;
    EXPECT_TRUE(label_lists_equal(label_list{1.0, -0.0}, label_list{std::int64_t{1}, std::int64_t{0}}));
    // The first pair is equal, but 2^53 against 2^53 + 1 is not; one unequal pair makes the lists
    // unequal.
    EXPECT_FALSE(label_lists_equal(label_list{0.0, static_cast<double>(big)}, label_list{std::int64_t{0}, big}));
    // The two zeros have different bits, so a bytewise comparison of two real lists would fail
    // here.
    EXPECT_TRUE(label_lists_equal(label_list{0.0, -0.0}, label_list{-0.0, 0.0}));
    // The same characters cut into other labels are other labels.
    EXPECT_FALSE(label_lists_equal(label_list{std::string("ab"), std::string("c")},
                                   label_list{std::string("a"), std::string("bc")}));
    // An empty text is a label of its own and keeps its place in the list.
    EXPECT_TRUE(label_lists_equal(label_list{std::string(""), std::string("x")},
                                  label_list{std::string(""), std::string("x")}));
}

TEST(LabelList, GivesEachLabelAndItsTextWhateverTheKind) {
    const label_list texts{std::string("ab"), std::string(""), std::string(" c,\n")};
    // The empty text counts as an entry; an ASSERT, because the lines below index up to 2.
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(text_label(texts, 0), "ab");
    EXPECT_EQ(text_label(texts, 1), "");
    EXPECT_EQ(label_text(texts, 2), " c,\n");
    // label_at gives a label that holds the list's own kind; std::get throws if it holds another.
    EXPECT_EQ(std::get<std::string>(label_at(texts, 2)), " c,\n");

    const label_list integers{std::int64_t{-42}, std::int64_t{7}};
    EXPECT_EQ(label_text(integers, 0), "-42");
    EXPECT_EQ(std::get<std::int64_t>(label_at(integers, 1)), 7);

    const label_list reals{2.0, 1e-05};
    EXPECT_EQ(label_text(reals, 0), "2.0");
    EXPECT_EQ(label_text(reals, 1), "1e-05");
    EXPECT_EQ(std::get<double>(label_at(reals, 1)), 1e-05);

    // The list refuses an integer beside a real instead of converting one. The extra parentheses
    // keep the macro from splitting its argument at the comma inside the braces.
    EXPECT_THROW((label_list{std::int64_t{1}, 2.0}), error) << "one kind per list";
}

}  // namespace
}  // namespace tunnel
