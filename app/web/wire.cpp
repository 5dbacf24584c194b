/*
 * Turns the bodies of reaction requests into typed requests, and typed answers into JSON, with the
 * charts' numbers as raw bytes. A body goes through a single forward reader into lists of
 * input_value, whose number and kinds the decoders check before they fill any field from them; a
 * refusal is a bad_request. Answers are put together from encoded pieces, some of them built by
 * the JSON library. chart_json_cache gives each encoding of a chart set an id, by which an update
 * answer can leave out charts already shown and a later request can fetch their values. The
 * cache's state is touched under its lock, while the encoding runs outside it.
 */
#include "app/web/wire.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <random>
#include <utility>

#include "app/web/utf8.hpp"
#include "app/workspace/table_files.hpp"
#include "mathmodel/error.hpp"

namespace tunnel {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Invalid UTF-8 never reaches an answer: it is replaced rather than failing the answer.
std::string dump(const ordered_json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Absent and empty stay distinct: null becomes nullopt, "" an empty string. The result owns its
// bytes, so it does not depend on the body.
std::optional<std::string> text_or_absent(const input_value& value, const char* what) {
    if (value.kind == input_value::value_kind::null) return std::nullopt;
    if (value.kind != input_value::value_kind::text) throw bad_request(std::string(what) + " must be a text or null");
    return std::string(value.text());
}

// An upload's content stays where it stands in the body, which it keeps alive.
std::optional<upload_content> content_or_absent(const input_value& value, const std::shared_ptr<const std::string>& body,
                                                const char* what) {
    if (value.kind == input_value::value_kind::null) return std::nullopt;
    if (value.kind != input_value::value_kind::text) throw bad_request(std::string(what) + " must be a text or null");
    // The decoded form of an escaped text exists just in this value, so the content is made from
    // that copy and not from the body.
    if (value.escaped) return upload_content(value.unescaped);
    // The view must lie within *body, the string the shared pointer keeps, so value and body have
    // to belong together.
    return upload_content(body, value.in_body);
}

// Null means that no set is named. A count is at most 2^63-1 and never negative, so the cast keeps
// its value.
std::optional<std::uint64_t> set_number(const input_value& value, const char* what) {
    if (value.kind == input_value::value_kind::null) return std::nullopt;
    if (value.kind != input_value::value_kind::count) throw bad_request(std::string(what) + " must be a whole number or null");
    return static_cast<std::uint64_t>(value.count);
}

// A limit in bytes, measured after unescaping.
constexpr std::size_t upload_token_max = 64;

// A missing count is an error, not zero: null is refused along with texts, negative numbers and
// forms such as 1.0.
std::int64_t click_count(const input_value& value, const char* what) {
    if (value.kind != input_value::value_kind::count) {
        throw bad_request(std::string(what) + " must be a whole number from 0");
    }
    return value.count;
}

// Reads {"inputs":[v, ...]} where every v is null, a text, a number, true or false.
class inputs_reader {
public:
    // Nothing is copied here: the body has to stay in place as long as the reader or a value with
    // an in_body view is in use.
    explicit inputs_reader(std::string_view body) : at_(body.data()), end_(body.data() + body.size()) {}

    // {"inputs":[...]} followed by the members named in `extras`, each at most once, in
    // any order; each is an array of values like the inputs.
    std::vector<std::optional<std::vector<input_value>>> read(std::initializer_list<std::string_view> extras = {}) {
        // Sized up front, one slot for the inputs and one for each name in `extras`, in their
        // order. An empty optional afterwards means that the body did not have that member.
        std::vector<std::optional<std::vector<input_value>>> members(1 + extras.size());
        // A JSON text is UTF-8. Outside texts any other byte is refused by the syntax, and
        // escapes always give valid UTF-8, so one pass over the whole body checks the texts.
        if (invalid_utf8_at(std::string_view(at_, static_cast<std::size_t>(end_ - at_))) != std::string_view::npos) {
            fail("the request body is not UTF-8");
        }
        expect('{');
        // The inputs have to come first; the other members may follow in any order.
        if (read_key() != "inputs") fail("the request body has no inputs array");
        expect(':');
        members[0] = read_array();
        for (skip_space(); at_ < end_ && *at_ == ','; skip_space()) {
            ++at_;
            const std::string key = read_key();
            const auto found = std::find(extras.begin(), extras.end(), key);
            if (found == extras.end()) fail("the request body has a member it may not have");
            // With the extras {"tokens", "shown"}, "shown" is found at offset 1 and lands in
            // members[2], the index decode_update_call reads.
            auto& member = members[1 + static_cast<std::size_t>(found - extras.begin())];
            // Tested before the array is read, so a repeated member is refused and cannot replace
            // the first.
            if (member) fail("the request body names a member twice");
            expect(':');
            member = read_array();
        }
        expect('}');
        skip_space();
        // Just white space may follow the closing brace; a second JSON value after it is refused.
        if (at_ != end_) fail("the request body goes on after its end");
        return members;
    }

private:
    // The key is copied out because the local input_value may own the text that text() points to.
    std::string read_key() {
        skip_space();
        if (at_ == end_ || *at_ != '"') fail("the request body is not JSON of the form {\"inputs\":[...]}");
        input_value key;
        read_text(key);
        return std::string(key.text());
    }

    // Leaves at_ just past the closing bracket. Each comma must be followed by a value, so [1,]
    // fails in read_value on the bracket.
    std::vector<input_value> read_array() {
        expect('[');
        std::vector<input_value> values;
        skip_space();
        if (at_ < end_ && *at_ == ']') {
            ++at_;
        } else {
            for (;;) {
                values.push_back(read_value());
                skip_space();
                if (at_ < end_ && *at_ == ',') {
                    ++at_;
                    continue;
                }
                expect(']');
                break;
            }
        }
        return values;
    }

    // The parsing code relies on this never returning: after a failed test it would otherwise read
    // past the end or use a half-read value.
    [[noreturn]] static void fail(const std::string& what) { throw bad_request(what); }

    void skip_space() {
        while (at_ < end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
    }

    // Skips white space before the character but not after it, so the next step has to skip its
    // own.
    void expect(char c) {
        skip_space();
        if (at_ == end_ || *at_ != c) fail(std::string("the request body is not JSON of the form {\"inputs\":[...]}"));
        ++at_;
    }

    // On a mismatch at_ stays where it was, which lets read_value try null, true and false one
    // after another.
    bool take(std::string_view word) {
        if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    // Dispatches on the first byte without consuming it, since read_text expects to stand on the
    // quote and read_number on the sign or first digit.
    input_value read_value() {
        skip_space();
        if (at_ == end_) fail("the request body ends inside its inputs");
        input_value value;
        const char c = *at_;
        if (c == '"') {
            value.kind = input_value::value_kind::text;
            read_text(value);
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            read_number(value);
        } else if (take("null")) {
            value.kind = input_value::value_kind::null;
        } else if (take("true") || take("false")) {
            value.kind = input_value::value_kind::other;
        } else {
            fail("an input is neither a text, a number nor null");
        }
        return value;
    }

    // Checks the whole grammar before any conversion, because strtod at the end would accept forms
    // that JSON does not have, such as hexadecimal or a leading dot. A plain integer that fits is
    // returned early as a count.
    void read_number(input_value& value) {
        const char* const start = at_;
        const bool negative = *at_ == '-';
        if (negative) ++at_;
        const char* digits = at_;
        while (at_ < end_ && *at_ >= '0' && *at_ <= '9') ++at_;
        const std::size_t count = static_cast<std::size_t>(at_ - digits);
        // Catches a minus without digits and integer parts such as 01; a single 0 is allowed and
        // may lead a fraction, as in 0.5.
        if (count == 0 || (count > 1 && *digits == '0')) fail("malformed number in the inputs");
        bool whole = true;
        if (at_ < end_ && *at_ == '.') {
            whole = false;
            ++at_;
            const char* fraction = at_;
            while (at_ < end_ && *at_ >= '0' && *at_ <= '9') ++at_;
            if (at_ == fraction) fail("malformed number in the inputs");
        }
        if (at_ < end_ && (*at_ == 'e' || *at_ == 'E')) {
            whole = false;
            ++at_;
            if (at_ < end_ && (*at_ == '+' || *at_ == '-')) ++at_;
            const char* exponent = at_;
            while (at_ < end_ && *at_ >= '0' && *at_ <= '9') ++at_;
            if (at_ == exponent) fail("malformed number in the inputs");
        }
        value.kind = input_value::value_kind::other;
        if (whole && !negative) {
            std::uint64_t n = 0;
            bool fits = true;
            for (const char* d = digits; d < digits + count && fits; ++d) {
                const auto digit = static_cast<std::uint64_t>(*d - '0');
                // Tests before multiplying, so an accepted n never goes beyond 2^63-1.
                // 9223372036854775807 passes; 9223372036854775808 fails at its last digit and
                // falls through to the check as a double, which it passes as `other`.
                fits = n <= (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - digit) / 10;
                n = n * 10 + digit;
            }
            if (fits) {
                value.kind = input_value::value_kind::count;
                value.count = static_cast<std::int64_t>(n);
                return;
            }
        }
        // Any other number must still be a finite double, as JSON readers take numbers
        // (one below the smallest reads as zero).
        const std::string number(start, at_);
        // The copy gives strtod the terminating null that the body view lacks. Overflow shows as
        // infinity, so 1e400 is refused while 1e308 passes.
        if (std::isinf(std::strtod(number.c_str(), nullptr))) fail("a number in the inputs is beyond the range of a double");
    }

    // Needs four bytes left, then takes exactly four digits in either case: 20AC and 20ac both
    // give 0x20AC. Surrogates are returned as they are, for the caller to pair or refuse.
    unsigned hex4() {
        if (end_ - at_ < 4) fail("malformed \\u escape in the inputs");
        unsigned code = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = *at_++;
            code <<= 4;
            if (h >= '0' && h <= '9') code |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f') code |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') code |= static_cast<unsigned>(h - 'A' + 10);
            else fail("malformed \\u escape in the inputs");
        }
        return code;
    }

    // Bytes that stand for themselves inside a JSON text: all but quote, backslash and
    // control characters.
    static bool plain_byte(unsigned char c) {
        // A table worked out by the compiler, so the scanning loops make one lookup for each byte
        // instead of three comparisons. Non-ASCII bytes are plain, their validity having been
        // checked in read().
        static constexpr auto table = [] {
            std::array<bool, 256> plain{};
            for (int i = 0x20; i < 256; ++i) plain[static_cast<std::size_t>(i)] = i != '"' && i != '\\';
            return plain;
        }();
        return table[c];
    }

    // A text at the opening quote: left in the body when it has no escapes, else unescaped
    // into a text of its own.
    void read_text(input_value& value) {
        ++at_;
        const char* start = at_;
        const char* p = at_;
        while (p < end_ && plain_byte(static_cast<unsigned char>(*p))) ++p;
        // The closing quote was reached without an escape, so the view covers the bytes between
        // the quotes and at_ moves past the second one.
        if (p < end_ && *p == '"') {
            value.in_body = std::string_view(start, static_cast<std::size_t>(p - start));
            value.escaped = false;
            at_ = p + 1;
            return;
        }
        value.escaped = true;
        value.unescaped.assign(start, p);
        // The byte at p is not consumed: unescape_rest looks at it again to tell a backslash from
        // a control character or the end of the body.
        at_ = p;
        unescape_rest(value.unescaped);
    }

    // Alternates between a run of plain bytes and one special byte until the closing quote. Two
    // escapes in a row just give an empty run between them. A body that ends first is refused,
    // also directly after a backslash.
    void unescape_rest(std::string& out) {
        for (;;) {
            // Copy the run up to the next quote, escape or control character at once.
            const char* run = at_;
            const char* p = at_;
            while (p < end_ && plain_byte(static_cast<unsigned char>(*p))) ++p;
            out.append(run, p);
            at_ = p;
            if (at_ == end_) fail("unterminated text in the inputs");
            const char c = *at_++;
            if (c == '"') return;
            if (c != '\\') fail("control character in a text of the inputs");
            if (at_ == end_) fail("unterminated text in the inputs");
            switch (*at_++) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned code = hex4();
                    // UTF-8 has no form for a surrogate, and append_utf8 requires a scalar value,
                    // so the halves are joined here and a lone one is refused.
                    if (code >= 0xd800 && code < 0xdc00) {
                        if (!take("\\u")) fail("unpaired surrogate in the inputs");
                        const unsigned low = hex4();
                        if (low < 0xdc00 || low >= 0xe000) fail("unpaired surrogate in the inputs");
                        code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
                    } else if (code >= 0xdc00 && code < 0xe000) {
                        fail("unpaired surrogate in the inputs");
                    }
                    append_utf8(out, code);
                    break;
                }
                default: fail("unknown escape in a text of the inputs");
            }
        }
    }

