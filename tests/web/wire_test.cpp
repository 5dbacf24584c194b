// The reactions' wire format: request bodies in, answer bodies out.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "app/web/fonts.hpp"
#include "app/web/gate.hpp"
#include "app/web/answer_bodies.hpp"
#include "app/web/chart_cards_json.hpp"
#include "app/web/request_reader.hpp"
#include "app/workspace/charts.hpp"

namespace {

using tunnel::bad_request;
using tunnel::content_node;

// The array carries no names, so a value's place alone decides its field: 3, 4 and 5 at places
// five, eleven and twelve become the three click counts. The reader keeps "0.5", "0.0" and "7" as
// texts instead of turning them into numbers, and a JSON null becomes an absent optional, not an
// empty text.
TEST(WireRequests, update_request_takes_twelve_values_in_order) {
    const auto request = tunnel::decode_update_request(
        R"({"inputs":["data:text/csv;base64,QQ==",null,"1 2",null,3,"0.5","0.0","7","tan","adaptive",4,5]})");
    EXPECT_EQ(request.load_data, "data:text/csv;base64,QQ==");
    EXPECT_EQ(request.load_patterns, std::nullopt);
    EXPECT_EQ(request.input1, "1 2");
    EXPECT_EQ(request.input2, std::nullopt);
    EXPECT_EQ(request.button_entire_sample, 3);
    EXPECT_EQ(request.input3, "0.5");
    EXPECT_EQ(request.input4, "0.0");
    EXPECT_EQ(request.input_t, "7");
    EXPECT_EQ(request.input5, "tan");
    EXPECT_EQ(request.input6, "adaptive");
    EXPECT_EQ(request.calculate, 4);
    EXPECT_EQ(request.draw, 5);
}

TEST(WireRequests, uploads_stay_in_the_body_and_tokens_and_shown_sets_are_read) {
    // This prefix closes the array but not the object, so each case below can append its own
    // members and the final brace.
    const std::string inputs = R"({"inputs":["data:text/csv;base64,QQ==",null,null,null,0,"0.1","0.0","100","abs","fixed",0,0])";
    auto body = std::make_shared<const std::string>(inputs + R"(,"tokens":[null,"abc"],"shown":[12,null]})");
    const auto call = tunnel::decode_update_call(body);
    // The content is reached through an optional, so the test must stop here if it is absent; the
    // next two lines dereference it.
    ASSERT_TRUE(call.request.load_data);
    // Owner and body are compared as shared pointers, so an equal text held in another string
    // would fail. The content shares ownership of the body, which therefore lives as long as the
    // content does.
    EXPECT_EQ(call.request.load_data->owner, body) << "the content is not copied out of the body";
    // The characters {"inputs":[" take 12 bytes, so the upload's first byte stands at offset 12 of
    // the body. Equal addresses prove that the text is a view of the body itself.
    EXPECT_EQ(call.request.load_data->text.data(), body->data() + 12);
    EXPECT_EQ(call.request.load_data_token, std::nullopt);
    EXPECT_EQ(call.request.load_patterns_token, "abc");
    // The two places of "shown" are the chart set and the numbering the page already has. Each may
    // be null on its own, and null is read as absent, not as number 0.
    EXPECT_EQ(call.shown_charts, 12u);
    EXPECT_EQ(call.shown_numbering, std::nullopt);

    // Unescaping turns the two bytes \/ into one, so this content cannot be a plain stretch of the
    // body as above and has to be built apart. The nulls among the later texts show that those
    // fields may be absent too.
    const auto escaped = tunnel::decode_update_request(R"({"inputs":["a\/b",null,null,null,0,null,null,null,null,null,0,0]})");
    EXPECT_EQ(escaped.load_data, "a/b");

    // Each body is valid JSON with twelve good inputs, so only the appended member can cause the
    // refusal. In the first, inputs already holds content for the first upload, and a token in the
    // same place would leave two sources for it.
    const std::vector<std::string> refused = {
        inputs + R"(,"tokens":["abc",null]})",                       // content and token for one upload
        inputs + R"(,"tokens":[null]})",                             // one token
        inputs + R"(,"tokens":[null,1]})",                           // a number for a token
        inputs + R"(,"tokens":[null,")" + std::string(65, 'a') + R"("]})",  // too long
        inputs + R"(,"shown":[null,"1"]})",                          // a text for a set number
        inputs + R"(,"shown":[null,null],"shown":[null,null]})",     // twice
        inputs + R"(,"other":[]})",
    };
    for (const auto& text : refused) EXPECT_THROW(tunnel::decode_update_request(text), bad_request) << text;
    // The extra members belong to the update request alone: a click request with a valid "shown"
    // is refused just as it would be with an unknown member.
    EXPECT_THROW(tunnel::decode_click_request(R"({"inputs":[1],"shown":[null,null]})"), bad_request);
}

// Names and "again" follow the order of the uploads, first the data, then the patterns. A name may
// be null, while "again" takes the numbers 1 and 0 and refuses both other numbers and JSON
// booleans.
TEST(WireRequests, file_names_and_contents_sent_again_are_read) {
    const std::string inputs = R"({"inputs":["data:text/csv;base64,QQ==",null,null,null,0,"0.1","0.0","100","abs","fixed",0,0])";
    const auto request = tunnel::decode_update_request(inputs + R"(,"names":["profiles.csv",null],"again":[1,0]})");
    EXPECT_EQ(request.load_data_name, "profiles.csv");
    EXPECT_EQ(request.load_patterns_name, std::nullopt);
    EXPECT_TRUE(request.load_data_again);
    EXPECT_FALSE(request.load_patterns_again);

    // The limit on a name is much wider than that on a token: a token of 65 characters was refused
    // above, while here the refused name has 1025.
    const std::vector<std::string> refused = {
        inputs + R"(,"names":["a"]})",                                       // one name
        inputs + R"(,"names":[1,null]})",                                    // a number for a name
        inputs + R"(,"names":[")" + std::string(1025, 'a') + R"(",null]})",  // too long
        inputs + R"(,"again":[2,0]})",
        inputs + R"(,"again":[true,0]})",
    };
    for (const auto& text : refused) EXPECT_THROW(tunnel::decode_update_request(text), bad_request) << text;
}

// Each body breaks one rule of JSON, of UTF-8 or of the request's shape, and all must end in the
// same exception type, so that a caller has one thing to catch.
TEST(WireRequests, malformed_bodies_are_refused) {
    // These are the last seven of the twelve values. A case puts five values before them to reach
    // twelve, so four give the body of eleven and six the body of thirteen.
    const std::string rest = R"("0.1","0.0","100","abs","fixed",0,0)";
    const std::vector<std::string> bodies = {
        "",
        "not json",
        R"({"inputs":[null,null,null,null,0,)" + rest,  // cut off
        R"([null,null,null,null,0,)" + rest + "]",      // no object
        R"({"input":[null,null,null,null,0,)" + rest + "]}",
        R"({"inputs":"x"})",
        R"({"inputs":[null,null,null,0,)" + rest + "]}",             // eleven
        R"({"inputs":[null,null,null,null,null,0,)" + rest + "]}",   // thirteen
        R"({"inputs":[1,null,null,null,0,)" + rest + "]}",           // number for an upload
        R"({"inputs":[null,null,["1"],null,0,)" + rest + "]}",       // array for a text
        R"({"inputs":[null,null,null,null,"0",)" + rest + "]}",      // text for a count
        R"({"inputs":[null,null,null,null,null,)" + rest + "]}",     // null for a count
        R"({"inputs":[null,null,null,null,-1,)" + rest + "]}",       // negative count
        R"({"inputs":[null,null,null,null,1.5,)" + rest + "]}",      // fractional count
        R"({"inputs":[null,null,null,null,true,)" + rest + "]}",
        R"({"inputs":[null,null,null,null,9223372036854775808,)" + rest + "]}",  // beyond 64 bits signed
        R"({"inputs":[null,null,null,null,01,)" + rest + "]}",      // leading zero
        R"({"inputs":[{},null,null,null,0,)" + rest + "]}",         // object for an upload
        R"({"inputs":[null,null,null,null,0,)" + rest + "]} x",     // garbage after the end
        R"({"inputs":[null,null,null,null,0,)" + rest + "],\"x\":1}",  // another member
        R"({"inputs":[null,null,"a\qb",null,0,)" + rest + "]}",    // unknown escape
        R"({"inputs":[null,null,"\ud83d",null,0,)" + rest + "]}",  // lone surrogate
        R"({"inputs":[null,null,"\u12",null,0,)" + rest + "]}",    // short escape
        "{\"inputs\":[null,null,\"a\nb\",null,0," + rest + "]}",    // raw line feed in a text
        R"({"inputs":[null,null,"open,null,0,)" + rest + "]}",      // unterminated text
        "{\"inputs\":[null,null,\"\xff\",null,0," + rest + "]}",            // not UTF-8
        "{\"inputs\":[null,null,\"\xc0\xaf\",null,0," + rest + "]}",        // overlong form
        "{\"inputs\":[null,null,\"\xed\xa0\x80\",null,0," + rest + "]}",    // surrogate as UTF-8
        "{\"inputs\":[null,null,\"\xe2\x82\",null,0," + rest + "]}",        // cut sequence
        R"({"inputs":[null,null,null,null,0,"0.1","0.0","100","abs","fixed",0,1e400]})",  // beyond a double
        R"({"inputs":[null,null,null,null,0,"0.1","0.0","100","abs","fixed",0,-)" + std::string(400, '9') + "]}",
    };
    // The body is printed on failure because the loop gives all cases the same source line.
    for (const auto& body : bodies) {
        EXPECT_THROW(tunnel::decode_update_request(body), bad_request) << body;
    }
}

