#pragma once
// Undo, redo and the history of the division: the steps of the table in force, kept in the
// session store (when there is one) before an answer goes out, the moves among them, the
// gathering of one-object patterns, and the sessions a page may restore or show.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/workspace/operations.hpp"
#include "app/workspace/workspace_state.hpp"

namespace tunnel {

// What a page asks of the history besides the update's inputs.
struct history_action {
    enum class action_kind { none, undo, redo, jump, gather, show, restore };
    action_kind kind = action_kind::none;
    std::int64_t target = 0;  // the step of a jump, the session of a restore
};

// "undo", "redo", "gather", "show", "step N", "restore N"; nothing for another text.
std::optional<history_action> read_history_action(std::string_view text);

// What a page shows of the history: one line per step, the one in force, and whether
// there is a step to undo or redo; and the count of one-object patterns, which "Gather
// one-object patterns" merges.
struct history_view {
    std::vector<std::string> lines;
    std::size_t current = 0;
    bool can_undo = false;
    bool can_redo = false;
    std::size_t one_object_patterns = 0;
};
// None while no table is loaded.
std::optional<history_view> view_of_history(const Workspace& workspace);

// ---- before the update's steps -------------------------------------------------------------

// Brings back the division and selection of step `position` of the current history.
// Throws tunnel::error, changing nothing, when there is no such step or the store cannot
// note the move.
void go_to_step(Workspace& workspace, std::size_t position);
void undo_step(Workspace& workspace);
void redo_step(Workspace& workspace);

// Merges every pattern of exactly one object into one, as the union field would take
// their numbers typed as one group. Returns how many were gathered: none (and nothing
// changes) when fewer than two.
std::size_t gather_one_object_patterns(Workspace& workspace);

// Loads a session from the store: its table, its steps, the division and selection in
// force. Throws tunnel::error, changing nothing, when the session cannot be read.
void restore_session(Workspace& workspace, std::int64_t session);

// ---- around the update's steps --------------------------------------------------------------

// What an update may change, kept so that a step that cannot be written to the store
// changes nothing. The table is kept only when `with_table` (an update bringing another one).
struct workspace_values;
struct kept_values {
    kept_values();
    kept_values(kept_values&&) noexcept;
    ~kept_values();
    std::unique_ptr<workspace_values> values;
};
kept_values keep_values(const Workspace& workspace, bool with_table);
void put_back(Workspace& workspace, kept_values& kept);

// Whether the update changed the division or the selection in force since `kept`.
bool division_changed(const Workspace& workspace, const kept_values& kept);

// A new table is in force: its history begins with one step. `table_text` is the data
// file's text, kept in the store; none when the table is labels and numbers alone, which
// live in memory only. `packed_table`, when not empty, is pack_bytes(*table_text) worked
// out already.
void begin_history(Workspace& workspace, std::string_view file_name, std::optional<std::string_view> table_text,
                   std::string description, const std::optional<std::string>& quality,
                   std::string packed_table = {});
// A step after the one in force, dropping those that could have been redone.
void add_step(Workspace& workspace, std::string description, const std::optional<std::string>& quality);

// ---- the sessions a page may bring in ----------------------------------------------------------

struct session_offers {
    std::optional<std::string> current;  // "profiles.csv, 300 objects, 5 patterns" while a table is loaded
    std::vector<std::pair<std::int64_t, std::string>> sessions;  // id, "Restore session of ..."
    std::optional<std::string> note;  // a fault of the store, said once
};
// Takes only the offers' own lock, never the workspace lock: answered during a calculation.
session_offers offered_sessions(Workspace& workspace);
// Brings the offers up to date with the history (under the workspace lock); `note`, when
// not empty, is said to the next page that asks.
void refresh_offers(Workspace& workspace, const std::string& note = {});

// "→ 5 patterns" as a step's line ends.
std::string patterns_text(std::int64_t patterns);

}  // namespace tunnel
