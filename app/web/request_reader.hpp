#pragma once
// The request bodies of the reactions: {"inputs":[...]} in. A request body that is not a
// well-formed reaction request (bad JSON, wrong number or wrong types of inputs) is refused
// with bad_request (update.hpp).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/workspace/eps_sweep.hpp"
#include "app/workspace/update.hpp"

namespace tunnel {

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
// {"inputs":[twelve values], "tokens":[data, patterns], "shown":[chart set, numbering],
// "names":[data, patterns], "again":[data, patterns], "history":[move]}.
// A token (a text, the inputs then holding null for that upload) names a content the server
// remembers; "shown" names the chart set and the export numbering the page shows, null for
// none. "names" gives the names of the uploaded files (texts of at most 1024 bytes, or null),
// "again" marks with 1 a content the page sends again because the server no longer held
// its token, and "history" a move in the history (update.hpp). Every member but the inputs
// may be left out.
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
// The chart archive: [click count], and "link":[] when the page asks for a link to the
// archive instead of the archive itself.
struct archive_request {
    std::int64_t count = 0;
    bool link = false;
};
archive_request decode_archive_request(std::string_view body);
// pattern_func: the twelve values in order (and tokens and shown sets, as decode_update_call).
update_request decode_update_request(std::string_view body);
// The set of cards whose values are asked for: [set number].
std::uint64_t decode_chart_values_request(std::string_view body);
// Explore eps: [from, to, steps], three texts.
eps_sweep_request decode_sweep_request(std::string_view body);

}  // namespace tunnel