TEST(WireRequests, texts_are_unescaped) {
    // The gate request is the smallest one that returns a text, so it serves to test unescaping.
    // The spaces around the tokens and the line feed after the object also check that white space
    // between tokens is skipped.
    const auto text = [](const std::string& json_text) {
        return tunnel::decode_gate_request(R"({ "inputs" : [ )" + json_text + " ] }\n");
    };
    EXPECT_EQ(text(R"("plain")"), "plain");
    // All eight short escapes of JSON are covered here. The escaped slash comes out as a plain
    // slash.
    EXPECT_EQ(text(R"("q\" b\\ s\/ \b\f\n\r\t")"), "q\" b\\ s/ \b\f\n\r\t");
    // Hex digits count in either case, and the results are one, two, three and four bytes of
    // UTF-8. The last two escapes are a surrogate pair for one character: 0x10000 + (0x3d << 10) +
    // 0x200 = 0x1f600, written f0 9f 98 80.
    EXPECT_EQ(text(R"("\u0041\u00e9\u20AC\ud83d\ude00")"), "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    EXPECT_EQ(text("\"\xc3\xa9 raw UTF-8\""), "\xc3\xa9 raw UTF-8");
    // An empty text is a value of its own and differs from null, which the gate request reads as
    // absent.
    EXPECT_EQ(text(R"("")"), "");
}