    const char* at_;
    const char* end_;
};

// Already encoded values, separated by commas.
std::string comma_separated(std::initializer_list<std::string_view> encoded) {
    // Counts one comma for each piece, a byte more than needed, so that the text is allocated
    // once.
    std::size_t size = 0;
    for (const auto value : encoded) size += value.size() + 1;
    std::string text;
    text.reserve(size);
    for (const auto value : encoded) {
        // The comma depends on the text so far being non-empty, so the pieces must not be empty. A
        // JSON value never is: even an empty string is encoded as two quotes.
        if (!text.empty()) text += ',';
        text += value;
    }
    return text;
}

// Kept apart from the tail because encode_update_answer starts with this head but closes the array
// itself, as more members follow there.
constexpr std::string_view outputs_head = "{\"outputs\":[";
constexpr std::string_view outputs_tail = "]}";

// {"outputs":[...]} around already encoded values.
std::string outputs(std::initializer_list<std::string_view> encoded) {
    std::string body(outputs_head);
    body += comma_separated(encoded);
    body += outputs_tail;
    return body;
}

}  // namespace

namespace {

// Has to come before the values are indexed; the decoders rely on it for their bounds.
void require_arity(const std::vector<input_value>& values, std::size_t arity, const char* what) {
    if (values.size() != arity) {
        throw bad_request("expected " + std::to_string(arity) + " " + what + ", got " + std::to_string(values.size()));
    }
}

}  // namespace

