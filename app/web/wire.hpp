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
#include "app/workspace/eps_sweep.hpp"
#include "app/workspace/page_content.hpp"
#include "app/workspace/progress.hpp"
#include "app/workspace/update.hpp"

namespace tunnel {

// A request body that is not a well-formed reaction request (bad JSON, wrong number or
// wrong types of inputs) is refused with bad_request (workspace.hpp).

// One value of a request's inputs. Requests carry whole files as texts, so they are read
// by a reader made for this one shape, which leaves a text without escapes where it stands
// in the body and copies only those with escapes.
struct input_value {
    enum class value_kind { null, text, count, other };  // count: an integer from 0 to 2^63-1
    value_kind kind = value_kind::null;
    std::string unescaped;      // a text with escapes, read into a text of its own
    std::string_view in_body;   // a text without escapes, where it stands in the body
    bool escaped = false;
    std::int64_t count = 0;

    std::string_view text() const { return escaped ? std::string_view(unescaped) : in_body; }
};

// The inputs of a request body {"inputs":[...]}, checked to be exactly `arity` values.
std::vector<input_value> reaction_inputs(std::string_view body, std::size_t arity);

// An update request with what the page tells besides its inputs:
// {"inputs":[twelve values], "tokens":[data, patterns], "shown":[chart set, numbering]}.
// A token (a text, the inputs then holding null for that upload) names a content the server
// remembers; "shown" names the chart set and the export numbering the page shows, null for
// none. Both members may be left out.
struct update_call {
    update_request request;
    std::optional<std::uint64_t> shown_charts;
    std::optional<std::uint64_t> shown_numbering;
};
// The upload contents stay views into `body`, which they keep alive.
update_call decode_update_call(std::shared_ptr<const std::string> body);

// check_password: [text or null].
std::optional<std::string> decode_gate_request(std::string_view body);
// show_list_func and func: [click count].
std::int64_t decode_click_request(std::string_view body);
// pattern_func: the twelve values in order (and tokens and shown sets, as decode_update_call).
update_request decode_update_request(std::string_view body);

// Pieces of an answer.
nlohmann::ordered_json style_json(const display_style& style);
nlohmann::ordered_json content_json(const std::vector<content_node>& nodes);
// The same, leaving out one attribute of every link.
nlohmann::ordered_json content_json(const std::vector<content_node>& nodes, std::string_view left_out_attribute);
// What dump() of content_json(nodes, left_out_attribute) gives, written straight after `out`:
// the long runs of plain characters of a link target are copied as they stand.
void append_content_json(std::string& out, const std::vector<content_node>& nodes,
                         std::string_view left_out_attribute = {});
// `text` as a JSON string, escaped as dump() escapes it.
void append_json_string(std::string& out, std::string_view text);
// The set of cards `id` without their values: {"id", "categories", "cards"}, the indicator
// names once for the whole set and each card as {"title","names","colours"}, the colours as
// runs [colour, count] over the traces in order; a card whose indicators differ from the
// set's carries its own "categories".
std::string charts_json(std::uint64_t id, const std::vector<chart_card>& cards);
// Every value of every trace, card after card and trace after trace, as little-endian
// 64-bit floats (NaN where a trace has no value): the page reads them without parsing.
std::string chart_values(const std::vector<chart_card>& cards);
// The set of cards whose values are asked for: [set number].
std::uint64_t decode_chart_values_request(std::string_view body);

// A number for the first set of chart cards of this process: random, so that a page still
// showing a set of an earlier process does not take a new set for the one it shows.
// Below 2^52, so that the numbers stay exact in the page script.
std::uint64_t first_chart_set_id();

// The encoded chart cards of the last answer (charts_json: {"id":<number of the set>, ...}).
// Cards are shared unchanged between answers, so they are encoded once per set of cards,
// and each set encoded gets the next number: the page draws cards only for a number it
// does not show. Holding the cards keeps their address from being reused by another set
// while the text is kept.
class chart_json_cache {
public:
    explicit chart_json_cache(std::uint64_t first_id = first_chart_set_id()) : next_id_(first_id) {}

    struct encoded {
        std::uint64_t id = 0;
        std::shared_ptr<const std::string> text;
    };
    encoded text(const std::shared_ptr<const std::vector<chart_card>>& charts);
    // The values of the set numbered `id` (chart_values), while it is the set kept; none
    // for another set.
    std::shared_ptr<const std::string> values(std::uint64_t id);

private:
    std::mutex lock_;
    std::uint64_t next_id_;
    std::shared_ptr<const std::vector<chart_card>> cards_;
    std::shared_ptr<const std::string> text_;
    std::shared_ptr<const std::string> values_;
    std::uint64_t id_ = 0;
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
// The chart cards, the twelfth output, are the middle piece. What the page shows already
// is left out: the cards of the set it shows ({"id":N} alone) and the address of the
// export link of the numbering it shows. After the outputs come the upload tokens, the
// numbering, the quality line and the field texts left unused: {"outputs":[...],
// "tokens":[data, patterns],"numbering":N,"quality":text or null,
// "ignored":[{"field":element id,"note":text}, ...]}.
answer_body encode_update_answer(const update_answer& answer, chart_json_cache& charts,
                                 std::optional<std::uint64_t> shown_charts = std::nullopt,
                                 std::optional<std::uint64_t> shown_numbering = std::nullopt);

// The answer to an update that named an upload the server does not hold: send it again.
std::string encode_resend_answer();

// Explore eps: [from, to, steps], three texts.
eps_sweep_request decode_sweep_request(std::string_view body);
// {"points":[{"eps":x,"patterns":N,"alone":N,"quality":x,"patterns_of_two_or_more":N,
//   "agreement":x or null}, ...],"steps":N,"stopped":bool,"stopped_at":eps or null,
//  "suggestion":{"first":step,"last":step,"from":eps,"to":eps,"patterns_of_two_or_more":N,
//   "eps":x} or null}
std::string encode_sweep_answer(const eps_sweep_answer& answer);

// {"running":bool,"tries_done":N,"try_times":N,"fraction":x,"elapsed":seconds}
std::string encode_progress_answer(const progress_report& report);
// {"stopped":bool}: whether a calculation was running to be stopped.
std::string encode_stop_answer(bool stopped);

}  // namespace tunnel
