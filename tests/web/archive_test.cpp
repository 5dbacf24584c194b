// The chart archive: its entries and images, and its build as a stoppable calculation.
#include "app/web/archive.hpp"

#include <cairo.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "app/web/chart_image.hpp"
#include "mathmodel/error.hpp"
#include "tests/support/resident_memory.hpp"
#include "tests/web/png_decode.hpp"

namespace tunnel {
namespace {

// Builds chart archives and looks at them as a reader would: archive_of writes the zip, read_zip
// opens it again with libzip, decode_png turns an entry into pixels, and count looks for colours
// in a rectangle. To know where to look, the tests map data values to pixels with the layout from
// make_chart_layout. The later tests go through a Workspace, where the build takes the lock,
// reports its progress and can be stopped from another thread.
struct zip_entry {
    std::string name;
    std::uint16_t method = 0;
    std::string bytes;
};

// Opens an archive from memory with libzip and reads every entry.
std::vector<zip_entry> read_zip(const std::string& bytes) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 leaves the buffer with the caller: libzip reads straight from the string, which must
    // stay alive until the archive is discarded.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    EXPECT_NE(source, nullptr);
    // ZIP_CHECKCONS adds stricter consistency checks, so a slightly wrong archive fails here and
    // not in some other reader. On success the archive takes over the source, which is why only
    // the failure path frees it.
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (archive == nullptr) {
        // A fatal assertion needs a function that returns void, so the failure is recorded and an
        // empty list returned.
        ADD_FAILURE() << "not a valid zip: " << zip_error_strerror(&error);
        zip_source_free(source);
        zip_error_fini(&error);
        return {};
    }
    zip_error_fini(&error);
    std::vector<zip_entry> entries;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        EXPECT_EQ(zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat), 0);
        // The name belongs to the archive and is gone after the discard, so it is copied here. The
        // bytes get their full uncompressed size beforehand, because zip_fread writes into them.
        zip_entry entry{stat.name, stat.comp_method, std::string(stat.size, '\0')};
        zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        EXPECT_NE(file, nullptr);
        EXPECT_EQ(zip_fread(file, entry.bytes.data(), stat.size), static_cast<zip_int64_t>(stat.size));
        zip_fclose(file);
        entries.push_back(std::move(entry));
    }
    // Starts at -1 so that a call that leaves it unset fails the check.
    int comment_length = -1;
    zip_get_archive_comment(archive, &comment_length, 0);
    EXPECT_EQ(comment_length, 0);
    // Closes the archive without writing anything and releases the source with it.
    zip_discard(archive);
    return entries;
}

std::vector<std::string> names_of(const std::vector<zip_entry>& entries) {
    std::vector<std::string> names;
    for (const zip_entry& entry : entries) names.push_back(entry.name);
    return names;
}

using image = testing_support::decoded_png;

image decode_png(const std::string& png) {
    image out = testing_support::decode_with_cairo(png);
    EXPECT_EQ(out.status, CAIRO_STATUS_SUCCESS);
    return out;
}

// Pixels are compared as 0xRRGGBB, with no alpha.
constexpr std::uint32_t blue = 0x0000FF;
constexpr std::uint32_t red = 0xFF0000;

bool is_dark(std::uint32_t pixel) {
    // All three channels must be low. Pure red and pure blue each have one channel at 255, so the
    // lines of a chart do not count as dark text.
    return ((pixel >> 16) & 0xFF) < 128 && ((pixel >> 8) & 0xFF) < 128 && (pixel & 0xFF) < 128;
}

// Pixels of the colour (or dark ones, with `colour` 0) inside [x0, x1) x [y0, y1).
int count(const image& img, std::uint32_t colour, int x0, int y0, int x1, int y1) {
    int found = 0;
    // Clamped to the image, so callers may pass a rectangle that sticks out; one that is empty or
    // reversed counts 0.
    for (int y = std::max(y0, 0); y < std::min(y1, img.height); ++y) {
        for (int x = std::max(x0, 0); x < std::min(x1, img.width); ++x) {
            const std::uint32_t pixel = img.at(x, y);
            // Colour 0 selects the test for dark pixels, so a caller passing 0x000000 counts dark
            // grey as well as pure black.
            found += colour == 0 ? is_dark(pixel) : pixel == colour;
        }
    }
    return found;
}

int count_all(const image& img, std::uint32_t colour) { return count(img, colour, 0, 0, img.width, img.height); }