// Long texts are scanned many bytes at a time: whatever the place of a quote, an escape, a
// control character or a byte that is not UTF-8 (in a block, at its edges, in the tail
// shorter than a block), it is found there.
TEST(WireRequests, long_texts_are_read_to_the_byte_wherever_their_special_bytes_stand) {
    // All filler bytes are plain ASCII, so the one special byte or sequence put among them is the
    // only thing a scan can stop at.
    const std::string filler(300, 'A');
    const auto update_with = [](const std::string& text) {
        return R"({"inputs":[")" + text + R"(",null,null,null,0,"0.1","0.0","100","abs","fixed",0,0]})";
    };
    // The places lie at and next to multiples of 16 and 64, and near the end of the 300 bytes.
    // They count from the start of the text, which itself begins at offset 12 of the body. With 0
    // the text before the special byte is empty, with 299 one byte follows it.
    for (std::size_t at : {0, 1, 15, 16, 17, 31, 47, 63, 64, 65, 127, 128, 200, 255, 290, 299}) {
        const std::string before = filler.substr(0, at), after = filler.substr(at);
        // A text of its own ends at its quote, and stays in the body.
        const auto call = tunnel::decode_update_call(std::make_shared<const std::string>(update_with(before)));
        EXPECT_EQ(std::string(call.request.load_data->text), before) << at;
        // The value of a later input shows that reading went on directly after the closing quote;
        // a scan that overran it or stopped short would upset the values that follow.
        EXPECT_EQ(call.request.input3, "0.1") << at;
        // An escape is unescaped where it stands.
        const auto escaped = tunnel::decode_update_request(update_with(before + "\\n\\\"" + after));
        // Two escapes in a row check that the scan starts again properly after the first one, with
        // nothing plain between them.
        EXPECT_EQ(std::string(escaped.load_data->text), before + "\n\"" + after) << at;
        // A raw control character, or a byte that is not UTF-8, is refused.
        for (const std::string bad : {std::string("\n"), std::string(1, '\x1f'), std::string(1, '\0'), std::string("\xff"),
                                      std::string("\xc3")}) {
            // The NUL is built as a string of length one, since a string made from the literal
            // would end at it and be empty, leaving a valid body. The byte c3 opens a two-byte
            // sequence, but the A after it is no continuation byte.
            EXPECT_THROW(tunnel::decode_update_request(update_with(before + bad + after)), bad_request)
                << at << " " << static_cast<int>(static_cast<unsigned char>(bad[0]));
        }
        // Bytes of 0x7f and above that are UTF-8 stand for themselves.
        const std::string wide = before + "\x7f\xc3\xa9\xe2\x82\xac" + after;
        // This is the other side of the refusals: 7f is no control character under JSON's rules,
        // and the two-byte and three-byte sequences are complete, so the text must come back
        // unchanged.
        EXPECT_EQ(std::string(tunnel::decode_update_request(update_with(wide)).load_data->text), wide) << at;
    }
}

TEST(WireRequests, gate_and_click_requests) {
    EXPECT_EQ(tunnel::decode_gate_request(R"({"inputs":["secret"]})"), "secret");
    EXPECT_EQ(tunnel::decode_gate_request(R"({"inputs":[null]})"), std::nullopt);
    // This is the largest signed 64-bit number. One more, 9223372036854775808, is refused as a
    // count in the malformed bodies above, so the range is checked exactly at its edge.
    EXPECT_EQ(tunnel::decode_click_request(R"({"inputs":[9223372036854775807]})"),
              std::numeric_limits<std::int64_t>::max());
    // A number, no value and two values: the gate takes exactly one entry, a text or null.
    for (const std::string body : {R"({"inputs":[1]})", R"({"inputs":[]})", R"({"inputs":["a","b"]})"}) {
        EXPECT_THROW(tunnel::decode_gate_request(body), bad_request) << body;
    }
    // Unlike the gate's text, a click count may not be null. A count in quotes and a negative one
    // are refused as well.
    for (const std::string body : {R"({"inputs":["1"]})", R"({"inputs":[null]})", R"({"inputs":[1,2]})", R"({"inputs":[-3]})"}) {
        EXPECT_THROW(tunnel::decode_click_request(body), bad_request) << body;
    }
}

// The general reader accepts numbers that fit no count and marks them as another kind, leaving the
// refusal to the decoder that knows which places need a count.
TEST(WireRequests, numbers_other_than_counts_are_read_but_not_counted) {
    // The six values are a negative zero, a fraction, a number too small for a double, one near
    // the largest double, one past the signed 64-bit range, and 300 nines. Those nines stay below
    // the double's limit of about 1.8e308, unlike the 400 nines refused earlier.
    const std::string body = R"({"inputs":[-0,1.5,1e-400,1e308,9223372036854775808,)" + std::string(300, '9') + "]}";
    for (const auto& value : tunnel::reaction_inputs(body, 6)) {
        EXPECT_EQ(value.kind, tunnel::input_value::value_kind::other);
    }
}

