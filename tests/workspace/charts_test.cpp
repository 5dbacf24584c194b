// Chart cards: one per pattern number, with its members and their mean.
#include "app/workspace/charts.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "mathmodel/error.hpp"

namespace tunnel {
namespace {

// Flattens the rows one after another, so value c of row r lands at r * cols + c. The column count
// comes from the first row alone, so a test has to pass rows of equal length; no rows give a
// matrix of zero by zero.
matrix rows_of(std::vector<std::vector<double>> rows) {
    matrix out;
    out.rows = rows.size();
    out.cols = rows.empty() ? 0 : rows[0].size();
    for (const auto& row : rows) out.values.insert(out.values.end(), row.begin(), row.end());
    return out;
}

// Walks the traces of one card: `first` holds a start for each card plus one closing entry, so the
// half-open range from first[card] to first[card + 1] is defined for the last card too.
std::vector<std::string> names_of(const chart_set& cards, std::size_t card) {
    std::vector<std::string> names;
    for (std::size_t t = cards.first[card]; t < cards.first[card + 1]; ++t) names.emplace_back(cards.name(t));
    return names;
}

// The trace index counts across the whole set, not from the start of a card.
std::vector<double> y_of(const chart_set& cards, std::size_t trace) {
    std::vector<double> y;
    for (std::size_t c = 0; c < cards.categories.size(); ++c) y.push_back(cards.value(trace, c));
    return y;
}

TEST(DrawFunc, OneCardPerNumberWithMembersAndTheirMean) {
    const std::vector<std::string> indicators = {"i1", "i2"};
    const auto data = rows_of({{0.2, 0.4}, {0.4, 0.8}, {0.9, 0.1}});
    // The greatest number is 2, so three cards are expected although no object carries 1.
    const auto cards = draw_func({0, 0, 2}, data, {std::string("A"), std::string("B"), std::string("C")}, indicators);

    ASSERT_EQ(cards.size(), 3u);
    EXPECT_EQ(cards.categories, indicators);
    // Card 0 has A, B and the mean (traces 0 to 2), card 1 the mean alone (3), card 2 C and its
    // mean (4 and 5); 6 closes the last range.
    EXPECT_EQ(cards.first, (std::vector<std::size_t>{0, 3, 4, 6}));
    EXPECT_EQ(names_of(cards, 0), (std::vector<std::string>{"A", "B", "pattern"}));
    EXPECT_EQ(y_of(cards, 1), (std::vector<double>{0.4, 0.8}));
    // Trace 2 is the mean of A and B: (0.2 + 0.4) / 2 = 0.3 here and (0.4 + 0.8) / 2 = 0.6 for the
    // second indicator.
    EXPECT_DOUBLE_EQ(cards.value(2, 0), 0.3);
    EXPECT_DOUBLE_EQ(cards.value(2, 1), 0.6);

    // A number no object carries: the mean trace alone, undefined everywhere.
    ASSERT_EQ(names_of(cards, 1), std::vector<std::string>{"pattern"});
    // NaN is unequal even to itself, so comparing the values with EXPECT_EQ would fail here.
    EXPECT_TRUE(std::isnan(cards.value(3, 0)) && std::isnan(cards.value(3, 1)));

    // One member: its trace and the mean coincide.
    EXPECT_EQ(names_of(cards, 2), (std::vector<std::string>{"C", "pattern"}));
    EXPECT_EQ(y_of(cards, 4), y_of(cards, 5));
    // The size is in bytes, not in numbers: 6 traces times 2 indicators times the size of a
    // double.
    EXPECT_EQ(cards.values.size(), 6 * 2 * sizeof(double));
}

TEST(DrawFunc, TraceNamesAreTheLabelTexts) {
    EXPECT_EQ(names_of(draw_func({0, 0}, rows_of({{0.1}, {0.2}}), {std::int64_t{7}, std::int64_t{-3}}, {"v"}), 0),
              (std::vector<std::string>{"7", "-3", "pattern"}));
    // A label that is a real number keeps its decimal part, so 10.0 cannot be mistaken for the
    // integer label 10.
    EXPECT_EQ(names_of(draw_func({0, 0}, rows_of({{0.1}, {0.2}}), {2.5, 10.0}, {"v"}), 0),
              (std::vector<std::string>{"2.5", "10.0", "pattern"}));
    // Equal labels are not merged: each object has a trace of its own.
    EXPECT_EQ(names_of(draw_func({0, 0}, rows_of({{0.1}, {0.2}}), {std::string("x1"), std::string("x1")}, {"v"}), 0),
              (std::vector<std::string>{"x1", "x1", "pattern"}));
}

TEST(DrawFunc, NegativeNumbersAndEmptyInputsGiveNoCards) {
    EXPECT_TRUE(draw_func({}, matrix{}, {}, {"v"}).empty());
    const auto data = rows_of({{0.1}, {0.2}, {0.3}});
    const label_list labels = {std::int64_t{1}, std::int64_t{2}, std::int64_t{3}};
    EXPECT_TRUE(draw_func({-1, -2, -1}, data, labels, {"v"}).empty());

    // Objects 1 and 3 have negative numbers and appear on no card, yet card 0 is still made,
    // because the cards run from 0 to the greatest number.
    const auto cards = draw_func({-1, 1, -5}, data, labels, {"v"});
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(names_of(cards, 0), std::vector<std::string>{"pattern"});
    EXPECT_EQ(names_of(cards, 1), (std::vector<std::string>{"2", "pattern"}));
}

TEST(DrawFunc, RefusesNumbersWithoutValuesAndNumbersFarAboveTheObjects) {
    // Numbers-only mode: labels and numbers but no rows of values.
    EXPECT_THROW(draw_func({0, 1}, matrix{}, {std::int64_t{1}, std::int64_t{2}}, {"v"}), error);
    // A greatest number far above the object count would mean an unbounded count of cards.
    EXPECT_THROW(draw_func({1'000'000'000'000'000}, rows_of({{0.5}}), {std::int64_t{1}}, {"v"}), error);
}

}  // namespace
}  // namespace tunnel