matrix make_matrix(std::size_t rows, std::size_t cols, std::vector<double> values) {
    // The values lie row by row, one row per object, and must number rows * cols.
    return matrix{rows, cols, std::move(values)};
}

std::string archive_of(const std::vector<pattern_number>& numbers, const matrix& data,
                       const std::vector<std::string>& indicators) {
    std::string bytes;
    write_archive(bytes, numbers, data, indicators);
    return bytes;
}

const std::vector<std::string> three_names{"x1", "x2", "x3"};

TEST(Archive, RendererIsReady) { EXPECT_NO_THROW(prepare_offscreen_renderer()); }

TEST(Archive, OneStoredEntryPerNumberFromZeroToGreatest) {
    struct example {
        std::vector<pattern_number> numbers;
        std::vector<std::string> names;
    };
    std::vector<std::string> zero_to_ten;
    // Numbers are padded to two digits: 7 gives pattern_07.png and 10 gives pattern_10.png.
    for (int i = 0; i <= 10; ++i) zero_to_ten.push_back(i < 10 ? "pattern_0" + std::to_string(i) + ".png" : "pattern_10.png");
    // The greatest number alone decides how many entries there are. Gaps get an entry too, and
    // negative numbers get none: -1, 1, -7, 0 has the greatest number 1 and so gives two entries.
    const std::vector<example> examples{
        {{0, 0, 1}, {"pattern_00.png", "pattern_01.png"}},
        {{0, 2}, {"pattern_00.png", "pattern_01.png", "pattern_02.png"}},
        {{-1, 1, -7, 0}, {"pattern_00.png", "pattern_01.png"}},
        {{3, 10, 0, 7}, zero_to_ten},
    };
    for (const example& e : examples) {
        // The drawing needs one row per pattern number, so the matrix takes its height from the
        // example.
        const matrix data = make_matrix(e.numbers.size(), 3, std::vector<double>(e.numbers.size() * 3, 0.5));
        const std::vector<zip_entry> entries = read_zip(archive_of(e.numbers, data, three_names));
        EXPECT_EQ(names_of(entries), e.names);
        for (const zip_entry& entry : entries) {
            // PNG data is compressed already, so the entries are stored without a second
            // compression.
            EXPECT_EQ(entry.method, ZIP_CM_STORE) << entry.name;
            const image img = decode_png(entry.bytes);
            EXPECT_EQ(img.width, 640) << entry.name;
            EXPECT_EQ(img.height, 480) << entry.name;
        }
    }
}

TEST(Archive, GreatestNumberHundredEndsWithPatternHundred) {
    const matrix data = make_matrix(2, 2, {0.1, 0.9, 0.4, 0.6});
    // Only 100 and 5 occur, yet every number from 0 to 100 gets an entry, which makes 101. The
    // index of an entry is its number.
    const std::vector<zip_entry> entries = read_zip(archive_of({100, 5}, data, {"a", "b"}));
    ASSERT_EQ(entries.size(), 101u);
    EXPECT_EQ(entries[9].name, "pattern_09.png");
    EXPECT_EQ(entries[99].name, "pattern_99.png");
    EXPECT_EQ(entries.back().name, "pattern_100.png");
}

TEST(Archive, ImagesShowMembersMeanTitleAndCount) {
    const matrix data = make_matrix(3, 3, {0.1, 0.5, 0.9, 0.3, 0.7, 0.2, 0.8, 0.4, 0.6});
    const std::vector<zip_entry> entries = read_zip(archive_of({0, 2, 0}, data, three_names));
    ASSERT_EQ(entries.size(), 3u);
    const chart_layout layout = make_chart_layout(three_names);
    // Maps x = 1 on the data scale to a pixel column: its share of the range x_min to x_max,
    // applied to the width of the plot area. The count of members is looked for there, at height
    // 0.9.
    const int count_x = static_cast<int>(layout.plot.left + (1 - layout.x_min) / (layout.x_max - layout.x_min) *
                                                                  (layout.plot.right - layout.plot.left));
    // Pixel rows grow downwards while values grow upwards, so the height is taken off the bottom
    // edge.
    const int count_y = static_cast<int>(layout.plot.bottom - 0.9 * (layout.plot.bottom - layout.plot.top));

    for (const zip_entry& entry : entries) {
        const image img = decode_png(entry.bytes);
        // No object has the number 1, so its chart has neither members nor mean, but still a title
        // and a count.
        const bool empty = entry.name == "pattern_01.png";
        // Pattern 2's one member lies wholly under its mean; pattern 0's two members show.
        EXPECT_EQ(count_all(img, blue) > 0, entry.name == "pattern_00.png") << entry.name;
        EXPECT_EQ(count_all(img, red) > 0, !empty) << entry.name;
        EXPECT_GT(count(img, 0, 0, 0, img.width, 40), 20) << entry.name << ": no title";
        // The box reaches 14 rows up from the row of 0.9 and 20 columns to the right. A few dark
        // pixels are enough, since the count may be a single thin digit.
        EXPECT_GT(count(img, 0, count_x, count_y - 14, count_x + 20, count_y + 1), 5) << entry.name << ": no count";
    }
}

