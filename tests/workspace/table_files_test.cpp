// The uploaded tables read, and the export file and its link written.
#include "app/workspace/table_files.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "mathmodel/error.hpp"
#include "tests/support/data_url.hpp"

namespace tunnel {
namespace {

// Lets a case be written as plain bytes, invalid UTF-8 included, and still reach the decoder in
// its envelope.
std::string upload(std::string_view bytes) { return testing_support::data_url(bytes); }

// Runs `f` and gives the message of the tunnel::error it throws ("" when it does not throw).
template <typename F>
std::string error_of(F&& f) {
    // Only tunnel::error is caught. An exception of another type leaves the helper and fails the
    // test, so a wrong error type cannot pass as a refusal.
    try {
        f();
    } catch (const error& e) {
        return e.what();
    }
    return "";
}

label integer(std::int64_t v) { return label{v}; }
label text(const char* v) { return label{std::string(v)}; }

// The ASSERT leaves only this helper, not the calling test, and keeps the loop from indexing past
// the shorter list. The kind belongs to the list as a whole but is compared inside the loop, so
// two empty lists pass whatever their kinds.
void expect_labels(const label_list& actual, const label_list& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(actual.kind, expected.kind) << "kind of label " << i;
        EXPECT_TRUE(labels_equal(label_at(actual, i), label_at(expected, i)))
            << "label " << i << ": " << label_text(actual, i);
    }
}

// ---- decode_upload ----------------------------------------------------------------------

TEST(DecodeUpload, AcceptsHeadCommaBase64) {
    // Four characters carry three bytes and the padding tells how many the last group lacks:
    // "SGVs" gives 3 bytes, "SGVsbA==" gives 4 and "SGVsbG8=" gives 5. Nothing is asked of the
    // head but that one comma ends it; the lone "x" will do.
    const struct {
        std::string content;
        std::string text;
    } cases[] = {
        {upload("Object,a\n1,0.5\n"), "Object,a\n1,0.5\n"},
        {"data:application/octet-stream;base64,SGVsbG8=", "Hello"},  // any media type
        {"x,SGVsbA==", "Hell"},
        {"x,SGVs", "Hel"},
        {"x,SG\r\nVs bG8=\n", "Hello"},      // characters outside the alphabet are skipped
        {"x,SGVsbG8=\n", "Hello"},           // also after the padding
        {"x,", ""},
        {upload("é € 😀"), "é € 😀"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_upload(c.content), c.text) << c.content;
}

TEST(DecodeUpload, RefusesBadEnvelopeBase64OrUtf8) {
    // The first ten cases break the envelope or the Base64. From "caf\xE9" on the Base64 is sound
    // and only the decoded bytes are at fault, so these reach the UTF-8 check. F4 90 80 80, for
    // instance, would be U+110000, the first value past the Unicode range.
    const std::string cases[] = {
        "SGVsbG8=",             // one piece
        "a,b,SGVsbG8=",         // three pieces
        "x,SGVsbG8",            // 7 characters, no padding
        "x,SGVsbG8==",          // padding beyond the group of four
        "x,SGVsb===",           // three padding characters
        "x,S===",               // lone remainder
        "x,SGVsbA=",            // two characters need two padding characters
        "x,SGVs=bG8=",          // data after the padding
        "x,=",                  // padding alone
        upload("caf\xE9"),      // Latin-1 é
        upload("\xC0\xAF"),     // overlong '/'
        upload("\xE0\x80\xAF"), // overlong, three bytes
        upload("\xED\xA0\x80"), // surrogate U+D800
        upload("\xF4\x90\x80\x80"),  // above U+10FFFF
        upload("ab\xE2\x82"),   // cut sequence at the end
        upload("\x80"),         // lone continuation byte
        upload("\xFF"),
    };
    for (const auto& c : cases) {
        EXPECT_THROW(decode_upload(c), error) << c;
    }
}

// ---- read_data_file -----------------------------------------------------------------------

TEST(ReadDataFile, TypesTheLabelColumnAsAWhole) {
    // The column takes the narrowest kind that fits each of its cells: integers, then finite
    // reals, then texts. One cell such as "x", "inf" or an empty one turns its neighbours into
    // texts too. Texts keep the cell as written, so " 07" must come back with its space and zero
    // even though it had already passed as the integer 7.
    const struct {
        std::vector<std::string> cells;
        label_list labels;
    } cases[] = {
        {{"1", "2", "3"}, {integer(1), integer(2), integer(3)}},
        {{"1", "2.5"}, {label{1.0}, label{2.5}}},
        {{"1", "x"}, {text("1"), text("x")}},
        {{"12", "x7"}, {text("12"), text("x7")}},
        {{"007", " -3 ", "+4"}, {integer(7), integer(-3), integer(4)}},
        {{"1e3", "2"}, {label{1000.0}, label{2.0}}},
        {{".5", "-1.25E-2"}, {label{0.5}, label{-0.0125}}},
        {{"99999999999999999999", "1"}, {label{1e20}, label{1.0}}},  // beyond int64
        {{"1", ""}, {text("1"), text("")}},
        {{" a ", "b"}, {text(" a "), text("b")}},
        {{"1", "inf"}, {text("1"), text("inf")}},
        {{"1", "1e999"}, {text("1"), text("1e999")}},
        {{"\"1,5\"", "2"}, {text("1,5"), text("2")}},
        {{" 07", "1.5", "x"}, {text(" 07"), text("1.5"), text("x")}},  // integers, reals, then texts
    };
    for (const auto& c : cases) {
        // The value column makes each row a valid record, and an empty label becomes the line
        // ",0.5" rather than a blank line that would be skipped. Cells go in verbatim, so a label
        // containing a comma has to bring its own quotes.
        std::string file = "id,v\n";
        for (const auto& cell : c.cells) file += cell + ",0.5\n";
        SCOPED_TRACE(file);
        const data_file read = read_data_file(file);
        expect_labels(read.index, c.labels);
    }
}

TEST(ReadDataFile, ReadsNamesAndRowMajorValues) {
    // Line ends are mixed on purpose, LF and CRLF in one file. Blanks around a number are dropped,
    // while inside quotes a comma is text and a doubled quote stands for one.
    const data_file file = read_data_file(
        "\n  \r\n"                        // blank lines before the header
        "Object,\"speed, max\",weight\r\n"
        "A, 0.1 ,\t0.5\r\n"
        "\r\n"
        "\"B \"\"x\"\", y\",1,-2e-1\n"
        "   \n"
        "C,+.25,3.");                      // no line end at the end
    EXPECT_EQ(file.indicators, (std::vector<std::string>{"speed, max", "weight"}));
    expect_labels(file.index, {text("A"), text("B \"x\", y"), text("C")});
    EXPECT_EQ(file.data.rows, 3u);
    EXPECT_EQ(file.data.cols, 2u);
    // The value of row r and column c is at r * cols + c: -0.2, in the second row and second
    // column, is at 1 * 2 + 1 = 3.
    EXPECT_EQ(file.data.values, (std::vector<double>{0.1, 0.5, 1.0, -0.2, 0.25, 3.0}));
}

TEST(ReadDataFile, KeepsLineBreaksInsideQuotesAndAByteOrderMark) {
    // The byte order mark stands before an opening quote, so it has to go before the header is
    // split into cells. Line breaks inside quotes stay byte for byte: CRLF is not turned into LF.
    const data_file file = read_data_file("\xEF\xBB\xBF\"id\",a\n\"two\nlines\",1\n\"cr\r\nlf\",2\n");
    EXPECT_EQ(file.indicators, std::vector<std::string>{"a"});
    expect_labels(file.index, {text("two\nlines"), text("cr\r\nlf")});
}

TEST(ReadDataFile, MakesIndicatorNamesDistinct) {
    // Names written in the file have precedence over made-up ones. The second "a" would become "a
    // (2)", but a later column has that name, so it gets "a (3)". An empty name becomes "column
    // N", counted from 1 with the label column included; "column 3" is taken further on, hence
    // "column 3 (2)".
    const data_file file = read_data_file("id,a,,a,a (2),,column 3,7\n");
    EXPECT_EQ(file.indicators, (std::vector<std::string>{"a", "column 3 (2)", "a (3)", "a (2)",
                                                         "column 6", "column 3", "7"}));
    EXPECT_EQ(file.data.rows, 0u);
    EXPECT_EQ(file.data.cols, 7u);
    EXPECT_TRUE(file.index.empty());
}

TEST(ReadDataFile, LoadsEmptyCellsAndMissingMarkersAsNaN) {
    const data_file file = read_data_file("id,a,b,c,d,e,f\n1,,NA,n/a,NaN, null ,0.5\n");
    ASSERT_EQ(file.data.values.size(), 6u);
    // NaN is unequal even to itself, so these cells need isnan; comparing whole vectors would fail
    // on correct values.
    for (int k = 0; k < 5; ++k) EXPECT_TRUE(std::isnan(file.data.values[k])) << k;
    EXPECT_EQ(file.data.values[5], 0.5);
}

TEST(ReadDataFile, ReadsAHeaderAlone) {
    const data_file file = read_data_file("Object,a,b\n\n");
    EXPECT_EQ(file.indicators, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(file.data.rows, 0u);
    // The width comes from the header, so it is known even without a row.
    EXPECT_EQ(file.data.cols, 2u);
    EXPECT_TRUE(file.data.values.empty());
    EXPECT_TRUE(file.index.empty());
}

TEST(ReadDataFile, NotesWhatTheFileCanHardlyBeMeantAs) {
    // Notes come with a table that was read; they are not errors. The value named is the one
    // farthest out, with its sign choosing "largest" or "smallest": -7 wins over 2. Where 1e100
    // and -1e100 tie, the earlier one is named. 0, 1 and missing cells do not count as outside. A
    // foreign separator is noticed in the header or, as with the tabs, in a row below it.
    const struct {
        std::string file;
        std::vector<std::string> notes;
    } cases[] = {
        {"id,a\n1,0\n2,1\n3,0.5\n4,\n5,1e100\n6,-1e100\n",
         {"2 values lie outside 0 to 1, the largest 1e+100 at line 6, indicator \"a\""}},
        {"id,housing,b\nP1,0.5,0.5\nP2,833,-2\nP3,0.9,1.5\n",
         {"3 values lie outside 0 to 1, the largest 833 at line 3, indicator \"housing\""}},
        {"id,a,b\n1,-7,0.5\n2,2,0.5\n", {"2 values lie outside 0 to 1, the smallest -7 at line 2, indicator \"a\""}},
        {"id,a\n1,1.25\n", {"1 value lies outside 0 to 1: 1.25 at line 2, indicator \"a\""}},
        {"Object;a;b\nP1;0.5;0.25\n",
         {"the file has no indicator columns; its lines are separated by ';' \xE2\x80\x94 save it separated by commas"}},
        {"Object\nP1\ta\tb\n",
         {"the file has no indicator columns; its lines are separated by tabs \xE2\x80\x94 save it separated by commas"}},
        {"Object\nP1\nP2\n", {}},  // labels alone, with nothing that looks like another separator
        {"id,a,b\n1,0,1\n2,0.5,NA\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(read_data_file(c.file).notes, c.notes) << c.file;
}

TEST(ReadDataFile, UnderflowReadsAsZeroOfItsSign) {
    const data_file file = read_data_file("id,a,b\n1,1e-400,-1e-400\n");
    EXPECT_EQ(file.data.values[0], 0.0);
    // -0.0 == 0.0 holds, so only the sign bit can show that the minus survived.
    EXPECT_TRUE(std::signbit(file.data.values[1]));
}

TEST(ReadDataFile, RefusesBrokenTablesNamingThePlace) {
    const struct {
        std::string file;
        std::vector<std::string> message_parts;
    } cases[] = {
        {"", {"no header"}},
        {"\n \r\n\t\n", {"no header"}},
        {"id,a,b\n1,0.1,0.2\n\n2,0.3\n", {"line 4", "2 cells", "3"}},
        {"id,a,b\n1,0.1,0.2,0.3\n", {"line 2", "4 cells"}},
        {"id,a\n\"x\ny\",1\n2,1,1\n", {"line 4"}},  // lines inside quotes count
        {"id,a,b\n1,0.1,high\n", {"line 2", "column 3", "\"b\"", "\"high\"", "not a number"}},
        {"id,a\n1,1e999\n", {"line 2", "column 2", "\"1e999\"", "range"}},
        {"id,a\n1,-1e999\n", {"line 2", "range"}},
        {"id,a\n1,inf\n", {"not a number"}},
        {"id,a\n1,nan1\n", {"not a number"}},
        {"id,a\n1,0x10\n", {"not a number"}},
        {"id,a\n1,1e\n", {"not a number"}},
        {"id,a\n1,1 2\n", {"not a number"}},
        {"id,a\n1,+-1\n", {"not a number"}},
        {"id,a\n1,TRUE\n", {"not a number"}},
        {"id,a\n\n1,\"0.5\n", {"line 3", "never closed"}},
        // Values whose squares could overflow the quality of a division.
        {"id,a,b\n1,0.5,1e308\n", {"line 2", "column 3", "\"b\"", "\"1e308\"", "1e100"}},
        {"id,a\n1,0.5\n2,-1e308\n", {"line 3", "column 2", "1e100"}},
        {"id,a\n1,1.0000001e100\n", {"line 2", "1e100"}},
        // A label a CSV file cannot carry back.
        {std::string("id,a\nx\0y,0.5\n", 13), {"line 2", "column 1", "NUL"}},
        // Decimal commas in a file separated by ';': the separator is named.
        {"Object;a;b\nP1;0,5;0,25\n", {"line 2", "3 cells", "separated by ';'", "save it separated by commas"}},
        {"Object\ta\nP1\t0,5\n", {"line 2", "2 cells", "separated by tabs"}},
    };
    for (const auto& c : cases) {
        const std::string message = error_of([&] { read_data_file(c.file); });
        // An empty message means that nothing was thrown. Checking it first reports an accepted
        // file as such, not as a list of lacking parts.
        EXPECT_NE(message, "") << c.file;
        for (const auto& part : c.message_parts) {
            EXPECT_NE(message.find(part), std::string::npos) << message << " lacks " << part;
        }
    }
}

// ---- read_pattern_number_file --------------------------------------------------------------

TEST(ReadPatternNumberFile, TakesIntegersAndTruncatesDecimals) {
    const pattern_number_file file = read_pattern_number_file(
        "Object,Pattern\na,2.9\nb,-0.5\nc,-3\nd,-1.7\ne, +5 \nf,1e3\ng,007\n"
        "h,-9223372036854775808\ni,3.0\n");
    expect_labels(file.index, {text("a"), text("b"), text("c"), text("d"), text("e"), text("f"),
                               text("g"), text("h"), text("i")});
    // Truncation goes towards zero, not down: -0.5 gives 0 and -1.7 gives -1. The smallest 64-bit
    // integer has to arrive exactly.
    EXPECT_EQ(file.num_patterns, (std::vector<pattern_number>{2, 0, -3, -1, 5, 1000, 7,
                                                               INT64_MIN, 3}));
}

TEST(ReadPatternNumberFile, RefusesCellsThatAreNotFittingNumbers) {
    const struct {
        std::string file;
        std::vector<std::string> message_parts;
    } cases[] = {
        {"", {"no header"}},
        {"Object,Pattern\n1,\n", {"line 2", "empty"}},
        {"Object,Pattern\n1, \n", {"line 2", "empty"}},
        {"Object,Pattern\n1,x\n", {"line 2", "\"x\"", "not a number"}},
        {"Object,Pattern\n1,NA\n", {"not a number"}},
        {"Object,Pattern\n1,0\n2,99999999999999999999\n", {"line 3", "range"}},
        {"Object,Pattern\n1,1e19\n", {"range"}},
        {"Object,Pattern\n1,1e999\n", {"range"}},
        {"Object,Pattern,Other\n1,0,0\n", {"line 1", "3 cells"}},
        {"Object\n1\n", {"line 1", "1 cell"}},
        {"Object,Pattern\n1,0\n2,0,1\n", {"line 3", "3 cells"}},
        {"Object,Pattern\n1\n", {"line 2", "1 cell"}},
        {std::string("Object,Pattern\na,0\n\0,1\n", 23), {"line 3", "column 1", "NUL"}},
    };
    for (const auto& c : cases) {
        const std::string message = error_of([&] { read_pattern_number_file(c.file); });
        EXPECT_NE(message, "") << c.file;
        for (const auto& part : c.message_parts) {
            EXPECT_NE(message.find(part), std::string::npos) << message << " lacks " << part;
        }
    }
}

// ---- export ----------------------------------------------------------------------------------

TEST(ExportCsv, WritesEachLabelKindItsOwnWay) {
    EXPECT_EQ(export_csv({integer(10), integer(20)}, {0, 1}), "Object,Pattern\n10,0\n20,1\n");
    // Real labels change how the numbers are written too: they get a ".0", which integer and text
    // labels do not bring.
    EXPECT_EQ(export_csv({label{0.5}, label{1e-05}}, {0, 2}), "Object,Pattern\n0.5,0.0\n1e-05,2.0\n");
    EXPECT_EQ(export_csv({label{0.5}, label{1.5}}, {0, -2}), "Object,Pattern\n0.5,0.0\n1.5,-2.0\n");
    // This is -(2^53 + 1), which a double would round to -9007199254740992. The digits must
    // therefore come from the integer, with ".0" added as text.
    EXPECT_EQ(export_csv({label{0.5}}, {-9007199254740993}), "Object,Pattern\n0.5,-9007199254740993.0\n");
    // Only a comma, a quote or a line break calls for quotes. Outer spaces and an empty label are
    // written bare, and the reader keeps them as they are.
    EXPECT_EQ(export_csv({text("a,b"), text("say \"hi\""), text(" x "), text(""), text("l\nm")},
                         {1, 2, 3, 4, 5}),
              "Object,Pattern\n\"a,b\",1\n\"say \"\"hi\"\"\",2\n x ,3\n,4\n\"l\nm\",5\n");
    EXPECT_EQ(export_csv({}, {}), "Object,Pattern\n");
    // Labels and numbers pair up by position, so lists of different lengths are refused instead of
    // being cut to the shorter one.
    EXPECT_THROW(export_csv({integer(1)}, {}), error);
}

TEST(ExportCsv, QuotedLabelWithCommaSurvivesTheRoundTrip) {
    const data_file data = read_data_file("Object,a\n\"Smith, J.\",0.5\nLee,0.25\n");
    expect_labels(data.index, {text("Smith, J."), text("Lee")});
    EXPECT_EQ(export_csv(data.index, {0, 1}), "Object,Pattern\n\"Smith, J.\",0\nLee,1\n");
}

TEST(ExportCsv, ReadsBackAsTheSameLabelsAndNumbers) {
    // Beyond 2^53 a double cannot hold every integer: real labels still bring them back.
    const std::vector<pattern_number> numbers{0, 3, -9007199254740993, -9223372036854775807 - 1};
    // Each list has four labels to match the four numbers. In the last one the empty label is what
    // keeps "1", "2" and "3" texts on the way back; without it the column would be read as
    // integers.
    const label_list lists[] = {
        {integer(10), integer(-20), integer(0), integer(9223372036854775807)},
        {label{0.5}, label{1e-05}, label{1e16}, label{-123456.789}},
        {text("a,b"), text("\"q\""), text(" 12 "), text("")},
        {text("1"), text("2"), text("3"), text("")},
    };
    for (const auto& index : lists) {
        const std::string written = export_csv(index, numbers);
        SCOPED_TRACE(written);
        const pattern_number_file back = read_pattern_number_file(written);
        EXPECT_TRUE(label_lists_equal(back.index, index));
        // With real labels the file holds "-9007199254740993.0", so the reader must take the
        // integer part from the digits and not by way of a double.
        EXPECT_EQ(back.num_patterns, numbers);
    }
}

TEST(ExportLink, PercentEncodesTheExportIntoADataUrl) {
    const content_node link = export_link({integer(10), integer(20)}, {0, 1});
    EXPECT_EQ(link.kind, content_node::node_kind::link);
    EXPECT_EQ(link.text, "Download numbers of patterns");
    // Compared as an ordered list, so the sequence of the attributes counts as well as their
    // values.
    const std::vector<std::pair<std::string, std::string>> attributes{
        {"id", "download-link"},
        {"download", "number_of_patterns.csv"},
        {"target", "_blank"},
        {"href", "data:text/csv;charset=utf-8,Object%2CPattern%0A10%2C0%0A20%2C1%0A"},
    };
    EXPECT_EQ(link.attributes, attributes);
}

TEST(ExportLink, KeepsOnlyUnreservedBytes) {
    // The quote in the label makes the export quote the cell and double the quote, giving %22%22
    // inside an outer pair of %22. Encoding then works on bytes: "é" is two in UTF-8 and becomes
    // %C3%A9. A space becomes %20, and the slash stays as it is.
    const content_node link = export_link({text("a b\"+é-._~/Z9;%")}, {0});
    // Relies on href being the last attribute, as the test above pins down.
    EXPECT_EQ(link.attributes.back().second,
              "data:text/csv;charset=utf-8,Object%2CPattern%0A"
              "%22a%20b%22%22%2B%C3%A9-._~/Z9%3B%25%22%2C0%0A");
    // With no labels the link still carries the header line, so the download is a valid file
    // without rows.
    EXPECT_EQ(export_link({}, {}).attributes.back().second,
              "data:text/csv;charset=utf-8,Object%2CPattern%0A");
}

}  // namespace
}  // namespace tunnel