// No extras are named, so the body may hold the inputs alone. Slot 0 is always filled when read()
// returns. The values may be views into `body`, which must therefore outlive them.
std::vector<input_value> reaction_inputs(std::string_view body, std::size_t arity) {
    std::vector<input_value> inputs = std::move(*inputs_reader(body).read()[0]);
    require_arity(inputs, arity, "inputs");
    return inputs;
}

// The vector is a temporary that lasts to the end of this expression, long enough because
// text_or_absent returns a copy.
std::optional<std::string> decode_gate_request(std::string_view body) {
    return text_or_absent(reaction_inputs(body, 1)[0], "the password");
}

std::int64_t decode_click_request(std::string_view body) {
    return click_count(reaction_inputs(body, 1)[0], "the click count");
}

// The caller's view may end before the request does, so the body is copied into a string that the
// upload contents can share.
update_request decode_update_request(std::string_view body) {
    return decode_update_call(std::make_shared<const std::string>(body)).request;
}

// members[1] and members[2] follow the order of the two names given here. `body` is passed on to
// each content, so a large upload without escapes is not copied.
update_call decode_update_call(std::shared_ptr<const std::string> body) {
    auto members = inputs_reader(*body).read({"tokens", "shown"});
    const std::vector<input_value>& in = *members[0];
    require_arity(in, 12, "inputs");
    update_call call;
    update_request& request = call.request;
    request.load_data = content_or_absent(in[0], body, "load-data");
    request.load_patterns = content_or_absent(in[1], body, "load-patterns");
    if (const auto& tokens = members[1]) {
        require_arity(*tokens, 2, "tokens");
        // Pairs each token with its field, data first, so that one loop applies the same checks to
        // both. A null token is passed over and leaves its field empty.
        std::optional<std::string>* named[] = {&request.load_data_token, &request.load_patterns_token};
        const bool sent[] = {request.load_data.has_value(), request.load_patterns.has_value()};
        for (std::size_t k = 0; k < 2; ++k) {
            *named[k] = text_or_absent((*tokens)[k], "an upload token");
            if (!*named[k]) continue;
            if ((*named[k])->size() > upload_token_max) throw bad_request("an upload token is too long");
            // An upload must have one source. This refuses a body in which the same upload is
            // given both ways, even if its content is an empty text.
            if (sent[k]) throw bad_request("an upload comes both as a content and as a token");
        }
    }
    // Either number may be null by itself, and leaving out the whole member has the same effect as
    // two nulls.
    if (const auto& shown = members[2]) {
        require_arity(*shown, 2, "shown sets");
        call.shown_charts = set_number((*shown)[0], "the chart set shown");
        call.shown_numbering = set_number((*shown)[1], "the numbering shown");
    }
    // The fields follow the page's order of inputs, not the grouping of their names: a click count
    // stands at 4 between the texts, and the last two are counts again.
    request.input1 = text_or_absent(in[2], "input1");
    request.input2 = text_or_absent(in[3], "input2");
    request.button_entire_sample = click_count(in[4], "button_entire_sample");
    request.input3 = text_or_absent(in[5], "input3");
    request.input4 = text_or_absent(in[6], "input4");
    request.input_t = text_or_absent(in[7], "input_t");
    request.input5 = text_or_absent(in[8], "input5");
    request.input6 = text_or_absent(in[9], "input6");
    request.calculate = click_count(in[10], "calculate");
    request.draw = click_count(in[11], "draw");
    return call;
}