TEST(Archive, ColoursOfMembersMeanCountAndTitleArePure) {
    // Level lines: members at 0.2 and 0.6 with their mean at 0.4; pattern 1's one member
    // at 0.8 lies under its mean.
    const matrix data = make_matrix(3, 3, {0.2, 0.2, 0.2, 0.6, 0.6, 0.6, 0.8, 0.8, 0.8});
    const std::vector<zip_entry> entries = read_zip(archive_of({0, 0, 1}, data, three_names));
    ASSERT_EQ(entries.size(), 2u);
    const image first = decode_png(entries[0].bytes);
    const image second = decode_png(entries[1].bytes);
    const chart_layout layout = make_chart_layout(three_names);
    const plot_area& plot = layout.plot;
    // The value 0 falls on the bottom edge of the plot area and 1 on the top edge.
    const auto row_of = [&](double y) { return static_cast<int>(plot.bottom - y * (plot.bottom - plot.top)); };
    // Halfway between the first two indicators, away from the count, which stands at x = 1.
    const int x = static_cast<int>(plot.left + (0.5 - layout.x_min) / (layout.x_max - layout.x_min) * (plot.right - plot.left));

    // An exact match: the line must cover this pixel fully, since a blended edge would give
    // another colour.
    EXPECT_EQ(first.at(x, row_of(0.2)), blue);
    EXPECT_EQ(first.at(x, row_of(0.6)), blue);
    EXPECT_EQ(first.at(x, row_of(0.4)), red);
    EXPECT_EQ(second.at(x, row_of(0.8)), red);
    EXPECT_EQ(count_all(second, blue), 0) << "the mean lies on top";
    for (const image* img : {&first, &second}) {
        // No line runs at 0.1 in either chart, so the plain background must show.
        EXPECT_EQ(img->at(x, row_of(0.1)), 0xFFFFFFu) << "white where nothing is drawn";
        const int count_x = static_cast<int>(plot.left + (1 - layout.x_min) / (layout.x_max - layout.x_min) * (plot.right - plot.left));
        EXPECT_GT(count(*img, 0x000000, count_x, row_of(0.9) - 14, count_x + 20, row_of(0.9) + 1), 0) << "the count in black";
    }

    // The titles are centred above the plot area in black and differ by their number; below
    // the plot area and beside it the images are the same.
    const int title_bottom = static_cast<int>(plot.top) - 2;
    // The bounds start crossed over. If no black pixel is found they stay so, and the assertion
    // after the loop reports a missing title.
    int ink_left = first.width;
    int ink_right = 0;
    for (int row = 0; row < title_bottom; ++row) {
        for (int col = static_cast<int>(plot.left); col < first.width; ++col) {  // right of the axis's labels
            if (first.at(col, row) != 0x000000) continue;
            ink_left = std::min(ink_left, col);
            ink_right = std::max(ink_right, col);
        }
    }
    ASSERT_LT(ink_left, ink_right) << "no title";
    // The middle of the ink may be off by up to 4 pixels, because letters do not fill their space
    // evenly.
    EXPECT_NEAR((ink_left + ink_right) / 2.0, (plot.left + plot.right) / 2, 4);
    EXPECT_NE(count(first, 0x000000, 0, 0, first.width, title_bottom), 0);
    bool titles_differ = false;
    for (int row = 0; row < title_bottom && !titles_differ; ++row) {
        for (int col = 0; col < first.width; ++col) titles_differ |= first.at(col, row) != second.at(col, row);
    }
    EXPECT_TRUE(titles_differ);
    for (int row = static_cast<int>(plot.bottom); row < first.height; ++row) {
        // Fatal, so that one difference ends the test and does not bring a message for every
        // further pixel.
        for (int col = 0; col < first.width; ++col) ASSERT_EQ(first.at(col, row), second.at(col, row)) << col << "," << row;
    }
}

