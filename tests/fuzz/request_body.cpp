// The request-body reader against nlohmann::json on the same bytes. The reader takes only
// the shape {"inputs":[v, ...]}: one object with the one member "inputs", an array of
// nulls, texts, numbers and true or false. Where nlohmann::json reads such a body, the
// reader must accept it with the same values (a whole number from 0 to 2^63-1 is a click
// count, any other number, true and false are `other`); every other body, whatever
// nlohmann::json makes of it, must be refused with bad_request.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/web/request_reader.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using json = nlohmann::json;
using kind = tunnel::input_value::value_kind;

bool scalar(const json& value) {
    return value.is_null() || value.is_string() || value.is_number() || value.is_boolean();
}

// nlohmann::json's reading of the body when it has the shape, or nothing.
std::optional<std::vector<json>> inputs_by_nlohmann(std::string_view body) {
    // JSON has no place for a zero byte (in a text it must be escaped), but nlohmann::json
    // takes one as the end of its input and reads no further.
    if (body.find('\0') != std::string_view::npos) return std::nullopt;
    int top_level_keys = 0;  // a repeated key leaves one member in the parsed object
    const json parsed = json::parse(
        body.begin(), body.end(),
        [&](int depth, json::parse_event_t event, json&) {
            if (depth == 1 && event == json::parse_event_t::key) ++top_level_keys;
            return true;
        },
        false);
    if (parsed.is_discarded() || !parsed.is_object() || top_level_keys != 1 || !parsed.contains("inputs")) {
        return std::nullopt;
    }
    const json& inputs = parsed["inputs"];
    if (!inputs.is_array()) return std::nullopt;
    for (const json& value : inputs) {
        if (!scalar(value)) return std::nullopt;
    }
    return inputs.get<std::vector<json>>();
}

bool same_value(const tunnel::input_value& read, const json& value) {
    if (value.is_null()) return read.kind == kind::null;
    if (value.is_string()) return read.kind == kind::text && read.text() == value.get_ref<const std::string&>();
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return read.kind == kind::count && read.count == value.get<std::int64_t>();
    }
    return read.kind == kind::other;  // true, false, negative, fractional and huge numbers
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = fuzz::text_of(data, size);
    const auto expected = inputs_by_nlohmann(body);

    if (!expected) {
        try {
            (void)tunnel::reaction_inputs(body, 0);
        } catch (const tunnel::bad_request& e) {
            if (!std::string_view(e.what()).starts_with("expected 0 inputs")) return 0;
        }
        fuzz::fail("the reader accepts a body that nlohmann::json does not read as {\"inputs\":[...]}");
    }

    std::vector<tunnel::input_value> read;
    try {
        read = tunnel::reaction_inputs(body, expected->size());
    } catch (const tunnel::bad_request& e) {
        fuzz::fail(std::string("the reader refuses a body that nlohmann::json reads as {\"inputs\":[...]}: ") +
                   e.what());
    }
    for (std::size_t i = 0; i < read.size(); ++i) {
        if (!same_value(read[i], (*expected)[i])) {
            fuzz::fail("input " + std::to_string(i) + " is read otherwise than nlohmann::json reads " +
                       (*expected)[i].dump(-1, ' ', false, json::error_handler_t::replace));
        }
    }

    // The one-input requests on top of it: the gate takes a text or null, the list toggle
    // and the chart archive a click count.
    if (expected->size() == 1) {
        const json& value = expected->front();
        try {
            const auto password = tunnel::decode_gate_request(body);
            fuzz::expect(value.is_null() ? !password : value.is_string() && password == value.get<std::string>(),
                         "the gate request reads its text or null");
        } catch (const tunnel::bad_request&) {
            fuzz::expect(!value.is_null() && !value.is_string(), "the gate request takes a text or null");
        }
        try {
            const std::int64_t count = tunnel::decode_click_request(body);
            fuzz::expect(read.front().kind == kind::count && count == read.front().count, "a click count reads as one");
        } catch (const tunnel::bad_request&) {
            fuzz::expect(read.front().kind != kind::count, "a click request takes a click count");
        }
    }
    return 0;
}