// Starting from object() makes an empty style {} instead of null. The ordered type keeps the
// entries in the order in which `style` gives them.
ordered_json style_json(const display_style& style) {
    ordered_json out = ordered_json::object();
    for (const auto& [key, value] : style) out[key] = value;
    return out;
}

ordered_json content_json(const std::vector<content_node>& nodes) { return content_json(nodes, {}); }

// Plain ASCII is copied in runs and just the rest goes through the library, which saves building a
// JSON value for ordinary text. For a"b the three steps append a, then \" and then b. Existing
// content of `out` is kept.
void append_json_string(std::string& out, std::string_view text) {
    const auto plain = [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\';
    };
    out.push_back('"');
    const char* at = text.data();
    const char* const end = at + text.size();
    while (at != end) {
        const char* const run_end = std::find_if_not(at, end, plain);
        out.append(at, run_end);
        // The bytes up to the next plain one: whole UTF-8 sequences, escaped by the library.
        const char* const other_end = std::find_if(run_end, end, plain);
        // The two ends are equal when the text finishes with a plain run, and then there is
        // nothing to escape.
        if (other_end != run_end) {
            const std::string escaped = dump(ordered_json(std::string(run_end, other_end)));
            // dump returns the piece with its own quotes, which are cut off by starting at 1 and
            // taking two bytes less. The surrounding quotes are written once by this function.
            out.append(escaped, 1, escaped.size() - 2);
        }
        at = other_end;
    }
    out.push_back('"');
}