TEST(Archive, LinesAreCutOffAtThePlotArea) {
    // Far outside 0..1, huge, infinite and undefined values.
    const matrix data = make_matrix(3, 4,
                                    {5.0, -3.0, 5.0, 0.5,                                    //
                                     1e300, 0.5, -1e300, 0.5,                                //
                                     std::numeric_limits<double>::infinity(), 0.2, 0.9, 2.0});
    const std::vector<std::string> names{"a", "b", "c", "d"};
    const std::vector<zip_entry> entries = read_zip(archive_of({0, 0, 0}, data, names));
    ASSERT_EQ(entries.size(), 1u);
    const image img = decode_png(entries[0].bytes);
    const plot_area plot = make_chart_layout(names).plot;
    const int left = static_cast<int>(plot.left), top = static_cast<int>(plot.top);
    const int right = static_cast<int>(plot.right), bottom = static_cast<int>(plot.bottom);
    // Something must be drawn inside, or the four checks for nothing outside would pass on an
    // empty chart.
    EXPECT_GT(count(img, blue, left, top, right, bottom), 0);
    // The mean leaves the plot area as well: over the four indicators it is infinite, about -0.77,
    // about -3.3e299 and 1.0.
    for (std::uint32_t colour : {blue, red}) {
        EXPECT_EQ(count(img, colour, 0, 0, img.width, top), 0) << "above the plot area";
        EXPECT_EQ(count(img, colour, 0, bottom, img.width, img.height), 0) << "below the plot area";
        EXPECT_EQ(count(img, colour, 0, 0, left, img.height), 0) << "left of the plot area";
        EXPECT_EQ(count(img, colour, right, 0, img.width, img.height), 0) << "right of the plot area";
    }
}

TEST(Archive, UndefinedValueBreaksTheLine) {
    const std::vector<std::string> names{"a", "b", "c", "d"};
    const matrix data = make_matrix(1, 4, {0.5, 0.5, std::nan(""), 0.5});
    // The only object is its own mean, so the red line carries the same gap as the data. Using
    // at(0) makes an archive without entries throw here.
    const image img = decode_png(read_zip(archive_of({0}, data, names)).at(0).bytes);
    const chart_layout layout = make_chart_layout(names);
    auto x_of = [&](double x) {
        return static_cast<int>(layout.plot.left + (x - layout.x_min) / (layout.x_max - layout.x_min) *
                                                       (layout.plot.right - layout.plot.left));
    };
    const int top = static_cast<int>(layout.plot.top), bottom = static_cast<int>(layout.plot.bottom);
    EXPECT_GT(count(img, red, x_of(0), top, x_of(1), bottom), 0);
    // The value at x = 2 is missing, so the segments 1 to 2 and 2 to 3 both vanish and only 0 to 1
    // remains. The 3 pixels leave room for the width of the line where it ends at x = 1.
    EXPECT_EQ(count(img, red, x_of(1) + 3, top, x_of(3) + 3, bottom), 0);
    EXPECT_EQ(count(img, blue, x_of(1) + 3, top, x_of(3) + 3, bottom), 0);
}

TEST(Archive, NegativeNumbersOnlyGiveAnEmptyArchive) {
    // With nothing to draw, a matrix without rows is accepted too; the next test shows that it is
    // refused once a number of 0 or more occurs.
    for (const matrix& data : {make_matrix(2, 3, std::vector<double>(6, 0.5)), matrix{}}) {
        const std::string bytes = archive_of({-1, -4}, data, data.rows ? three_names : std::vector<std::string>{});
        // A zip without entries still has its end record, so the bytes are not empty and libzip
        // can open them.
        EXPECT_FALSE(bytes.empty());
        EXPECT_TRUE(read_zip(bytes).empty());
    }
}