// Two cards over indicators x and y: "pattern 0" with member A and its mean, "pattern 1"
// with no member, its mean undefined.
tunnel::chart_set sample_cards() {
    tunnel::chart_set cards;
    cards.categories = {"x", "y"};
    // Card k owns the rows from first[k] up to first[k + 1], so there is one entry more than there
    // are cards: rows 0 and 1 belong to card 0, and row 2 to card 1. Each card's last row is its
    // mean.
    cards.first = {0, 2, 3};
    cards.names = "Apatternpattern";
    // The names are packed without separators, and each entry is the offset just past one name:
    // bytes 0 to 1 are "A", 1 to 8 "pattern" and 8 to 15 "pattern" again. Changing a name means
    // moving all ends after it.
    cards.name_ends = {1, 8, 15};
    // There are three rows of two values, one column for each category. With a single member the
    // mean equals that member, and the empty pattern's mean is NaN in both columns.
    const std::vector<double> values{0.25, 1.0, 0.25, 1.0, std::nan(""), std::nan("")};
    // The set keeps its values as the raw bytes of the doubles, here 6 * 8 = 48 of them, so that
    // they can be sent as they stand.
    cards.values.assign(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(double));
    return cards;
}

// Each call builds a new chart set behind a new pointer. The chart cache tells sets apart by
// pointer, so a test that wants the same set number twice has to keep one answer and use it again.
tunnel::update_answer sample_answer() {
    tunnel::update_answer answer;
    answer.union_div = tunnel::shown_style();
    answer.params_div = answer.input5_div = answer.input6_div = answer.calculate = tunnel::hidden_style();
    answer.patternlist_button = tunnel::shown_style();
    answer.draw = answer.draw_save = tunnel::hidden_style();
    answer.wrapper = {{"display", "block"}, {"lineHeight", "2"}};
    // One node of each kind is present. The "<b>" in the status is ordinary text and must reach
    // the page as those characters, escaped only as far as JSON asks.
    answer.wrapper_content = {
        {content_node::node_kind::text, "status <b>", {}},
        {content_node::node_kind::line_break, {}, {}},
        {content_node::node_kind::link, "Download numbers of patterns",
         {{"id", "download-link"}, {"download", "number_of_patterns.csv"}, {"target", "_blank"}, {"href", "data:text/csv;charset=utf-8,a%2Cb"}}},
    };
    answer.wrapper_list = {"Patern number 0: number of paterns 2", "Patern number 1: number of paterns 0"};
    answer.wrapper_charts = std::make_shared<const tunnel::chart_set>(sample_cards());
    // An absent text is sent as null and keeps its place in the outputs, so the one after it does
    // not move up.
    answer.input1 = std::nullopt;
    answer.input2 = "2 0";
    answer.load_data_token = "t1";
    answer.numbering = 99;
    answer.ignored = {{"input_t", "t: \"abc\" is not a whole number"}};
    return answer;
}

TEST(WireAnswers, update_answer_has_fourteen_outputs_in_order) {
    // The cache gives its first set the number passed here, which is why the expected text can
    // contain "id":7.
    tunnel::chart_json_cache cache(7);
    const std::string body = tunnel::encode_update_answer(sample_answer(), cache).joined();
    // The comparison is of bytes, so it also fixes the order of the members, which a comparison of
    // parsed JSON would miss. The outputs have no names and are told apart by place: the status is
    // 9, the cards are 11 and the two inputs 12 and 13.
    const std::string expected =
        R"({"outputs":[)"
        R"({"display":"block"},{"display":"none"},{"display":"none"},{"display":"none"},{"display":"none"},)"
        R"({"display":"block"},{"display":"none"},{"display":"none"},{"display":"block","lineHeight":"2"},)"
        R"([{"type":"text","text":"status <b>"},{"type":"br"},)"
        R"({"type":"a","attributes":{"id":"download-link","download":"number_of_patterns.csv","target":"_blank",)"
        R"("href":"data:text/csv;charset=utf-8,a%2Cb"},"text":"Download numbers of patterns"}],)"
        R"(["Patern number 0: number of paterns 2","Patern number 1: number of paterns 0"],)"
        R"({"id":7,"categories":["x","y"],"cards":[{"title":"pattern 0","names":["A","pattern"],)"
        R"("colours":[["LightSkyBlue",1],["MediumPurple",1]]},)"
        R"({"title":"pattern 1","names":["pattern"],"colours":[["MediumPurple",1]]}]},)"
        R"(null,"2 0"],"tokens":["t1",null],"numbering":99,"quality":null,)"
        R"("ignored":[{"field":"input_t","note":"t: \"abc\" is not a whole number"}],"charts_out_of_date":false})";
    EXPECT_EQ(body, expected);
    EXPECT_EQ(nlohmann::json::parse(body)["outputs"].size(), 14u);

    // Neither "clicks" nor "notes" stands in the exact text above, where no count and no note was
    // set. They are written once the answer has something for them, and a count left alone goes
    // out as 0.
    auto clicked = sample_answer();
    clicked.clicks_calculate = 3;
    clicked.clicks_draw = 1;
    EXPECT_EQ(nlohmann::json::parse(tunnel::encode_update_answer(clicked, cache).joined())["clicks"],
              nlohmann::json::parse("[0,3,1]"))
        << "the counts the buttons last acted on, from which a starting page counts";
    clicked.table_notes = {"1 value lies outside 0 to 1: 833 at line 3, indicator \"a\""};
    EXPECT_EQ(nlohmann::json::parse(tunnel::encode_update_answer(clicked, cache).joined())["notes"],
              nlohmann::json::parse(R"(["1 value lies outside 0 to 1: 833 at line 3, indicator \"a\""])"));

    // The answer is kept in a variable so that both calls see the same chart set. Asking the cache
    // again with it returns the text already made, not a new one under another number.
    const auto answer = sample_answer();
    const auto pieces = tunnel::encode_update_answer(answer, cache);
    EXPECT_EQ(pieces.middle, cache.text(answer.wrapper_charts).text) << "the kept chart text is shared, not copied";
    // The size is known from the three pieces without joining them, and must count the shared
    // middle piece too.
    EXPECT_EQ(pieces.size(), pieces.joined().size());
}

