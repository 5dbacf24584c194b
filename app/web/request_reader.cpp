// The request bodies of the reactions: a reader made for the one shape {"inputs":[...]},
// which leaves the texts that carry whole files where they stand in the body, and the
// decoders of each reaction's inputs on top of it. Everything it refuses is a bad_request.
#include "app/web/request_reader.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "app/web/utf8.hpp"
#include "app/workspace/table_files.hpp"

namespace tunnel {

namespace {

// Null and a text are told apart in the result: null gives nullopt, while an empty text gives an
// empty string. The text is copied, so the result may outlive both the value and the body.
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
    // A text with escapes stands nowhere in the body in its decoded form, so its unescaped copy is
    // handed over instead of a view.
    if (value.escaped) return upload_content(value.unescaped);
    // `value` must have been read from this same `body`: the view points into that string's bytes,
    // and the shared pointer is what holds them.
    return upload_content(body, value.in_body);
}

// The cast cannot change the number, since a count lies between 0 and 2^63-1. Inputs such as -1,
// 1.5 or 9223372036854775808 arrive as `other` and are refused here.
std::optional<std::uint64_t> set_number(const input_value& value, const char* what) {
    if (value.kind == input_value::value_kind::null) return std::nullopt;
    if (value.kind != input_value::value_kind::count) throw bad_request(std::string(what) + " must be a whole number or null");
    return static_cast<std::uint64_t>(value.count);
}

// Counted in bytes of the decoded text. The history move is held to the same limit.
constexpr std::size_t upload_token_max = 64;
// A file's name, as the history and the sessions name a step and a table.
constexpr std::size_t file_name_max = 1024;

// Null is refused here, unlike in set_number. So is 1e3, because read_number gives the kind count
// to plain digits alone.
std::int64_t click_count(const input_value& value, const char* what) {
    if (value.kind != input_value::value_kind::count) {
        throw bad_request(std::string(what) + " must be a whole number from 0");
    }
    return value.count;
}

// Reads {"inputs":[v, ...]} where every v is null, a text, a number, true or false.
class inputs_reader {
public:
    // The reader holds bare pointers into the body, so the body must outlive the reader and each
    // value whose text was left in place. One reader serves one read(), which moves at_ forward
    // and never back.
    explicit inputs_reader(std::string_view body) : at_(body.data()), end_(body.data() + body.size()) {}

    // {"inputs":[...]} followed by the members named in `extras`, each at most once, in
    // any order; each is an array of values like the inputs.
    std::vector<std::optional<std::vector<input_value>>> read(std::initializer_list<std::string_view> extras = {}) {
        // Slot 0 is for the inputs and slot 1 + k for extras[k]. A slot stays nullopt when the
        // body lacks that member, which differs from a member that is there with an empty array.
        std::vector<std::optional<std::vector<input_value>>> members(1 + extras.size());
        // A JSON text is UTF-8. Outside texts any other byte is refused by the syntax, and
        // escapes always give valid UTF-8, so one pass over the whole body checks the texts.
        if (invalid_utf8_at(std::string_view(at_, static_cast<std::size_t>(end_ - at_))) != std::string_view::npos) {
            fail("the request body is not UTF-8");
        }
        expect('{');
        if (read_key() != "inputs") fail("the request body has no inputs array");
        expect(':');
        members[0] = read_array();
        // A comma commits the loop to another member: in {"inputs":[1],} read_key meets the brace
        // instead of a quote and refuses the body.
        for (skip_space(); at_ < end_ && *at_ == ','; skip_space()) {
            ++at_;
            const std::string key = read_key();
            // The position in `extras` gives the slot: with {"tokens", "shown", "names"}, the key
            // "names" is found at offset 2 and its array goes to members[3].
            const auto found = std::find(extras.begin(), extras.end(), key);
            if (found == extras.end()) fail("the request body has a member it may not have");
            auto& member = members[1 + static_cast<std::size_t>(found - extras.begin())];
            if (member) fail("the request body names a member twice");
            expect(':');
            member = read_array();
        }
        expect('}');
        skip_space();
        if (at_ != end_) fail("the request body goes on after its end");
        return members;
    }

private:
    // Returns a copy because an unescaped key lives inside the local `key`, which ends with this
    // call.
    std::string read_key() {
        skip_space();
        if (at_ == end_ || *at_ != '"') fail("the request body is not JSON of the form {\"inputs\":[...]}");
        input_value key;
        read_text(key);
        return std::string(key.text());
    }

    // Values are single, as read_value accepts no nested array or object. After a comma the loop
    // demands another value, so [1,] is refused, while [] gives an empty vector for the arity
    // check to judge.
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

    // Callers go on as if their check held, for instance reading *at_ right after a test for the
    // end, so this must throw and never return.
    [[noreturn]] static void fail(const std::string& what) { throw bad_request(what); }