TEST(Archive, RefusesWhatItCannotDraw) {
    struct example {
        const char* what;
        std::vector<pattern_number> numbers;
        matrix data;
    };
    // Each number up to the greatest becomes an image, so one large number over a single object
    // would ask for a huge archive. At the top of the range, the greatest number plus one would
    // not even fit in pattern_number.
    const std::vector<example> examples{
        {"no pattern numbers", {}, matrix{}},
        {"numbers-only mode", {0, 1}, matrix{}},
        {"greatest number too far above the objects", {100'001}, make_matrix(1, 3, {0.1, 0.2, 0.3})},
        {"greatest number at the top of the range", {std::numeric_limits<pattern_number>::max()},
         make_matrix(1, 3, {0.1, 0.2, 0.3})},
    };
    for (const example& e : examples) {
        // Filled beforehand to show that a refusal comes before the first write to the buffer.
        std::string buffer = "untouched";
        EXPECT_THROW(write_archive(buffer, e.numbers, e.data, e.data.rows ? three_names : std::vector<std::string>{}),
                     error)
            << e.what;
        EXPECT_EQ(buffer, "untouched") << e.what;
    }
}

TEST(Archive, SameInputGivesSameImages) {
    const matrix data = make_matrix(4, 3, {0.1, 0.5, 0.9, 0.3, 0.7, 0.2, 0.8, 0.4, 0.6, 0.0, 1.0, 0.5});
    const std::vector<zip_entry> first = read_zip(archive_of({1, 0, 1, -2}, data, three_names));
    const std::vector<zip_entry> second = read_zip(archive_of({1, 0, 1, -2}, data, three_names));
    ASSERT_EQ(names_of(first), names_of(second));
    ASSERT_EQ(first.size(), 2u);
    // Compares the images and not the whole archives, since zip headers also have a field for the
    // time of change.
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].bytes, second[i].bytes) << first[i].name;
}

TEST(Archive, StreamedArchiveGoesOutInLargePiecesOfTheSameBytes) {
    // 300 one-object patterns: about a mebibyte in a few pieces, each but the last large.
    std::vector<pattern_number> numbers(300);
    std::vector<double> values;
    for (std::size_t row = 0; row < numbers.size(); ++row) {
        numbers[row] = static_cast<pattern_number>(row);
        // Spreads the values over 0.0 to 1.0 in tenths: row 1, column 2 gives 17 % 11 = 6, so 0.6.
        for (std::size_t c = 0; c < 3; ++c) values.push_back(static_cast<double>((row * 7 + c * 5) % 11) / 10);
    }
    const matrix data = make_matrix(numbers.size(), 3, values);
    std::vector<std::string> pieces;
    write_archive([&](std::string&& piece) { pieces.push_back(std::move(piece)); }, numbers, data, three_names);
    ASSERT_GE(pieces.size(), 2u);
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // The last piece carries whatever is left and may be short.
        if (i + 1 < pieces.size()) {
            EXPECT_GE(pieces[i].size(), send_piece) << "piece " << i;
        }
        joined += pieces[i];
    }
    // The pieces must make one valid zip when joined: the offsets in its directory count from the
    // start of the whole stream, not of a piece.
    const std::vector<zip_entry> streamed = read_zip(joined);
    const std::vector<zip_entry> whole = read_zip(archive_of(numbers, data, three_names));
    ASSERT_EQ(names_of(streamed), names_of(whole));
    for (std::size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(streamed[i].bytes, whole[i].bytes) << whole[i].name;
}

TEST(Archive, EachEntryIsTheImageOfItsOwnNumber) {
    // The images are drawn on several threads at once; every entry must still be exactly
    // the image of its own number, as drawn alone.
    const std::size_t objects = 200;
    const pattern_number greatest = 23;
    std::vector<pattern_number> numbers(objects);
    std::vector<double> values;
    for (std::size_t row = 0; row < objects; ++row) {
        // Rows 4, 13, 22 and so on belong to no pattern. The others take their square mod 24: row
        // 5 gives 25 % 24 = 1.
        numbers[row] = row % 9 == 4 ? -1 : static_cast<pattern_number>(row * row % (greatest + 1));
        for (std::size_t c = 0; c < 3; ++c) values.push_back(static_cast<double>((row * 7 + c * 5) % 11) / 10);
    }
    numbers.back() = greatest;  // the others leave gaps: squares mod 24 are 0, 1, 4, 9, 12 or 16
    const matrix data = make_matrix(objects, 3, values);
    const std::vector<zip_entry> entries = read_zip(archive_of(numbers, data, three_names));
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(greatest) + 1);

    const chart_layout layout = make_chart_layout(three_names);
    for (pattern_number i = 0; i <= greatest; ++i) {
        std::vector<std::size_t> members;
        for (std::size_t row = 0; row < objects; ++row) {
            // Members are gathered in ascending row order. For a number in a gap, such as 2, the
            // list stays empty and the expected image is the empty chart.
            if (numbers[row] == i) members.push_back(row);
        }
        // Byte equality would show an image stored under the wrong number, or one disturbed by
        // another thread.
        EXPECT_EQ(entries[static_cast<std::size_t>(i)].bytes, draw_chart_png(layout, i, data, members)) << i;
    }
}