// The cards of a small table, written straight from the packed set: the bytes the page
// has always read, texts escaped, the indicator names once, an empty pattern's mean alone.
TEST(WireAnswers, chart_cards_of_a_small_table_are_written_byte_for_byte) {
    tunnel::matrix data;
    data.rows = 4;
    data.cols = 2;
    // The values run row by row: (0.1, 0.2), (0.3, 0.4), (-1.5, 2.0), (0.25, 0.5).
    data.values = {0.1, 0.2, 0.3, 0.4, -1.5, 2.0, 0.25, 0.5};
    const tunnel::label_list labels{std::string("a\"b"), std::string("c\xc3\xa9"), std::string("x\ny"), std::string("d")};
    // Rows 0 and 2 go to pattern 0 and rows 1 and 3 to pattern 2. No row has number 1, yet the gap
    // still gets a card, so that a card's place matches its pattern's number.
    auto cards = std::make_shared<const tunnel::chart_set>(tunnel::draw_func({0, 2, 0, 2}, data, labels, {"v1", "v\"2"}));
    tunnel::chart_json_cache cache(5);
    // Colours are written as runs of a name and a length: two members and the mean give 2 and 1,
    // and a pattern without members has no run for them at all. The third card uses an ordinary
    // literal because its label needs the bytes c3 a9.
    EXPECT_EQ(*cache.text(cards).text,
              R"({"id":5,"categories":["v1","v\"2"],"cards":[)"
              R"({"title":"pattern 0","names":["a\"b","x\ny","pattern"],"colours":[["LightSkyBlue",2],["MediumPurple",1]]},)"
              R"({"title":"pattern 1","names":["pattern"],"colours":[["MediumPurple",1]]},)"
              "{\"title\":\"pattern 2\",\"names\":[\"c\xc3\xa9\",\"d\",\"pattern\"],"
              R"("colours":[["LightSkyBlue",2],["MediumPurple",1]]}]})");

    const auto values = cache.values(5);
    ASSERT_NE(values, nullptr);
    EXPECT_EQ(values->data(), cards->values.data()) << "the values go out without a copy";
    // Patterns 0 and 2 have two members and a mean each, pattern 1 only its mean: 3 + 1 + 3 = 7
    // rows of two values, which makes 14 doubles.
    ASSERT_EQ(values->size(), 14 * sizeof(double));
    std::vector<double> read(14);
    // The bytes are copied into real doubles because a character buffer need not be aligned for
    // them.
    std::memcpy(read.data(), values->data(), values->size());
    // The means are written out in the order of summing, from 0.0 through the members, since
    // another order could round differently and the comparison is exact. The results are about
    // -0.7 and 1.1.
    const std::vector<double> members{0.1, 0.2, -1.5, 2.0, ((0.0 + 0.1) + -1.5) / 2, ((0.0 + 0.2) + 2.0) / 2};
    EXPECT_EQ(std::vector<double>(read.begin(), read.begin() + 6), members);
    // NaN is unequal even to itself, so these two places are left out of the vector comparisons
    // and tested apart.
    EXPECT_TRUE(std::isnan(read[6]) && std::isnan(read[7]));
    EXPECT_EQ(std::vector<double>(read.begin() + 8, read.end()),
              (std::vector<double>{0.3, 0.4, 0.25, 0.5, ((0.0 + 0.3) + 0.25) / 2, ((0.0 + 0.4) + 0.5) / 2}));
}

// The answer's own texts go out in ASCII, each other character as a \u escape, so that the
// page keeps a large answer one byte a character; the chart cards keep the table's labels
// in UTF-8.
TEST(WireAnswers, the_answers_own_texts_are_ascii_and_the_cards_labels_utf8) {
    auto answer = sample_answer();
    answer.wrapper_content[0].text = "\xD0\xA1lustering will be applied";  // a Cyrillic capital Es
    answer.quality = "quality 0.5 = centre spread 0.7 \xE2\x88\x92 mean scatter 0.2";
    answer.history = tunnel::history_view{{"data uploaded from data.csv \xE2\x86\x92 1 pattern"}, 0, false, false, 0};
    tunnel::matrix data;
    data.rows = 1;
    data.cols = 1;
    data.values = {0.5};
    const tunnel::label_list labels{std::string("caf\xC3\xA9")};
    answer.wrapper_charts = std::make_shared<const tunnel::chart_set>(tunnel::draw_func({0}, data, labels, {"x"}));
    tunnel::chart_json_cache cache(3);
    const auto pieces = tunnel::encode_update_answer(answer, cache);
    const auto ascii = [](const std::string& text) {
        // Without the cast, a byte from 0x80 up would be negative where char is signed, would pass
        // as less than 0x80, and the check could not fail.
        return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    };
    EXPECT_TRUE(ascii(pieces.head)) << pieces.head;
    EXPECT_TRUE(ascii(pieces.tail)) << pieces.tail;
    // The raw literal looks for the six characters of the escape itself. The bytes d0 a1 hold the
    // bits 10000 and 100001, together 0x421.
    EXPECT_NE(pieces.head.find(R"(\u0421lustering)"), std::string::npos);
    EXPECT_NE(pieces.tail.find(R"(spread 0.7 \u2212 mean)"), std::string::npos);
    ASSERT_NE(pieces.middle, nullptr);
    EXPECT_NE(pieces.middle->find("\"caf\xC3\xA9\""), std::string::npos);
    // Parsing the joined pieces shows that the two ways of writing characters can stand in one
    // body, and that the escapes give back the same texts.
    const auto parsed = nlohmann::json::parse(pieces.joined());
    EXPECT_EQ(parsed["quality"], "quality 0.5 = centre spread 0.7 \xE2\x88\x92 mean scatter 0.2");
    EXPECT_EQ(parsed["outputs"][9][0]["text"], "\xD0\xA1lustering will be applied");
}

