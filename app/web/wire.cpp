#include "app/web/wire.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <random>
#include <utility>

#include "app/web/utf8.hpp"
#include "app/workspace/table_files.hpp"

namespace tunnel {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Invalid UTF-8 never reaches an answer: it is replaced rather than failing the answer.
std::string dump(const ordered_json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<std::string> text_or_absent(input_value& value, const char* what) {
    if (value.kind == input_value::value_kind::null) return std::nullopt;
    if (value.kind != input_value::value_kind::text) throw bad_request(std::string(what) + " must be a text or null");
    return std::move(value.text);
}

std::int64_t click_count(const input_value& value, const char* what) {
    if (value.kind != input_value::value_kind::count) {
        throw bad_request(std::string(what) + " must be a whole number from 0");
    }
    return value.count;
}

// Reads {"inputs":[v, ...]} where every v is null, a text, a number, true or false.
class inputs_reader {
public:
    explicit inputs_reader(std::string_view body) : at_(body.data()), end_(body.data() + body.size()) {}

    std::vector<input_value> read() {
        // A JSON text is UTF-8. Outside texts any other byte is refused by the syntax, and
        // escapes always give valid UTF-8, so one pass over the whole body checks the texts.
        if (invalid_utf8_at(std::string_view(at_, static_cast<std::size_t>(end_ - at_))) != std::string_view::npos) {
            fail("the request body is not UTF-8");
        }
        expect('{');
        if (read_string() != "inputs") fail("the request body has no inputs array");
        expect(':');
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
        expect('}');
        skip_space();
        if (at_ != end_) fail("the request body goes on after its end");
        return values;
    }

private:
    [[noreturn]] static void fail(const std::string& what) { throw bad_request(what); }

    void skip_space() {
        while (at_ < end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
    }

    void expect(char c) {
        skip_space();
        if (at_ == end_ || *at_ != c) fail(std::string("the request body is not JSON of the form {\"inputs\":[...]}"));
        ++at_;
    }

    bool take(std::string_view word) {
        if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    input_value read_value() {
        skip_space();
        if (at_ == end_) fail("the request body ends inside its inputs");
        input_value value;
        const char c = *at_;
        if (c == '"') {
            value.kind = input_value::value_kind::text;
            value.text = read_string();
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

    void read_number(input_value& value) {
        const char* const start = at_;
        const bool negative = *at_ == '-';
        if (negative) ++at_;
        const char* digits = at_;
        while (at_ < end_ && *at_ >= '0' && *at_ <= '9') ++at_;
        const std::size_t count = static_cast<std::size_t>(at_ - digits);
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
        static constexpr auto table = [] {
            std::array<bool, 256> plain{};
            for (int i = 0x20; i < 256; ++i) plain[static_cast<std::size_t>(i)] = i != '"' && i != '\\';
            return plain;
        }();
        return table[c];
    }

    std::string read_string() {
        skip_space();
        if (at_ == end_ || *at_ != '"') fail("the request body is not JSON of the form {\"inputs\":[...]}");
        ++at_;
        std::string out;
        for (;;) {
            // Copy the run up to the next quote, escape or control character at once.
            const char* run = at_;
            const char* p = at_;
            while (p < end_ && plain_byte(static_cast<unsigned char>(*p))) ++p;
            out.append(run, p);
            at_ = p;
            if (at_ == end_) fail("unterminated text in the inputs");
            const char c = *at_++;
            if (c == '"') return out;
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

// Already encoded values, separated by commas.
std::string comma_separated(std::initializer_list<std::string_view> encoded) {
    std::size_t size = 0;
    for (const auto value : encoded) size += value.size() + 1;
    std::string text;
    text.reserve(size);
    for (const auto value : encoded) {
        if (!text.empty()) text += ',';
        text += value;
    }
    return text;
}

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

std::vector<input_value> reaction_inputs(std::string_view body, std::size_t arity) {
    std::vector<input_value> inputs = inputs_reader(body).read();
    if (inputs.size() != arity) {
        throw bad_request("expected " + std::to_string(arity) + " inputs, got " + std::to_string(inputs.size()));
    }
    return inputs;
}

std::optional<std::string> decode_gate_request(std::string_view body) {
    return text_or_absent(reaction_inputs(body, 1)[0], "the password");
}

std::int64_t decode_click_request(std::string_view body) {
    return click_count(reaction_inputs(body, 1)[0], "the click count");
}

update_request decode_update_request(std::string_view body) {
    auto in = reaction_inputs(body, 12);
    update_request request;
    request.load_data = text_or_absent(in[0], "load-data");
    request.load_patterns = text_or_absent(in[1], "load-patterns");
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
    return request;
}

ordered_json style_json(const display_style& style) {
    ordered_json out = ordered_json::object();
    for (const auto& [key, value] : style) out[key] = value;
    return out;
}

ordered_json content_json(const std::vector<content_node>& nodes) {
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
                item["attributes"] = ordered_json::object();
                for (const auto& [name, value] : node.attributes) item["attributes"][name] = value;
                item["text"] = node.text;
                break;
        }
        out.push_back(std::move(item));
    }
    return out;
}

std::string charts_json(const std::vector<chart_card>& cards) {
    ordered_json out = ordered_json::array();
    for (const auto& card : cards) {
        ordered_json traces = ordered_json::array();
        for (const auto& trace : card.traces) {
            ordered_json y = ordered_json::array();
            for (double value : trace.y) {
                if (std::isfinite(value)) y.push_back(value);
                else y.push_back(nullptr);  // no point, so no line through it
            }
            traces.push_back({{"name", trace.name}, {"colour", trace.colour}, {"y", std::move(y)}});
        }
        out.push_back({{"title", card.title}, {"categories", card.categories}, {"traces", std::move(traces)}});
    }
    return dump(out);
}

std::uint64_t first_chart_set_id() {
    std::random_device random;
    const std::uint64_t bits = (std::uint64_t{random()} << 32) ^ random();
    return bits >> 12;
}

std::shared_ptr<const std::string> chart_json_cache::text(
    const std::shared_ptr<const std::vector<chart_card>>& charts) {
    std::uint64_t id = 0;
    {
        std::lock_guard guard(lock_);
        if (text_ && cards_ == charts) return text_;
        id = next_id_++;
    }
    std::string set = "{\"id\":" + std::to_string(id) + ",\"cards\":";
    set += charts ? charts_json(*charts) : "[]";
    set += '}';
    auto encoded = std::make_shared<const std::string>(std::move(set));
    std::lock_guard guard(lock_);
    cards_ = charts;
    text_ = encoded;
    return encoded;
}

std::string encode_gate_answer(const gate_answer& answer) {
    return outputs({dump(style_json(answer.password_div)), dump(style_json(answer.load_data)),
                    dump(style_json(answer.load_patterns))});
}

std::string encode_toggle_answer(const toggle_answer& answer) {
    return outputs({dump(style_json(answer.wrapper_list)), dump(ordered_json(answer.label))});
}

std::size_t answer_body::size() const { return head.size() + (middle ? middle->size() : 0) + tail.size(); }

std::string answer_body::joined() const {
    std::string text;
    text.reserve(size());
    text += head;
    if (middle) text += *middle;
    text += tail;
    return text;
}

answer_body encode_update_answer(const update_answer& answer, chart_json_cache& charts) {
    const auto field = [](const std::optional<std::string>& text) {
        return text ? dump(ordered_json(*text)) : std::string("null");
    };
    answer_body body;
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
        dump(content_json(answer.wrapper_content)),
        dump(ordered_json(answer.wrapper_list)),
    }) + ',';
    body.middle = charts.text(answer.wrapper_charts);
    body.tail = ',' + comma_separated({field(answer.input1), field(answer.input2)}) + std::string(outputs_tail);
    return body;
}

}  // namespace tunnel