TEST(Archive, AwkwardIndicatorNamesStillDraw) {
    // Names that are long, many, not UTF-8 or full of control characters must neither fail
    // the drawing nor push the plot area off the image.
    std::vector<std::string> many;
    for (int j = 0; j < 300; ++j) many.push_back("indicator with a rather long name number " + std::to_string(j));
    // The first set mixes bytes that are not UTF-8, a tab and a name of 5000 letters; the second
    // has 300 long names; the last has a single indicator.
    const std::vector<std::vector<std::string>> name_sets{
        {"\xff\xfe broken", "tab\there", std::string(5000, 'W')},
        many,
        {"only one"},
    };
    for (const std::vector<std::string>& names : name_sets) {
        const std::size_t m = names.size();
        std::vector<double> values(2 * m);
        for (std::size_t c = 0; c < values.size(); ++c) values[c] = static_cast<double>(c % 7) / 7;
        const matrix data = make_matrix(2, m, values);
        const std::vector<zip_entry> entries = read_zip(archive_of({0, 0}, data, names));
        ASSERT_EQ(entries.size(), 1u);
        const image img = decode_png(entries[0].bytes);
        EXPECT_EQ(img.width, 640);
        // A single indicator gives one point and no segment, so no red line is demanded there.
        if (m > 1) {
            EXPECT_GT(count_all(img, red), 0);
        }

        const chart_layout layout = make_chart_layout(names);
        // Long labels may take space from the plot area, but over 200 of the 480 rows must remain.
        EXPECT_GT(layout.plot.bottom - layout.plot.top, 200) << names.front();
        // With 300 names only some can be labelled: at most 60, whatever the number of indicators.
        EXPECT_LE(layout.labels.size(), 60u) << names.front();
    }
}