// The status has a writer of its own that appends straight to a string. The JSON library's output
// serves as the measure for it, so a change to either must keep both equal to the byte.
TEST(WireAnswers, the_status_is_written_as_the_json_library_writes_it) {
    using namespace std::string_literals;
    // The s suffix on the third text keeps its length; without it the string would end at the
    // embedded NUL. The fifth has broken UTF-8 of several kinds: a lead byte before a parenthesis,
    // a cut sequence, a lone continuation byte and a cut at the very end.
    const std::string texts[] = {
        "plain " + std::string(100000, 'x') + " %2C%0A",
        "quote \" backslash \\ slash /",
        "controls \x01\b\f\n\r\t\x1f, a nul \0 and delete \x7f"s,
        "UTF-8 \xC3\xA9 \xF0\x9F\x98\x80 between \xE2\x82\xAC",
        "cut \xC3( and \xE2\x82 and a lone \xBF and at the end \xF0\x9F",
        "",
    };
    for (const auto& text : texts) {
        tunnel::content_node link;
        link.kind = tunnel::content_node::node_kind::link;
        link.text = text;
        // The name "id" stands twice, so both writers must also agree on what a repeated attribute
        // becomes.
        link.attributes = {{"id", "download-link"}, {"href", "data:," + text}, {"title", text}, {"id", "again"}};
        tunnel::content_node line_break;
        line_break.kind = tunnel::content_node::node_kind::line_break;
        const std::vector<tunnel::content_node> nodes = {{tunnel::content_node::node_kind::text, text, {}}, line_break, link};
        for (const std::string_view left_out : {"", "href"}) {
            // The string starts with a brace to check that the writer adds to what is there and
            // does not replace it.
            std::string written = "{";
            tunnel::append_content_json(written, nodes, left_out);
            // The arguments ask for compact output in ASCII and for a replacement character in
            // place of broken UTF-8. By default the library would throw on such bytes.
            const std::string library = tunnel::content_json(nodes, left_out).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
            EXPECT_EQ(written, "{" + library)
                << text.substr(0, 60) << " leaving out " << left_out;
        }
    }
}

TEST(WireAnswers, what_the_page_shows_already_is_left_out) {
    tunnel::chart_json_cache cache(7);
    // One answer serves all three calls, so its chart set keeps number 7 throughout. A fresh one
    // for each call would be numbered anew and could not match the number the page claims to show.
    const auto answer = sample_answer();
    const auto outputs = [&](std::optional<std::uint64_t> charts, std::optional<std::uint64_t> numbering) {
        return nlohmann::json::parse(tunnel::encode_update_answer(answer, cache, charts, numbering).joined())["outputs"];
    };
    const auto full = outputs(std::nullopt, std::nullopt);
    EXPECT_EQ(full[11]["cards"].size(), 2u);
    EXPECT_TRUE(full[9][2]["attributes"].contains("href"));

    // The place of each output stays filled even when its content is left out: the cards shrink to
    // their number, and the link keeps its id and text but loses its href.
    const auto same = outputs(7, 99);
    EXPECT_EQ(same[11], nlohmann::json::parse(R"({"id":7})")) << "the cards of the set shown are left out";
    EXPECT_FALSE(same[9][2]["attributes"].contains("href")) << "so is the address of the export shown";
    EXPECT_EQ(same[9][2]["attributes"]["id"], "download-link");
    EXPECT_EQ(same[9][2]["text"], "Download numbers of patterns");

    // Numbers lower than the current ones are not treated as close enough; only equality lets
    // content be left out.
    const auto other = outputs(6, 98);
    EXPECT_EQ(other, full) << "another set or numbering gets everything";
}