namespace {

// The size of append_content_json's text when nothing in it needs escaping.
std::size_t content_json_size(const std::vector<content_node>& nodes) {
    // Used to reserve memory, so a wrong size costs time and not correctness. The fixed parts of a
    // link with its comma take 39 bytes and those of an attribute 6, within the 64 and 8 allowed
    // here.
    std::size_t size = 2;
    for (const auto& node : nodes) {
        size += node.text.size() + 64;
        for (const auto& [name, value] : node.attributes) size += name.size() + value.size() + 8;
    }
    return size;
}

}  // namespace

// Writes the text straight into `out` without building a JSON tree first. It handles the kinds,
// the attribute left out and repeated names as content_json does, so a change to one belongs in
// the other.
void append_content_json(std::string& out, const std::vector<content_node>& nodes,
                         std::string_view left_out_attribute) {
    out.push_back('[');
    for (const auto& node : nodes) {
        // Compares addresses to recognise the first node, so the comma comes before each later
        // one.
        if (&node != &nodes.front()) out.push_back(',');
        switch (node.kind) {
            case content_node::node_kind::text:
                out += "{\"type\":\"text\",\"text\":";
                append_json_string(out, node.text);
                break;
            case content_node::node_kind::line_break:
                out += "{\"type\":\"br\"";
                // The object stays open here, as in the other cases; the brace after the switch
                // closes it.
                break;
            case content_node::node_kind::link: {
                out += "{\"type\":\"a\",\"attributes\":{";
                bool first = true;
                const auto& attributes = node.attributes;
                for (auto at = attributes.begin(); at != attributes.end(); ++at) {
                    const auto same_name = [&](const auto& other) { return other.first == at->first; };
                    // A repeated name keeps its first place and takes its last value.
                    if (at->first == left_out_attribute || std::any_of(attributes.begin(), at, same_name)) continue;
                    // Searching from the back finds the last value, and the search cannot fail
                    // because the entry at `at` matches itself. With href=a, class=b, href=c the
                    // result is {"href":"c","class":"b"}.
                    const auto last = std::find_if(attributes.rbegin(), attributes.rend(), same_name);
                    // A flag is needed instead of a comparison with begin(), since the first
                    // attribute may be the one left out.
                    if (!first) out.push_back(',');
                    first = false;
                    append_json_string(out, at->first);
                    out.push_back(':');
                    append_json_string(out, last->second);
                }
                out += "},\"text\":";
                append_json_string(out, node.text);
                break;
            }
        }
        out.push_back('}');
    }
    out.push_back(']');
}

