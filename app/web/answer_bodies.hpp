#pragma once
// The answer bodies of the reactions: {"outputs":[...]} out, and the members that follow
// the outputs. Requests are read in request_reader.hpp, chart cards encoded in
// chart_cards_json.hpp.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/web/chart_cards_json.hpp"
#include "app/web/gate.hpp"
#include "app/workspace/eps_sweep.hpp"
#include "app/workspace/page_content.hpp"
#include "app/workspace/progress.hpp"
#include "app/workspace/update.hpp"

namespace tunnel {

// Pieces of an answer.
nlohmann::ordered_json style_json(const display_style& style);
nlohmann::ordered_json content_json(const std::vector<content_node>& nodes);
// The same, leaving out one attribute of every link.
nlohmann::ordered_json content_json(const std::vector<content_node>& nodes, std::string_view left_out_attribute);
// What dump() of content_json(nodes, left_out_attribute) gives, written straight after `out`:
// the long runs of plain characters of a link target are copied as they stand.
void append_content_json(std::string& out, const std::vector<content_node>& nodes,
                         std::string_view left_out_attribute = {});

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
// "ignored":[{"field":element id,"note":text}, ...],"charts_out_of_date":bool,
// "notes":[text, ...] (the notes on the tables, left out when there are none),
// "clicks":[button_entire_sample, calculate, draw] (the counts the buttons last acted on,
// left out while all are 0),
// "history":{"lines":[...],"current":k,"undo":bool,"redo":bool,"one_object_patterns":N},
// "history_note":text}, the last two only while there is a history and a note.
answer_body encode_update_answer(const update_answer& answer, chart_json_cache& charts,
                                 std::optional<std::uint64_t> shown_charts = std::nullopt,
                                 std::optional<std::uint64_t> shown_numbering = std::nullopt);

// The sessions a page may bring in: {"current":text or null,"sessions":[{"id":N,"label":text},
// ...],"note":text or null}.
std::string encode_sessions_answer(const session_offers& offers);

// The answer to an update that named an upload the server does not hold: send it again.
std::string encode_resend_answer();

// The answer to a file sent on its own: {"token":"..."}, the name an update gives it by.
std::string encode_upload_answer(std::string_view token);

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