TEST(WireAnswers, sweep_answer_carries_the_figures_where_it_stopped_and_the_suggestion) {
    tunnel::eps_sweep_answer answer;
    answer.points.resize(3);
    for (std::size_t k = 0; k < 3; ++k) {
        // The steps are at 0.1, 0.2 and 0.30000000000000004, the last being what 0.1 * 3 gives in
        // doubles. The expected "to" below has the same digits, so the figure must go out without
        // rounding.
        answer.points[k].eps = 0.1 * static_cast<double>(k + 1);
        answer.points[k].patterns_of_two_or_more = 2;
        // Agreement compares a step with the one before it, so the first has none. The others get
        // 0.75 and 1.0.
        if (k > 0) answer.points[k].agreement = 0.5 + 0.25 * static_cast<double>(k);
    }
    answer.steps = 5;
    answer.stopped = true;
    answer.stopped_at = 0.4;
    // The run names its ends by index into the points, and the encoder looks up their eps for
    // "from" and "to": points 1 and 2 give 0.2 and 0.30000000000000004.
    answer.suggestion = tunnel::stable_run{1, 2, 2, 0.25};
    const auto out = nlohmann::json::parse(tunnel::encode_sweep_answer(answer));
    EXPECT_TRUE(out["points"][0]["agreement"].is_null()) << "the first step agrees with nothing";
    EXPECT_EQ(out["points"][2]["agreement"], 1.0);
    EXPECT_EQ(out["points"][1]["patterns_of_two_or_more"], 2);
    EXPECT_EQ(out["stopped_at"], 0.4);
    EXPECT_EQ(out["suggestion"], nlohmann::json::parse(
        R"({"first":1,"last":2,"from":0.2,"to":0.30000000000000004,"patterns_of_two_or_more":2,"eps":0.25})"));

    // A sweep that ran to its end with no suggestion still has both members, as null, so the page
    // can read them without asking first whether they exist.
    answer.stopped = false;
    answer.stopped_at.reset();
    answer.suggestion.reset();
    const auto whole = nlohmann::json::parse(tunnel::encode_sweep_answer(answer));
    EXPECT_TRUE(whole["stopped_at"].is_null());
    EXPECT_TRUE(whole["suggestion"].is_null());
}

TEST(WireAnswers, progress_stop_and_resend_answers) {
    // The kind is not given here, so the report falls back on its default, which the expected text
    // shows to be "calculation".
    tunnel::progress_report report{true, 3, 100, 0.25, 1.5};
    EXPECT_EQ(tunnel::encode_progress_answer(report),
              R"({"running":true,"tries_done":3,"try_times":100,"fraction":0.25,"elapsed":1.5,"kind":"calculation"})");
    report.kind = "archive";
    EXPECT_EQ(nlohmann::json::parse(tunnel::encode_progress_answer(report))["kind"], "archive");
    EXPECT_EQ(tunnel::encode_stop_answer(false), R"({"stopped":false})");
    EXPECT_EQ(nlohmann::json::parse(tunnel::encode_resend_answer())["resend"], true);
}

TEST(WireAnswers, texts_are_escaped_and_broken_utf8_replaced) {
    tunnel::update_answer answer = sample_answer();
    // The byte ff cannot occur in UTF-8. It becomes the replacement character, ef bf bd, and the
    // texts around it survive, so one bad byte does not cost the whole answer.
    answer.input2 = std::string("quote \" back \\ line\n bad \xff end");
    tunnel::chart_json_cache cache;
    const auto outputs = nlohmann::json::parse(tunnel::encode_update_answer(answer, cache).joined())["outputs"];
    EXPECT_EQ(outputs[13], "quote \" back \\ line\n bad \xef\xbf\xbd end");
}

TEST(WireAnswers, chart_cards_are_encoded_once_per_set_of_cards) {
    tunnel::chart_json_cache cache(41);
    const auto cards = sample_answer().wrapper_charts;
    const auto first = cache.text(cards).text;
    EXPECT_EQ(cache.text(cards).text, first) << "the same cards reuse their text";
    EXPECT_EQ(cache.text(cards).id, 41u);
    // The copy has equal content but another address. The cache goes by the address and does not
    // compare contents, so it encodes the copy again under the next number.
    const auto copy = std::make_shared<const tunnel::chart_set>(*cards);
    const auto other = cache.text(copy).text;
    EXPECT_NE(other, first) << "another set of cards is encoded afresh";
    // The first text can still be read after the cache has moved on to another set, because the
    // pointer taken from it shares ownership.
    const auto parsed_first = nlohmann::json::parse(*first);
    const auto parsed_other = nlohmann::json::parse(*other);
    EXPECT_EQ(parsed_first["id"], 41);
    EXPECT_EQ(parsed_other["id"], 42) << "and numbered anew, so that the page draws it";
    EXPECT_EQ(parsed_other["cards"], parsed_first["cards"]);
    EXPECT_EQ(*cache.text(std::make_shared<const tunnel::chart_set>()).text, R"({"id":43,"categories":[],"cards":[]})");
    // A null set is written like an empty one and also uses up a number, here 44 after the empty
    // set's 43.
    EXPECT_EQ(*cache.text(nullptr).text, R"({"id":44,"categories":[],"cards":[]})");
}

TEST(WireAnswers, chart_values_travel_as_raw_doubles_of_the_set_kept) {
    tunnel::chart_json_cache cache(9);
    const auto cards = sample_answer().wrapper_charts;
    // Number 9 is the one the next set will get, but it is not in use until text() has run, so
    // values must be asked for after the text.
    EXPECT_EQ(cache.values(9), nullptr) << "nothing before the set is encoded";
    ASSERT_EQ(cache.text(cards).id, 9u);
    const auto values = cache.values(9);
    ASSERT_NE(values, nullptr);
    ASSERT_EQ(values->size(), 6 * sizeof(double));
    std::vector<double> read(6);
    std::memcpy(read.data(), values->data(), values->size());
    // The inner parentheses are needed because the macro would otherwise split its arguments at
    // the commas between the braces.
    EXPECT_EQ(std::vector<double>(read.begin(), read.begin() + 4), (std::vector<double>{0.25, 1.0, 0.25, 1.0}));
    EXPECT_TRUE(std::isnan(read[4]) && std::isnan(read[5])) << "an empty pattern's mean has no values";
    EXPECT_EQ(cache.values(8), nullptr) << "another set's values are not given";

    // The cache keeps one set at a time: encoding the copy gives it number 10 and drops number 9,
    // though the bytes of the values are the same.
    cache.text(std::make_shared<const tunnel::chart_set>(*cards));
    EXPECT_EQ(cache.values(9), nullptr) << "a set replaced is gone";
    EXPECT_EQ(*cache.values(10), *values);

    EXPECT_EQ(tunnel::decode_chart_values_request(R"({"inputs":[10]})"), 10u);
    // A chart set number must be a plain JSON number; null or quoted digits are refused, as for a
    // click count.
    EXPECT_THROW(tunnel::decode_chart_values_request(R"({"inputs":[null]})"), tunnel::bad_request);
    EXPECT_THROW(tunnel::decode_chart_values_request(R"({"inputs":["10"]})"), tunnel::bad_request);
}