ordered_json content_json(const std::vector<content_node>& nodes, std::string_view left_out_attribute) {
    ordered_json out = ordered_json::array();
    for (const auto& node : nodes) {
        ordered_json item;
        switch (node.kind) {
            case content_node::node_kind::text:
                item["type"] = "text";
                item["text"] = node.text;
                break;
            case content_node::node_kind::line_break:
                item["type"] = "br";
                break;
            case content_node::node_kind::link:
                item["type"] = "a";
                // Set before the loop so that a link without attributes, or with just the one left
                // out, still has an empty object.
                item["attributes"] = ordered_json::object();
                for (const auto& [name, value] : node.attributes) {
                    if (name != left_out_attribute) item["attributes"][name] = value;
                }
                item["text"] = node.text;
                break;
        }
        out.push_back(std::move(item));
    }
    return out;
}

namespace {

void append_json_strings(std::string& out, const std::vector<std::string>& texts) {
    out.push_back('[');
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out.push_back(',');
        append_json_string(out, texts[i]);
    }
    out.push_back(']');
}

}  // namespace

// Describes the charts without their numbers, which chart_values sends separately. The categories
// of the first card are written once at the top, and a card lists its own just where they differ.
// Without cards both lists are empty.
std::string charts_json(std::uint64_t id, const std::vector<chart_card>& cards) {
    // Lets `shared` refer to a real vector when there are no cards; front() on an empty vector
    // would be undefined.
    static const std::vector<std::string> none;
    const auto& shared = cards.empty() ? none : cards.front().categories;
    std::string out = "{\"id\":" + std::to_string(id) + ",\"categories\":";
    append_json_strings(out, shared);
    out += ",\"cards\":[";
    for (std::size_t c = 0; c < cards.size(); ++c) {
        const auto& card = cards[c];
        if (c) out.push_back(',');
        out += "{\"title\":";
        append_json_string(out, card.title);
        if (card.categories != shared) {
            out += ",\"categories\":";
            append_json_strings(out, card.categories);
        }
        out += ",\"names\":[";
        for (std::size_t t = 0; t < card.traces.size(); ++t) {
            if (t) out.push_back(',');
            append_json_string(out, card.traces[t].name);
        }
        out += "],\"colours\":[";
        // Neighbouring traces of one colour are written as a colour and a count: red, red, blue
        // becomes [["red",2],["blue",1]]. `run` starts at t + 1, so each pass covers at least one
        // trace and the loop ends.
        for (std::size_t t = 0; t < card.traces.size();) {
            std::size_t run = t + 1;
            while (run < card.traces.size() && card.traces[run].colour == card.traces[t].colour) ++run;
            if (t) out.push_back(',');
            out.push_back('[');
            append_json_string(out, card.traces[t].colour);
            out.push_back(',');
            out += std::to_string(run - t);
            out.push_back(']');
            t = run;
        }
        out += "]}";
    }
    out += "]}";
    return out;
}

// Lays the doubles end to end, card by card and trace by trace, in the order charts_json names
// them. There are no lengths or separators: a card with 2 traces over 3 categories takes 2 * 3 * 8
// = 48 bytes.
std::string chart_values(const std::vector<chart_card>& cards) {
    static_assert(std::endian::native == std::endian::little, "the page reads the values as little-endian");
    std::size_t count = 0;
    for (const auto& card : cards) {
        for (const auto& trace : card.traces) {
            // A trace of the wrong length would shift each trace after it for a reader that counts
            // by categories, so the whole set is refused before anything is written.
            if (trace.y.size() != card.categories.size()) {
                throw error("a chart trace has " + std::to_string(trace.y.size()) + " values for " +
                            std::to_string(card.categories.size()) + " indicators");
            }
            count += trace.y.size();
        }
    }
    std::string out(count * sizeof(double), '\0');
    char* at = out.data();
    for (const auto& card : cards) {
        for (const auto& trace : card.traces) {
            std::memcpy(at, trace.y.data(), trace.y.size() * sizeof(double));
            at += trace.y.size() * sizeof(double);
        }
    }
    return out;
}

std::uint64_t decode_chart_values_request(std::string_view body) {
    const auto number = set_number(reaction_inputs(body, 1)[0], "the chart set");
    if (!number) throw bad_request("the chart set must be a whole number");
    return *number;
}

