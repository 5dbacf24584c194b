#pragma once
// The wire format of the reactions: request bodies {"inputs":[...]} in, answer bodies
// {"outputs":[...]} out. The only place that knows how values look on the wire.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/web/gate.hpp"
#include "app/workspace/page_content.hpp"
#include "app/workspace/workspace.hpp"

namespace tunnel {

// A request body that is not a well-formed reaction request (bad JSON, wrong number or
// wrong types of inputs).
class bad_request : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One value of a request's inputs. Requests carry whole files as texts, so they are read
// by a reader made for this one shape, which copies a text's bytes in runs.
struct input_value {
    enum class value_kind { null, text, count, other };  // count: an integer from 0 to 2^63-1
    value_kind kind = value_kind::null;
    std::string text;
    std::int64_t count = 0;
};

// The inputs of a request body {"inputs":[...]}, checked to be exactly `arity` values.
std::vector<input_value> reaction_inputs(std::string_view body, std::size_t arity);

// check_password: [text or null].
std::optional<std::string> decode_gate_request(std::string_view body);
// show_list_func and func: [click count].
std::int64_t decode_click_request(std::string_view body);
// pattern_func: the twelve values in order.
update_request decode_update_request(std::string_view body);

// Pieces of an answer.
nlohmann::ordered_json style_json(const display_style& style);
nlohmann::ordered_json content_json(const std::vector<content_node>& nodes);
std::string charts_json(const std::vector<chart_card>& cards);

// A number for the first set of chart cards of this process: random, so that a page still
// showing a set of an earlier process does not take a new set for the one it shows.
// Below 2^52, so that the numbers stay exact in the page script.
std::uint64_t first_chart_set_id();

// The encoded chart cards of the last answer, {"id":<number of the set>,"cards":[...]}.
// Cards are shared unchanged between answers, so they are encoded once per set of cards,
// and each set encoded gets the next number: the page draws cards only for a number it
// does not show. Holding the cards keeps their address from being reused by another set
// while the text is kept.
class chart_json_cache {
public:
    explicit chart_json_cache(std::uint64_t first_id = first_chart_set_id()) : next_id_(first_id) {}

    std::shared_ptr<const std::string> text(const std::shared_ptr<const std::vector<chart_card>>& charts);

private:
    std::mutex lock_;
    std::uint64_t next_id_;
    std::shared_ptr<const std::vector<chart_card>> cards_;
    std::shared_ptr<const std::string> text_;
};

// An answer body in three pieces sent one after another. The middle one is shared, so a
// large text kept elsewhere (the chart cards) goes out without being copied.
struct answer_body {
    std::string head;
    std::shared_ptr<const std::string> middle;  // none: nothing between head and tail
    std::string tail;

    std::size_t size() const;
    std::string joined() const;  // the whole body as one text
};

std::string encode_gate_answer(const gate_answer& answer);
std::string encode_toggle_answer(const toggle_answer& answer);
// The chart cards, the twelfth output, are the middle piece.
answer_body encode_update_answer(const update_answer& answer, chart_json_cache& charts);

}  // namespace tunnel
