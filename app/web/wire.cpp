#include "app/web/wire.hpp"

#include <cmath>
#include <initializer_list>
#include <limits>
#include <utility>

namespace tunnel {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Invalid UTF-8 never reaches an answer: it is replaced rather than failing the answer.
std::string dump(const ordered_json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<std::string> text_or_absent(const json& value, const char* what) {
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) throw bad_request(std::string(what) + " must be a text or null");
    return value.get<std::string>();
}

std::int64_t click_count(const json& value, const char* what) {
    if (value.is_number_unsigned()) {
        const auto count = value.get<std::uint64_t>();
        if (count <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(count);
        }
    }
    throw bad_request(std::string(what) + " must be a whole number from 0");
}

// {"outputs":[...]} around already encoded values.
std::string outputs(std::initializer_list<std::string_view> encoded) {
    std::size_t size = 16;
    for (const auto value : encoded) size += value.size() + 1;
    std::string body;
    body.reserve(size);
    body += "{\"outputs\":[";
    bool first = true;
    for (const auto value : encoded) {
        if (!first) body += ',';
        first = false;
        body += value;
    }
    body += "]}";
    return body;
}

}  // namespace

json reaction_inputs(std::string_view body, std::size_t arity) {
    json request = json::parse(body, nullptr, false);
    if (request.is_discarded()) throw bad_request("the request body is not JSON");
    if (!request.is_object() || !request.contains("inputs") || !request["inputs"].is_array()) {
        throw bad_request("the request body has no inputs array");
    }
    json inputs = std::move(request["inputs"]);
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
    const json in = reaction_inputs(body, 12);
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

std::shared_ptr<const std::string> chart_json_cache::text(
    const std::shared_ptr<const std::vector<chart_card>>& charts) {
    {
        std::lock_guard guard(lock_);
        if (text_ && cards_ == charts) return text_;
    }
    auto encoded = std::make_shared<const std::string>(charts ? charts_json(*charts) : "[]");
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

std::string encode_update_answer(const update_answer& answer, chart_json_cache& charts) {
    const auto field = [](const std::optional<std::string>& text) {
        return text ? dump(ordered_json(*text)) : std::string("null");
    };
    return outputs({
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
        *charts.text(answer.wrapper_charts),
        field(answer.input1),
        field(answer.input2),
    });
}

}  // namespace tunnel