TEST(WireAnswers, chart_set_numbers_differ_between_processes_and_stay_exact_in_the_page) {
    const std::uint64_t a = tunnel::first_chart_set_id();
    const std::uint64_t b = tunnel::first_chart_set_id();
    EXPECT_NE(a, b);
    // A page's script holds numbers as doubles, which are exact for whole numbers up to 2^53.
    // Starting below 2^52 leaves at least 2^52 further sets before that limit.
    EXPECT_LT(std::max(a, b), std::uint64_t{1} << 52);
}

TEST(WireAnswers, gate_and_toggle_answers) {
    EXPECT_EQ(tunnel::encode_gate_answer(tunnel::gate_styles(false)),
              R"({"outputs":[{"display":"block"},{"display":"none"},{"display":"none"}]})");
    const std::string upload =
        R"({"width":"100%","height":"60px","lineHeight":"60px","borderWidth":"1px","borderStyle":"dashed",)"
        R"("borderRadius":"5px","textAlign":"center","margin":"10px"})";
    // Once the gate is open its own block is hidden, and both upload areas get the same full style
    // in place of "none".
    EXPECT_EQ(tunnel::encode_gate_answer(tunnel::gate_styles(true)),
              R"({"outputs":[{"display":"none"},)" + upload + "," + upload + "]}");
    EXPECT_EQ(tunnel::encode_toggle_answer(tunnel::show_list_func(1)),
              R"({"outputs":[{"display":"block"},"Hide list of patterns"]})");
}

TEST(Gate, password_must_match_exactly) {
    const std::optional<std::string> setting = "qwertyuiopasdfg";
    struct row {
        std::optional<std::string> setting;
        std::string text;
        bool right;
    };
    // The texts with an embedded NUL are built with an explicit length of 3; a comparison that
    // stopped at the NUL would take "a" for a match. An empty setting matches nothing, not even an
    // empty text, so a blank setting does not open the gate, and neither does an absent one.
    const std::vector<row> rows = {
        {setting, "qwertyuiopasdfg", true},
        {setting, "QWERTYUIOPASDFG", false},
        {setting, "qwertyuiopasdfg ", false},
        {setting, " qwertyuiopasdfg", false},
        {setting, "qwertyuiopasdf", false},
        {setting, "qwertyuiopasdfh", false},
        {setting, "", false},
        {std::string("a\0b", 3), std::string("a\0b", 3), true},
        {std::string("a\0b", 3), "a", false},
        {std::string(), "", false},
        {std::nullopt, "", false},
        {std::nullopt, "qwertyuiopasdfg", false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(tunnel::password_matches(r.setting, r.text), r.right)
            << "setting '" << r.setting.value_or("<absent>") << "', text '" << r.text << "'";
    }
}

TEST(Gate, list_toggle_follows_the_parity_of_the_clicks) {
    // Zero clicks, the state of a new page, count as even and leave the list hidden. The large
    // count shows that only the remainder by 2 matters.
    for (std::int64_t clicks : {0, 1, 2, 3, 1000001}) {
        const auto answer = tunnel::show_list_func(clicks);
        const bool odd = clicks % 2 == 1;
        EXPECT_EQ(answer.wrapper_list, odd ? tunnel::shown_style() : tunnel::hidden_style()) << clicks;
        EXPECT_EQ(answer.label, odd ? "Hide list of patterns" : "Show list of patterns") << clicks;
    }
}

TEST(Fonts, stylesheet_names_the_faces_found) {
    // The one-letter strings stand in for the contents of the font files. The sheet refers to each
    // face by its address, so any non-empty contents will do here.
    const auto both = tunnel::lato_stylesheet({std::string("r"), std::string("b")});
    EXPECT_NE(both.find("url(/fonts/lato-400.ttf)"), std::string::npos);
    EXPECT_NE(both.find("url(/fonts/lato-700.ttf)"), std::string::npos);
    EXPECT_NE(both.find("font-family: 'Lato'"), std::string::npos);
    // With no face found the sheet is empty, so it does not point the page at fonts that cannot be
    // served.
    EXPECT_EQ(tunnel::lato_stylesheet({}), "");

    // Files that cannot be read leave their faces unset and raise no exception, which leads to the
    // empty sheet above.
    const auto missing = tunnel::load_lato_fonts("/nonexistent/regular.ttf", "/nonexistent/bold.ttf");
    EXPECT_FALSE(missing.regular);
    EXPECT_FALSE(missing.bold);
}

}  // namespace