// Starts the ids at a random place, so that an id remembered by a page from an earlier run is
// unlikely to match a new set.
std::uint64_t first_chart_set_id() {
    std::random_device random;
    const std::uint64_t bits = (std::uint64_t{random()} << 32) ^ random();
    // Leaves 52 bits. JavaScript holds whole numbers exactly up to 2^53, so the id survives being
    // read as a JSON number, with room for the ids counted up from it.
    return bits >> 12;
}

// Returns the id and text of `charts`, encoding them when they are not the set held. The lock is
// taken twice, with the encoding between, so that a long encoding does not hold up other callers.
chart_json_cache::encoded chart_json_cache::text(const std::shared_ptr<const std::vector<chart_card>>& charts) {
    std::uint64_t id = 0;
    {
        std::lock_guard guard(lock_);
        // Sets are compared by address, not by content; holding cards_ keeps that address from
        // being reused for another set. text_ is tested as well because a null `charts` would
        // equal the null cards_ of a cache not yet filled.
        if (text_ && cards_ == charts) return {id_, text_};
        // Taken under the lock, so calls that encode at the same time get different ids.
        id = next_id_++;
    }
    // Null charts are encoded as a set without cards, with empty values. If chart_values throws,
    // nothing has been stored yet and the cache keeps its former set; just the id is used up.
    auto text = std::make_shared<const std::string>(charts_json(id, charts ? *charts : std::vector<chart_card>{}));
    auto values = std::make_shared<const std::string>(charts ? chart_values(*charts) : std::string());
    std::lock_guard guard(lock_);
    // The fields are replaced together under one lock, so values() cannot pair an id with the
    // numbers of another set. When calls overlap, the last to arrive here stays.
    cards_ = charts;
    text_ = text;
    values_ = std::move(values);
    id_ = id;
    return {id, text};
}

// Just the latest set is held, so an older id gives null, as does a cache not yet filled. The
// shared pointer lets the caller go on using the bytes after the set is replaced.
std::shared_ptr<const std::string> chart_json_cache::values(std::uint64_t id) {
    std::lock_guard guard(lock_);
    return text_ && id == id_ ? values_ : nullptr;
}

// The page tells the outputs apart by position, so the order of the pieces is part of the format.
std::string encode_gate_answer(const gate_answer& answer) {
    return outputs({dump(style_json(answer.password_div)), dump(style_json(answer.load_data)),
                    dump(style_json(answer.load_patterns))});
}

std::string encode_toggle_answer(const toggle_answer& answer) {
    return outputs({dump(style_json(answer.wrapper_list)), dump(ordered_json(answer.label))});
}

// `middle` may be null, and then counts as nothing; joined() reserves exactly this many bytes.
std::size_t answer_body::size() const { return head.size() + (middle ? middle->size() : 0) + tail.size(); }

std::string answer_body::joined() const {
    std::string text;
    text.reserve(size());
    text += head;
    if (middle) text += *middle;
    text += tail;
    return text;
}

