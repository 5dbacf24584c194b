// The answer bodies of the reactions, as the page reads them: {"outputs":[...]} and the
// members that follow, the large parts written straight into the body.
#include "app/web/answer_bodies.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "app/web/json_text.hpp"

namespace tunnel {

namespace {

using ordered_json = nlohmann::ordered_json;

// Already encoded values, separated by commas.
std::string comma_separated(std::initializer_list<std::string_view> encoded) {
    std::size_t size = 0;
    // One comma is counted per value, one more than needed, so the text is built without growing.
    for (const auto value : encoded) size += value.size() + 1;
    std::string text;
    text.reserve(size);
    for (const auto value : encoded) {
        // The comma depends on text being non-empty, so the first value must not be an empty
        // string. Encoded JSON meets this, as even an empty text is two quotes.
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
    // The views point into strings the callers build in the call itself. Those live until the full
    // expression ends, which is long enough because the body copies them here.
    body += comma_separated(encoded);
    body += outputs_tail;
    return body;
}

// The size of append_content_json's text when nothing in it needs escaping.
std::size_t content_json_size(const std::vector<content_node>& nodes) {
    std::size_t size = 2;
    for (const auto& node : nodes) {
        // The 64 covers the fixed text of a node: a link needs 39 characters with its quotes,
        // braces and comma. An attribute needs 6 of its 8. Escapes can exceed the estimate, and
        // then the string just grows.
        size += node.text.size() + 64;
        for (const auto& [name, value] : node.attributes) size += name.size() + value.size() + 8;
    }
    return size;
}

// {"lines":[text, ...],"current":k,"undo":bool,"redo":bool,"one_object_patterns":N}.
ordered_json history_json(const history_view& history) {
    // A list of pairs that each begin with a string becomes a JSON object, and ordered_json keeps
    // the members in this order.
    return {{"lines", history.lines},
            {"current", history.current},
            {"undo", history.can_undo},
            {"redo", history.can_redo},
            {"one_object_patterns", history.one_object_patterns}};
}

}  // namespace

ordered_json style_json(const display_style& style) {
    // Starting from object() makes an empty style {} instead of null.
    ordered_json out = ordered_json::object();
    for (const auto& [key, value] : style) out[key] = value;
    return out;
}

ordered_json content_json(const std::vector<content_node>& nodes) { return content_json(nodes, {}); }

void append_content_json(std::string& out, const std::vector<content_node>& nodes,
                         std::string_view left_out_attribute) {
    // Writes the same structure as content_json below without building a JSON tree first. A change
    // to the members, their order or the handling of repeated names has to be made in both. The
    // text is added to what `out` already holds.
    out.push_back('[');
    for (const auto& node : nodes) {
        // The address tells the first node from the rest, which works because the loop runs over
        // references.
        if (&node != &nodes.front()) out.push_back(',');
        switch (node.kind) {
            case content_node::node_kind::text:
                out += "{\"type\":\"text\",\"text\":";
                append_json_string(out, node.text, json_chars::ascii);
                break;
            case content_node::node_kind::line_break:
                out += "{\"type\":\"br\"";
                break;
            case content_node::node_kind::link: {
                out += "{\"type\":\"a\",\"attributes\":{";
                // A flag is needed here, not the position, because the first attribute may be the
                // one left out and must not leave a comma behind.
                bool first = true;
                const auto& attributes = node.attributes;
                for (auto at = attributes.begin(); at != attributes.end(); ++at) {
                    const auto same_name = [&](const auto& other) { return other.first == at->first; };
                    // A repeated name keeps its first place and takes its last value.
                    if (at->first == left_out_attribute || std::any_of(attributes.begin(), at, same_name)) continue;
                    // The search from the back finds at least the attribute itself, so `last` can
                    // be read without a test. For href=a, class=b, href=c the result is
                    // {"href":"c","class":"b"}.
                    const auto last = std::find_if(attributes.rbegin(), attributes.rend(), same_name);
                    if (!first) out.push_back(',');
                    first = false;
                    append_json_string(out, at->first, json_chars::ascii);
                    out.push_back(':');
                    append_json_string(out, last->second, json_chars::ascii);
                }
                out += "},\"text\":";
                append_json_string(out, node.text, json_chars::ascii);
                break;
            }
        }
        // Closes the brace that each case opened, which is why a line break writes no brace of its
        // own.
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
                // Set before the loop so that a link whose attributes are all left out still has
                // "attributes":{}.
                item["attributes"] = ordered_json::object();
                for (const auto& [name, value] : node.attributes) {
                    // Assigning by name keeps a repeated attribute in its first place with its
                    // last value, as the direct writer does.
                    if (name != left_out_attribute) item["attributes"][name] = value;
                }
                item["text"] = node.text;
                break;
        }
        out.push_back(std::move(item));
    }
    return out;
}

std::string encode_gate_answer(const gate_answer& answer) {
    // The values carry no names in the array, so a reader can tell them apart by position alone.
    // Changing the order changes what the page receives.
    return outputs({json_dump(style_json(answer.password_div)), json_dump(style_json(answer.load_data)),
                    json_dump(style_json(answer.load_patterns))});
}

std::string encode_toggle_answer(const toggle_answer& answer) {
    return outputs({json_dump(style_json(answer.wrapper_list)), json_dump(ordered_json(answer.label))});
}

std::size_t answer_body::size() const { return head.size() + (middle ? middle->size() : 0) + tail.size(); }

std::string answer_body::joined() const {
    std::string text;
    // size() adds up the same three parts, so the text is reserved at its exact length.
    text.reserve(size());
    text += head;
    if (middle) text += *middle;
    text += tail;
    return text;
}

answer_body encode_update_answer(const update_answer& answer, chart_json_cache& charts,
                                 std::optional<std::uint64_t> shown_charts,
                                 std::optional<std::uint64_t> shown_numbering) {
    const auto field = [](const std::optional<std::string>& text) {
        return text ? json_dump(ordered_json(*text)) : std::string("null");
    };
    // The answer is one JSON object cut into three parts, and it parses only when they are joined
    // in order. The outputs array takes 14 values: nine styles, the content, the list, the charts
    // and two inputs. The head runs up to the charts, the middle holds the full chart text when it
    // is sent, and the tail closes the array and adds the named members.
    answer_body body;
    // The status holds the export link, whose target grows with the objects: it is written
    // once, straight into the answer.
    body.head = std::string(outputs_head) + comma_separated({
        json_dump(style_json(answer.union_div)),
        json_dump(style_json(answer.params_div)),
        json_dump(style_json(answer.input5_div)),
        json_dump(style_json(answer.input6_div)),
        json_dump(style_json(answer.calculate)),
        json_dump(style_json(answer.patternlist_button)),
        json_dump(style_json(answer.draw)),
        json_dump(style_json(answer.draw_save)),
        json_dump(style_json(answer.wrapper)),
    }) + ',';
    const std::string list = json_dump(ordered_json(answer.wrapper_list));
    // The extra 2 is for the commas around the list.
    body.head.reserve(body.head.size() + content_json_size(answer.wrapper_content) + list.size() + 2);
    // When the page already shows this numbering, the links go out without their href. An absent
    // shown_numbering equals no number, so the href is then sent.
    append_content_json(body.head, answer.wrapper_content, shown_numbering == answer.numbering ? "href" : "");
    body.head += ',';
    body.head += list;
    body.head += ',';
    const auto cards = charts.text(answer.wrapper_charts);
    // A page that already has these charts gets just their id, for example {"id":7}, and the
    // middle stays empty. An absent shown_charts does not match, so the full text is sent.
    if (shown_charts == cards.id) {
        body.head += "{\"id\":" + std::to_string(cards.id) + '}';
    } else {
        body.middle = cards.text;
    }
    const auto token = [](const std::string& text) {
        // An empty token is sent as null, not as an empty text.
        return text.empty() ? std::string("null") : json_dump(ordered_json(text));
    };
    // Starting from array() gives [] when no input was ignored.
    ordered_json ignored = ordered_json::array();
    for (const auto& input : answer.ignored) ignored.push_back({{"field", input.field}, {"note", input.note}});
    // The leading comma follows the charts value, whether that ended the head or filled the
    // middle. The "]" after the two inputs closes outputs, and outputs_tail is not used because
    // more members follow.
    body.tail = ',' + comma_separated({field(answer.input1), field(answer.input2)}) + "],\"tokens\":[" +
                comma_separated({token(answer.load_data_token), token(answer.load_patterns_token)}) +
                "],\"numbering\":" + std::to_string(answer.numbering) + ",\"quality\":" + field(answer.quality) +
                ",\"ignored\":" + json_dump(ignored) +
                ",\"charts_out_of_date\":" + (answer.charts_out_of_date ? "true" : "false");
    if (!answer.table_notes.empty()) body.tail += ",\"notes\":" + json_dump(ordered_json(answer.table_notes));
    // Counts that are all 0 tell a starting page nothing: left out.
    if (answer.clicks_entire_sample != 0 || answer.clicks_calculate != 0 || answer.clicks_draw != 0) {
        body.tail += ",\"clicks\":[" + std::to_string(answer.clicks_entire_sample) + ',' +
                     std::to_string(answer.clicks_calculate) + ',' + std::to_string(answer.clicks_draw) + ']';
    }
    // The history and its note only when there is one, as an answer before them had neither.
    if (answer.history) body.tail += ",\"history\":" + json_dump(history_json(*answer.history));
    if (answer.history_note) body.tail += ",\"history_note\":" + field(answer.history_note);
    // Closes the object that outputs_head opened, so a new member has to be added before this
    // line.
    body.tail += '}';
    return body;
}

std::string encode_sessions_answer(const session_offers& offers) {
    ordered_json sessions = ordered_json::array();
    for (const auto& [id, label] : offers.sessions) sessions.push_back({{"id", id}, {"label", label}});
    // current and note start as null and are filled in afterwards, so both members are present in
    // the same place even when there is nothing to tell.
    ordered_json answer = {{"current", nullptr}, {"sessions", std::move(sessions)}, {"note", nullptr}};
    if (offers.current) answer["current"] = *offers.current;
    if (offers.note) answer["note"] = *offers.note;
    return json_dump(answer);
}

std::string encode_sweep_answer(const eps_sweep_answer& answer) {
    ordered_json points = ordered_json::array();
    for (const auto& point : answer.points) {
        // agreement is null when a point has none. Both branches are made ordered_json because the
        // conditional needs one common type.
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
    // first and last are indexes into points, both belonging to the run, and are not checked here,
    // so they must lie inside it. With first 2 and last 4, "from" is the eps of the third point
    // and "to" that of the fifth.
    if (const auto& run = answer.suggestion) {
        out["suggestion"] = {{"first", run->first},
                             {"last", run->last},
                             {"from", answer.points[run->first].eps},
                             {"to", answer.points[run->last].eps},
                             {"patterns_of_two_or_more", run->patterns_of_two_or_more},
                             {"eps", run->eps}};
    } else {
        // Written as null so that the member is there without a suggestion too.
        out["suggestion"] = nullptr;
    }
    return json_dump(out);
}

std::string encode_resend_answer() { return "{\"resend\":true}"; }

std::string encode_upload_answer(std::string_view token) {
    ordered_json out;
    // The token goes through the JSON encoder, so quotes or backslashes in it cannot break the
    // text.
    out["token"] = token;
    return json_dump(out);
}

std::string encode_progress_answer(const progress_report& report) {
    ordered_json out;
    out["running"] = report.running;
    out["tries_done"] = report.tries_done;
    out["try_times"] = report.try_times;
    out["fraction"] = report.fraction;
    out["elapsed"] = report.elapsed;
    out["kind"] = report.kind;
    return json_dump(out);
}

std::string encode_stop_answer(bool stopped) { return stopped ? "{\"stopped\":true}" : "{\"stopped\":false}"; }

}  // namespace tunnel