TEST(Archive, PrintableTextKeepsValidUtf8Only) {
    struct example {
        std::string in;
        std::size_t max_chars;
        std::string out;
    };
    const std::string bad = "\xEF\xBF\xBD";  // U+FFFD
    // Each rejected byte becomes its own replacement character, so the two bytes of a cut-off
    // sequence give two. Tab, newline and DEL become a space each. The limit counts characters and
    // not bytes: with a limit of 2, three letters of two bytes each are cut to 4 bytes.
    const std::vector<example> examples{
        {"x1", 10, "x1"},
        {"\xD0\x96\xE2\x82\xAC\xF0\x9F\x98\x80", 10, "\xD0\x96\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"a\xFF" "b", 10, "a" + bad + "b"},
        {"\xC0\xAF", 10, bad + bad},             // overlong
        {"\xED\xA0\x80", 10, bad + bad + bad},   // surrogate
        {"\xE2\x82", 10, bad + bad},             // cut short
        {"a\tb\nc\x7F", 10, "a b c "},
        {"abcdef", 3, "abc"},
        {"\xD0\x96\xD0\x96\xD0\x96", 2, "\xD0\x96\xD0\x96"},
    };
    for (const example& e : examples) EXPECT_EQ(printable_text(e.in, e.max_chars), e.out) << e.in;
}

TEST(Archive, FuncBuildsFromTheWorkspaceAndReleasesTheLock) {
    Workspace workspace;
    workspace.data = make_matrix(3, 3, {0.1, 0.5, 0.9, 0.3, 0.7, 0.2, 0.8, 0.4, 0.6});
    workspace.indicators = three_names;
    workspace.num_patterns = {0, 0, 1};
    const std::vector<zip_entry> entries = read_zip(func(workspace));
    EXPECT_EQ(names_of(entries), (std::vector<std::string>{"pattern_00.png", "pattern_01.png"}));
    // Succeeds only if the build has given the lock back; it is released at once so that the
    // workspace can be destroyed.
    ASSERT_TRUE(workspace.lock.try_lock());
    workspace.lock.unlock();

    Workspace empty;
    // There are no pattern numbers, so the build throws. The lock must come back on this path as
    // well.
    EXPECT_THROW(func(empty), error);
    ASSERT_TRUE(empty.lock.try_lock());
    empty.lock.unlock();
}

// A workspace of `objects` objects over eight indicators, one pattern per object.
void fill_one_object_patterns(Workspace& workspace, std::size_t objects) {
    std::vector<double> values(objects * 8);
    // 37 and 101 have no common factor, so the values run through all hundredths from 0.00 to 1.00
    // before they repeat: i = 3 gives 111 % 101 = 10, so 0.10.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>((i * 37) % 101) / 100.0;
    workspace.data = make_matrix(objects, 8, std::move(values));
    workspace.indicators = {"a", "b", "c", "d", "e", "f", "g", "h"};
    workspace.num_patterns.resize(objects);
    // The pattern number is the index of the object, so the archive has as many images as there
    // are objects.
    for (std::size_t i = 0; i < objects; ++i) workspace.num_patterns[i] = static_cast<pattern_number>(i);
}

using tunnel::testing_support::resident_bytes;

TEST(Archive, MemoryComesBackAfterEveryArchive) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators hold freed blocks back (quarantine) by design";
#endif
    Workspace workspace;
    fill_one_object_patterns(workspace, 300);
    std::size_t after_first = 0;
    for (int round = 0; round < 4; ++round) {
        // The archive and its entries are temporaries that are gone at the end of this statement,
        // so the measurement after it sees only what was held back.
        EXPECT_EQ(read_zip(func(workspace)).size(), 300u);
        const std::size_t resident = resident_bytes();
        // The first build may load fonts and fill caches that stay, so memory is compared with the
        // level after it, not before it.
        if (round == 0) after_first = resident;
        // Allows 64 MiB of growth. The difference in the message is worked out only on failure,
        // when resident is the greater, so the unsigned subtraction cannot wrap.
        EXPECT_LT(resident, after_first + (std::size_t{64} << 20))
            << "archive " << round + 1 << ": " << (resident - after_first) / 1024 << " KiB more than after the first";
    }
}

TEST(Archive, BuildsAsAStoppableCalculationOfOneTryPerImage) {
    Workspace workspace;
    // Enough images that the build should still be running when the first ones are reported.
    fill_one_object_patterns(workspace, 3000);
    // The build works on the workspace by reference. The future is declared after the workspace,
    // so it is destroyed first, and its destructor waits for the thread.
    std::future<std::string> building = std::async(std::launch::async, [&] { return func(workspace); });
    progress_report report;
    // Polls until the first image is done. The wait of 1 ms is the pause between reports and also
    // ends the loop if the build finishes or fails early.
    while ((report = calculation_progress_report(workspace)).tries_done == 0 &&
           building.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
    EXPECT_TRUE(report.running);
    EXPECT_EQ(report.kind, "archive");
    EXPECT_EQ(report.try_times, 3000);
    // The tolerance allows the fraction and the count of tries to be up to four images apart.
    EXPECT_NEAR(report.fraction, static_cast<double>(report.tries_done) / 3000, 4.0 / 3000) << "images done of all";
    // Must be called while the build is running; the exception below depends on it.
    EXPECT_TRUE(stop_calculation(workspace));
    try {
        // Rethrows here what the build threw on its own thread.
        building.get();
        ADD_FAILURE() << "a stopped archive gives no archive";
    } catch (const error& e) {
        EXPECT_STREQ(e.what(), "archive stopped");
    }
    EXPECT_FALSE(calculation_progress_report(workspace).running);
    ASSERT_TRUE(workspace.lock.try_lock());
    workspace.lock.unlock();

    // A whole build counts every image, and the next calculation is one again.
    fill_one_object_patterns(workspace, 12);
    EXPECT_EQ(read_zip(func(workspace)).size(), 12u);
    // Exactly 12, so the images counted by the stopped build are not carried over.
    EXPECT_EQ(workspace.calculation.control.tries_done.load(), 12);
    // Stays registered until the end of the scope, so the report below sees it. The kind must have
    // gone back from "archive" to the default.
    running_calculation next(workspace.calculation, 5, 10);
    EXPECT_EQ(calculation_progress_report(workspace).kind, "calculation");
}

}  // namespace
}  // namespace tunnel