// Builds the answer in three pieces that form one JSON text when put end to end. The charts can be
// large, so `middle` shares the cache's text instead of copying it; head and tail are made for
// this answer.
answer_body encode_update_answer(const update_answer& answer, chart_json_cache& charts,
                                 std::optional<std::uint64_t> shown_charts,
                                 std::optional<std::uint64_t> shown_numbering) {
    // An absent text becomes null, while an empty one stays "", so the two can be told apart in
    // the answer.
    const auto field = [](const std::optional<std::string>& text) {
        return text ? dump(ordered_json(*text)) : std::string("null");
    };
    answer_body body;
    // The status holds the export link, whose target grows with the objects: it is written
    // once, straight into the answer.
    body.head = std::string(outputs_head) + comma_separated({
        dump(style_json(answer.union_div)),
        dump(style_json(answer.params_div)),
        dump(style_json(answer.input5_div)),
        dump(style_json(answer.input6_div)),
        dump(style_json(answer.calculate)),
        dump(style_json(answer.patternlist_button)),
        dump(style_json(answer.draw)),
        dump(style_json(answer.draw_save)),
        dump(style_json(answer.wrapper)),
    }) + ',';
    const std::string list = dump(ordered_json(answer.wrapper_list));
    // Reserves for the content, the list and the two commas around the list, so that the appends
    // below seldom need to move the text.
    body.head.reserve(body.head.size() + content_json_size(answer.wrapper_content) + list.size() + 2);
    // When the page already shows this numbering, the link's href is left out to keep the answer
    // small. An absent shown_numbering equals no number, so the href is then sent.
    append_content_json(body.head, answer.wrapper_content, shown_numbering == answer.numbering ? "href" : "");
    body.head += ',';
    body.head += list;
    body.head += ',';
    const auto cards = charts.text(answer.wrapper_charts);
    // If the page shows this very set, its id alone stands in place of the charts and `middle`
    // stays null. An absent shown_charts never matches, so the full text is sent.
    if (shown_charts == cards.id) {
        body.head += "{\"id\":" + std::to_string(cards.id) + '}';
    } else {
        body.middle = cards.text;
    }
    // Here an empty string means that there is no token and becomes null, unlike in `field`, where
    // the optional decides.
    const auto token = [](const std::string& text) { return text.empty() ? std::string("null") : dump(ordered_json(text)); };
    ordered_json ignored = ordered_json::array();
    // The inner braces make an object, not an array, because each element is a pair that starts
    // with a string.
    for (const auto& input : answer.ignored) ignored.push_back({{"field", input.field}, {"note", input.note}});
    // Begins with the comma after the charts, adds the last two outputs and closes the array,
    // which then holds 14 entries: nine styles, the content, the list, the charts and the two
    // inputs. The remaining members follow at the top level.
    body.tail = ',' + comma_separated({field(answer.input1), field(answer.input2)}) + "],\"tokens\":[" +
                comma_separated({token(answer.load_data_token), token(answer.load_patterns_token)}) +
                "],\"numbering\":" + std::to_string(answer.numbering) + ",\"quality\":" + field(answer.quality) +
                ",\"ignored\":" + dump(ignored) +
                ",\"charts_out_of_date\":" + (answer.charts_out_of_date ? "true" : "false") + '}';
    return body;
}

// Leaves from, to and steps as texts or nullopt; here just their number and kind are checked.
eps_sweep_request decode_sweep_request(std::string_view body) {
    const auto in = reaction_inputs(body, 3);
    return {text_or_absent(in[0], "from"), text_or_absent(in[1], "to"), text_or_absent(in[2], "steps")};
}

std::string encode_sweep_answer(const eps_sweep_answer& answer) {
    ordered_json points = ordered_json::array();
    for (const auto& point : answer.points) {
        points.push_back({{"eps", point.eps},
                          {"patterns", point.patterns},
                          {"alone", point.alone},
                          {"quality", point.quality},
                          {"patterns_of_two_or_more", point.patterns_of_two_or_more},
                          {"agreement", point.agreement ? ordered_json(*point.agreement) : ordered_json(nullptr)}});
    }
    ordered_json out;
    out["points"] = std::move(points);
    out["steps"] = answer.steps;
    out["stopped"] = answer.stopped;
    out["stopped_at"] = answer.stopped_at ? ordered_json(*answer.stopped_at) : ordered_json(nullptr);
    // `first` and `last` are positions in answer.points and must lie within it, since they are
    // used unchecked to look up the eps at both ends. With first 2 and last 4, "from" and "to" are
    // the eps of the third and fifth points.
    if (const auto& run = answer.suggestion) {
        out["suggestion"] = {{"first", run->first},
                             {"last", run->last},
                             {"from", answer.points[run->first].eps},
                             {"to", answer.points[run->last].eps},
                             {"patterns_of_two_or_more", run->patterns_of_two_or_more},
                             {"eps", run->eps}};
    } else {
        // Written out as null, so that the member is there whether or not a run was found.
        out["suggestion"] = nullptr;
    }
    return dump(out);
}

std::string encode_resend_answer() { return "{\"resend\":true}"; }

// The members keep the order in which they are assigned, as ordered_json stores them by insertion.
std::string encode_progress_answer(const progress_report& report) {
    ordered_json out;
    out["running"] = report.running;
    out["tries_done"] = report.tries_done;
    out["try_times"] = report.try_times;
    out["fraction"] = report.fraction;
    out["elapsed"] = report.elapsed;
    out["kind"] = report.kind;
    return dump(out);
}

std::string encode_stop_answer(bool stopped) { return stopped ? "{\"stopped\":true}" : "{\"stopped\":false}"; }

}  // namespace tunnel