    void skip_space() {
        while (at_ < end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
    }

    void expect(char c) {
        skip_space();
        if (at_ == end_ || *at_ != c) fail(std::string("the request body is not JSON of the form {\"inputs\":[...]}"));
        ++at_;
    }

    // Moves at_ only on a full match, so alternatives can be tried in turn. It skips no space,
    // which matters between the halves of a surrogate pair. What follows the word is left to the
    // caller: in [nullx] the x is refused by the array's expect(']').
    bool take(std::string_view word) {
        if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    // The first byte decides the kind. For true and false just the kind `other` is kept, which the
    // helpers above refuse for the fields they fill.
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

    // Walks the JSON number grammar by hand: optional minus, integer digits, then an optional
    // fraction and exponent, each needing at least one digit. `digits` and `count` go on marking
    // the integer part after at_ has moved past it.
    void read_number(input_value& value) {
        const char* const start = at_;
        const bool negative = *at_ == '-';
        if (negative) ++at_;
        const char* digits = at_;
        while (at_ < end_ && *at_ >= '0' && *at_ <= '9') ++at_;
        const std::size_t count = static_cast<std::size_t>(at_ - digits);
        // JSON allows no leading zeros: 0 passes with a count of 1, 007 is refused with a count of
        // 3, and a lone minus is refused with a count of 0.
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
        // The kind for whatever is not a plain non-negative integer that fits, including -0, 2.0
        // and 1e3, although their values are whole.
        value.kind = input_value::value_kind::other;
        if (whole && !negative) {
            std::uint64_t n = 0;
            bool fits = true;
            for (const char* d = digits; d < digits + count && fits; ++d) {
                const auto digit = static_cast<std::uint64_t>(*d - '0');
                // This is n * 10 + digit <= max rearranged so that the test itself cannot
                // overflow. With n = 922337203685477580, a last digit 7 gives the bound
                // 922337203685477580 and fits; a last digit 8 gives 922337203685477579 and does
                // not.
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
        // strtod needs a terminated string, which a slice of the body is not, hence the copy.
        // 1e400 becomes infinity and is refused.
        if (std::isinf(std::strtod(number.c_str(), nullptr))) fail("a number in the inputs is beyond the range of a double");
    }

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
        // Built at compile time. Bytes from 0x80 up count as plain, so multi-byte characters pass
        // in one run; read() has already checked that they are valid UTF-8.
        static constexpr auto table = [] {
            std::array<bool, 256> plain{};
            for (int i = 0x20; i < 256; ++i) plain[static_cast<std::size_t>(i)] = i != '"' && i != '\\';
            return plain;
        }();
        return table[c];
    }

    // The first byte from `p` on that does not stand for itself (or `end`). A text may be
    // a whole file, so the bulk is scanned 64 bytes at a time: with SSE2, part of every
    // x86-64 processor, at the speed of the memory; elsewhere by the table.
    const char* plain_run_end(const char* p) const {
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i control_max = _mm_set1_epi8(0x1F);
        // A byte below 0x20 is one that the unsigned minimum with 0x1F leaves unchanged.
        const auto special = [&](const char* at) {
            // The unaligned load is needed because a text can begin at any address.
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v));
        };
        // The four results are merged so that one test covers 64 bytes. On a hit the block is not
        // searched here: the 16-byte loop below goes over it again to find the exact place.
        while (end_ - p >= 64) {
            const __m128i any = _mm_or_si128(_mm_or_si128(special(p), special(p + 16)),
                                             _mm_or_si128(special(p + 32), special(p + 48)));
            if (_mm_movemask_epi8(any) != 0) break;
            p += 64;
        }
        while (end_ - p >= 16) {
            const int mask = _mm_movemask_epi8(special(p));
            // Bit i of the mask stands for byte i, so the lowest set bit is the first special
            // byte: a mask of 0b1000 gives p + 3. The count of trailing zeros is undefined for 0,
            // hence the test before it.
            if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
            p += 16;
        }
#endif
        while (p < end_ && plain_byte(static_cast<unsigned char>(*p))) ++p;
        // The result may be end_, so callers must compare before reading the byte there.
        return p;
    }

    // A text at the opening quote: left in the body when it has no escapes, else unescaped
    // into a text of its own.
    void read_text(input_value& value) {
        ++at_;
        const char* start = at_;
        const char* p = plain_run_end(at_);
        if (p < end_ && *p == '"') {
            value.in_body = std::string_view(start, static_cast<std::size_t>(p - start));
            value.escaped = false;
            at_ = p + 1;
            return;
        }
        // The scan stopped at a backslash, a control character or the end. The bytes before it are
        // kept, and unescape_rest starts at that byte and either decodes on or refuses it.
        value.escaped = true;
        value.unescaped.assign(start, p);
        at_ = p;
        unescape_rest(value.unescaped);
    }

    void unescape_rest(std::string& out) {
        for (;;) {
            // Copy the run up to the next quote, escape or control character at once.
            const char* run = at_;
            const char* p = plain_run_end(at_);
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

// The decoders index their values without further checks, so this must run before the first
// access.
void require_arity(const std::vector<input_value>& values, std::size_t arity, const char* what) {
    if (values.size() != arity) {
        throw bad_request("expected " + std::to_string(arity) + " " + what + ", got " + std::to_string(values.size()));
    }
}

}  // namespace

// With no extras given, a second member is refused. The dereference is valid because read() either
// fills slot 0 or throws. Texts without escapes are views, so `body` must outlive the result.
std::vector<input_value> reaction_inputs(std::string_view body, std::size_t arity) {
    std::vector<input_value> inputs = std::move(*inputs_reader(body).read()[0]);
    require_arity(inputs, arity, "inputs");
    return inputs;
}

std::optional<std::string> decode_gate_request(std::string_view body) {
    return text_or_absent(reaction_inputs(body, 1)[0], "the password");
}

std::int64_t decode_click_request(std::string_view body) {
    return click_count(reaction_inputs(body, 1)[0], "the click count");
}

// The link is asked for by the presence of its member: {"inputs":[3],"link":[]} gives a count of 3
// and link true.
archive_request decode_archive_request(std::string_view body) {
    auto members = inputs_reader(body).read({"link"});
    require_arity(*members[0], 1, "inputs");
    return {click_count((*members[0])[0], "the click count"), members[1].has_value()};
}

// The body is copied into a shared string because upload contents left in place need an owner that
// outlives this call.
update_request decode_update_request(std::string_view body) {
    return decode_update_call(std::make_shared<const std::string>(body)).request;
}

// The order of the names passed to read() fixes the indices members[1] to members[5] used below,
// so the two must change together.
update_call decode_update_call(std::shared_ptr<const std::string> body) {
    auto members = inputs_reader(*body).read({"tokens", "shown", "names", "again", "history"});
    const std::vector<input_value>& in = *members[0];
    require_arity(in, 12, "inputs");
    update_call call;
    update_request& request = call.request;
    request.load_data = content_or_absent(in[0], body, "load-data");
    request.load_patterns = content_or_absent(in[1], body, "load-patterns");
    if (const auto& tokens = members[1]) {
        require_arity(*tokens, 2, "tokens");
        // Slot 0 is the data and slot 1 the patterns, here and in `sent`, so a token is compared
        // with the content of its own upload.
        std::optional<std::string>* named[] = {&request.load_data_token, &request.load_patterns_token};
        const bool sent[] = {request.load_data.has_value(), request.load_patterns.has_value()};
        for (std::size_t k = 0; k < 2; ++k) {
            *named[k] = text_or_absent((*tokens)[k], "an upload token");
            if (!*named[k]) continue;
            if ((*named[k])->size() > upload_token_max) throw bad_request("an upload token is too long");
            // The choice is made for each upload by itself: the data may come as a content while
            // the patterns come as a token.
            if (sent[k]) throw bad_request("an upload comes both as a content and as a token");
        }
    }
    if (const auto& shown = members[2]) {
        require_arity(*shown, 2, "shown sets");
        call.shown_charts = set_number((*shown)[0], "the chart set shown");
        call.shown_numbering = set_number((*shown)[1], "the numbering shown");
    }
    if (const auto& names = members[3]) {
        require_arity(*names, 2, "file names");
        std::optional<std::string>* named[] = {&request.load_data_name, &request.load_patterns_name};
        for (std::size_t k = 0; k < 2; ++k) {
            *named[k] = text_or_absent((*names)[k], "a file name");
            if (*named[k] && (*named[k])->size() > file_name_max) throw bad_request("a file name is too long");
        }
    }
    // When the member is left out, both marks keep the defaults of update_request.
    if (const auto& again = members[4]) {
        require_arity(*again, 2, "marks of contents sent again");
        bool* marked[] = {&request.load_data_again, &request.load_patterns_again};
        for (std::size_t k = 0; k < 2; ++k) {
            const std::int64_t mark = click_count((*again)[k], "a mark of a content sent again");
            if (mark > 1) throw bad_request("a mark of a content sent again must be 0 or 1");
            *marked[k] = mark == 1;
        }
    }
    if (const auto& history = members[5]) {
        require_arity(*history, 1, "history moves");
        request.history = text_or_absent((*history)[0], "the history move");
        if (request.history && request.history->size() > upload_token_max) throw bad_request("the history move is too long");
    }
    // From here the position alone ties a value to its field. The counts at 4, 10 and 11 must be
    // numbers, while the texts between them may be null.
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

std::uint64_t decode_chart_values_request(std::string_view body) {
    // set_number lets null through as "none", which has no meaning when one set is asked for, so
    // it is refused separately.
    const auto number = set_number(reaction_inputs(body, 1)[0], "the chart set");
    if (!number) throw bad_request("the chart set must be a whole number");
    return *number;
}

// The three fields stay texts; whether they are usable numbers is not decided here.
eps_sweep_request decode_sweep_request(std::string_view body) {
    const auto in = reaction_inputs(body, 3);
    return {text_or_absent(in[0], "from"), text_or_absent(in[1], "to"), text_or_absent(in[2], "steps")};
}

}  // namespace tunnel
