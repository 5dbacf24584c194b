// Undo, redo and the history of the division, kept in the session store before an answer goes out.
#include "app/workspace/history.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>

#include "app/workspace/charts.hpp"
#include "app/workspace/pattern_range.hpp"
#include "app/workspace/session_store.hpp"
#include "app/workspace/table_files.hpp"
#include "mathmodel/error.hpp"

namespace tunnel {

namespace {

// A step is a packed numbering with its selection and quality line, and a move unpacks one step
// back into the workspace. The shared state is workspace.history: begin_history and add_step
// extend it after an update, go_to_step moves its position, and restore_session rebuilds it from
// the store. Where a store call is made to record a change, it comes before the change in memory,
// so a throw there leaves the history as it was. keep_values runs before an update, and put_back
// returns the workspace to that point if the step cannot be written. The offers have their own
// lock and change only when refresh_offers is called.
std::int64_t pattern_count(const std::vector<pattern_number>& num_patterns) {
    return static_cast<std::int64_t>(pattern_view_count(num_patterns, "the history"));
}

std::string counted(std::int64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Takes the workspace as it stands, so it must run after the update has set the division. The
// pattern count is worked out first because the line's ending needs it: "Union" with 5 patterns
// becomes "Union → 5 patterns". The numbering is packed here, while the selection stays as plain
// numbers until stored() packs it.
history_entry entry_now(const Workspace& workspace, std::string description,
                        const std::optional<std::string>& quality) {
    history_entry entry;
    entry.patterns = pattern_count(workspace.num_patterns);
    entry.description = std::move(description) + " " + patterns_text(entry.patterns);
    entry.numbering = pack_numbering(workspace.num_patterns);
    entry.selection = workspace.groups_calc;
    entry.quality = quality;
    entry.numbering_id = workspace.numbering;
    return entry;
}

// The values follow the order of stored_step's members. Only the selection still needs packing, as
// the entry already holds its numbering packed.
stored_step stored(const history_entry& entry) {
    return {entry.description, entry.patterns, entry.quality, pack_numbering(entry.selection), entry.numbering,
            entry.numbering_id};
}

// The division and selection of `entry` in force, with the quality line it had.
void bring_back(Workspace& workspace, const history_entry& entry, std::vector<pattern_number> num_patterns) {
    workspace.num_patterns = std::move(num_patterns);
    workspace.groups_calc = entry.selection;
    workspace.numbering = entry.numbering_id;
    // An id of 0 means the step has no name for its numbering, so a new one is made. This has to
    // come before the next line, which ties the quality line to the final id.
    if (workspace.numbering == 0) numbering_changed(workspace);
    workspace.quality.numbering = workspace.numbering;
    // Set even when the step has no quality line, so that its absence is brought back too, in
    // place of the line of the step being left.
    workspace.quality.known = true;
    workspace.quality.line = entry.quality;
}

// "16 Dec 14:32" in local time.
std::string when(std::int64_t seconds) {
    const std::time_t at = static_cast<std::time_t>(seconds);
    std::tm local{};
    // localtime_r fills the caller's own struct, where localtime would share one buffer between
    // threads.
    localtime_r(&at, &local);
    char text[32];
    std::strftime(text, sizeof text, "%b %H:%M", &local);
    // The day is written apart from strftime because %d would pad it: the fifth gives "5 Dec", not
    // "05 Dec".
    return std::to_string(local.tm_mday) + " " + text;
}

std::string work_text(std::string_view file_name, std::int64_t objects, std::int64_t patterns) {
    return std::string(file_name.empty() ? std::string_view("the table") : file_name) + ", " +
           counted(objects, "object", "objects") + ", " + counted(patterns, "pattern", "patterns");
}

}  // namespace

// The escaped bytes are the UTF-8 form of the arrow, which keeps the string independent of the
// source file's encoding.
std::string patterns_text(std::int64_t patterns) { return "\xE2\x86\x92 " + counted(patterns, "pattern", "patterns"); }

// Words must match exactly, and a number must fill the rest of the text. "step 3" gives a jump
// with target 3, while "step", "step 3x", "step -1" and a number too large for 64 bits all give
// nothing.
std::optional<history_action> read_history_action(std::string_view text) {
    using kind = history_action::action_kind;
    if (text == "undo") return history_action{kind::undo, 0};
    if (text == "redo") return history_action{kind::redo, 0};
    if (text == "gather") return history_action{kind::gather, 0};
    if (text == "show") return history_action{kind::show, 0};
    for (auto [prefix, action] : {std::pair{std::string_view("step "), kind::jump},
                                  std::pair{std::string_view("restore "), kind::restore}}) {
        if (!text.starts_with(prefix)) continue;
        const std::string_view number = text.substr(prefix.size());
        std::int64_t value = -1;
        const auto [end, failure] = std::from_chars(number.data(), number.data() + number.size(), value);
        // from_chars stops at the first character it cannot use and still reports success, so the
        // end pointer is compared as well to refuse trailing text.
        if (failure != std::errc() || end != number.data() + number.size() || value < 0) return std::nullopt;
        return history_action{action, value};
    }
    return std::nullopt;
}

std::optional<history_view> view_of_history(const Workspace& workspace) {
    const auto& history = workspace.history;
    if (history.entries.empty()) return std::nullopt;
    history_view view;
    for (const auto& entry : history.entries) view.lines.push_back(entry.description);
    view.current = history.position;
    view.can_undo = history.position > 0;
    // Written as position + 1 rather than size - 1, which keeps the unsigned arithmetic from
    // wrapping.
    view.can_redo = history.position + 1 < history.entries.size();
    // The count stays 0 in another style, matching gather_one_object_patterns, which refuses to
    // run there.
    if (workspace.clustering_style == shown_style()) {
        std::vector<std::int64_t> members(pattern_view_count(workspace.num_patterns, "the history"), 0);
        for (pattern_number n : workspace.num_patterns) {
            // A negative number belongs to no pattern, and cast to size_t it would index far
            // outside the vector. Numbers 0, 0, 1, 2, -1 give members 2, 1, 1, so two patterns
            // have one object.
            if (n >= 0) ++members[static_cast<std::size_t>(n)];
        }
        view.one_object_patterns = static_cast<std::size_t>(std::count(members.begin(), members.end(), 1));
    }
    return view;
}

// ---- moves -----------------------------------------------------------------------------------

void go_to_step(Workspace& workspace, std::size_t position) {
    auto& history = workspace.history;
    if (position >= history.entries.size()) {
        throw error("there is no step " + std::to_string(position + 1) + " in the history of this table");
    }
    const history_entry& entry = history.entries[position];
    // Unpacked before anything is changed, since this may throw. The store's position follows,
    // then the one in memory, and the workspace last.
    auto numbers = unpack_numbering(entry.numbering, workspace.index.size());
    if (history.session != 0) history.store->set_position(history.session, position);
    history.position = position;
    bring_back(workspace, entry, std::move(numbers));
}

void undo_step(Workspace& workspace) {
    // The position is unsigned, so without this check 0 - 1 would wrap to a huge step number and
    // give a misleading message.
    if (workspace.history.position == 0) throw error("there is no step to undo");
    go_to_step(workspace, workspace.history.position - 1);
}

void redo_step(Workspace& workspace) {
    if (workspace.history.position + 1 >= workspace.history.entries.size()) throw error("there is no step to redo");
    go_to_step(workspace, workspace.history.position + 1);
}

// Works by writing the union field's text and handing it to apply_union. With members 1, 4, 1, 1
// the text is "0 2 3" and the result is 3.
std::size_t gather_one_object_patterns(Workspace& workspace) {
    if (workspace.clustering_style != shown_style()) throw error("one-object patterns are gathered only while values are loaded");
    std::vector<std::int64_t> members(pattern_view_count(workspace.num_patterns, "gathering"), 0);
    for (pattern_number n : workspace.num_patterns) {
        if (n >= 0) ++members[static_cast<std::size_t>(n)];
    }
    std::string text;
    std::size_t gathered = 0;
    for (std::size_t number = 0; number < members.size(); ++number) {
        if (members[number] != 1) continue;
        if (gathered++ > 0) text += ' ';
        text += std::to_string(number);
    }
    // A single one-object pattern has nothing to merge with, so the workspace is left alone.
    if (gathered < 2) return 0;
    if (!apply_union(workspace, text)) throw error("the one-object patterns could not be gathered");
    return gathered;
}

// Reads and checks everything into locals first: the table, its object count and each step's
// numbers. The workspace is touched only from load_data on, so a damaged session is refused while
// the current table is still whole.
void restore_session(Workspace& workspace, std::int64_t session) {
    auto& history = workspace.history;
    if (!history.store) throw error("no sessions are kept: the server runs with STATE_DIR=off");
    stored_session found = history.store->load(session);
    const std::string where = "session " + std::to_string(session) + " in " + history.store->file() + ": ";
    data_file file = read_data_file(found.table);
    // The numberings below are unpacked for this many objects, so a table of another size could
    // not be matched to them.
    if (static_cast<std::int64_t>(file.index.size()) != found.summary.objects) {
        throw error(where + "its table holds " + std::to_string(file.index.size()) + " objects, not " +
                    std::to_string(found.summary.objects));
    }
    std::vector<history_entry> entries;
    std::vector<pattern_number> in_force;
    for (std::size_t k = 0; k < found.steps.size(); ++k) {
        stored_step& step = found.steps[k];
        history_entry entry;
        // Caught and thrown again to add the session and the step, counted from 1 as in
        // go_to_step's message.
        try {
            auto numbers = unpack_numbering(step.numbering, file.index.size());
            require_viewable_numbers(numbers, "the kept numbering");
            entry.selection = unpack_numbers(step.selection);
            for (pattern_number n : entry.selection) {
                if (n < 0) throw error("a kept selection names a negative pattern");
            }
            // The step in force keeps its unpacked numbers for bring_back, which saves unpacking
            // it a second time. The other steps stay packed.
            if (k == found.position) in_force = std::move(numbers);
        } catch (const error& e) {
            throw error(where + "step " + std::to_string(k + 1) + ": " + e.what());
        }
        entry.description = std::move(step.description);
        entry.numbering = std::move(step.numbering);
        entry.patterns = step.patterns;
        entry.quality = std::move(step.quality);
        entry.numbering_id = step.numbering_id;
        entries.push_back(std::move(entry));
    }
    // The file is moved away here, so its index must not be read after this line.
    load_data(workspace, std::move(file));
    // The remembered uploads and their tokens belong to what was loaded before the restore, so
    // they are dropped.
    workspace.load_data_prev.reset();
    workspace.load_data_token.clear();
    workspace.load_patterns_prev.reset();
    workspace.load_patterns_token.clear();
    // A step kept without a name for its numbering that a page can hold (as the names
    // numbering_changed gives: 52 bits) gets one of its own.
    for (auto& entry : entries) {
        // Kept only when it is nonzero and below 2^52: 4503599627370495 stays, 4503599627370496 is
        // replaced.
        if (entry.numbering_id != 0 && entry.numbering_id >> 52 == 0) continue;
        // Called once per entry so that each gets a name of its own. It overwrites
        // workspace.numbering, which bring_back sets again at the end.
        numbering_changed(workspace);
        entry.numbering_id = workspace.numbering;
    }
    history.entries = std::move(entries);
    history.position = found.position;
    history.session = session;
    history.file_name = found.summary.file_name;
    bring_back(workspace, history.entries[history.position], std::move(in_force));
}

// ---- around the update's steps --------------------------------------------------------------

struct workspace_values {
    std::vector<pattern_number> num_patterns;
    std::vector<pattern_number> groups_calc;
    double eps = 0, h = 0;
    std::int64_t try_times = 0;
    std::string value_type, tube_type;
    // A shared pointer to constant charts, so keeping them copies no chart.
    std::shared_ptr<const chart_set> charts;
    std::uint64_t charts_numbering = 0;
    std::optional<upload_content> load_data_prev, load_patterns_prev;
    std::string load_data_token, load_patterns_token;
    std::uint64_t numbering = 0;
    display_style clustering_style;
    std::int64_t prev_button_entire_sample = 0, prev_calculate = 0, prev_draw = 0;
    decltype(Workspace::quality) quality;
    // Tells put_back whether the three members below were filled. When false they are empty, and
    // moving them back would wipe the table in force.
    bool with_table = false;
    matrix data;
    label_list index;
    std::vector<std::string> indicators;
};

// Defined here and not in the header because the unique_ptr needs the complete workspace_values to
// destroy it.
kept_values::kept_values() = default;
kept_values::kept_values(kept_values&&) noexcept = default;
kept_values::~kept_values() = default;

// Copies rather than moves, as the update goes on working with the workspace. A new member that an
// update may change has to be added to the struct, here and in put_back, or a failed update would
// leave it altered.
kept_values keep_values(const Workspace& w, bool with_table) {
    kept_values kept;
    kept.values = std::make_unique<workspace_values>();
    auto& v = *kept.values;
    v.num_patterns = w.num_patterns;
    v.groups_calc = w.groups_calc;
    v.eps = w.eps;
    v.h = w.h;
    v.try_times = w.try_times;
    v.value_type = w.type_of_clasterisation;
    v.tube_type = w.tube_type;
    v.charts = w.charts;
    v.charts_numbering = w.charts_numbering;
    v.load_data_prev = w.load_data_prev;
    v.load_patterns_prev = w.load_patterns_prev;
    v.load_data_token = w.load_data_token;
    v.load_patterns_token = w.load_patterns_token;
    v.numbering = w.numbering;
    v.clustering_style = w.clustering_style;
    v.prev_button_entire_sample = w.prev_button_entire_sample;
    v.prev_calculate = w.prev_calculate;
    v.prev_draw = w.prev_draw;
    v.quality = w.quality;
    v.with_table = with_table;
    if (with_table) {
        v.data = w.data;
        v.index = w.index;
        v.indicators = w.indicators;
    }
    return kept;
}

// Moves the values out, so `kept` serves once: division_changed must be asked before this, not
// after. The history is not among the values, because it changes only after the store has accepted
// the step.
void put_back(Workspace& w, kept_values& kept) {
    auto& v = *kept.values;
    w.num_patterns = std::move(v.num_patterns);
    w.groups_calc = std::move(v.groups_calc);
    w.eps = v.eps;
    w.h = v.h;
    w.try_times = v.try_times;
    w.type_of_clasterisation = std::move(v.value_type);
    w.tube_type = std::move(v.tube_type);
    w.charts = std::move(v.charts);
    w.charts_numbering = v.charts_numbering;
    w.load_data_prev = std::move(v.load_data_prev);
    w.load_patterns_prev = std::move(v.load_patterns_prev);
    w.load_data_token = std::move(v.load_data_token);
    w.load_patterns_token = std::move(v.load_patterns_token);
    w.numbering = v.numbering;
    w.clustering_style = v.clustering_style;
    w.prev_button_entire_sample = v.prev_button_entire_sample;
    w.prev_calculate = v.prev_calculate;
    w.prev_draw = v.prev_draw;
    w.quality = std::move(v.quality);
    if (v.with_table) {
        w.data = std::move(v.data);
        w.index = std::move(v.index);
        w.indicators = std::move(v.indicators);
    }
}

// Compares contents, so an update that arrives at the same numbers and selection counts as no
// change.
bool division_changed(const Workspace& workspace, const kept_values& kept) {
    return workspace.num_patterns != kept.values->num_patterns || workspace.groups_calc != kept.values->groups_calc;
}

void begin_history(Workspace& workspace, std::string_view file_name, std::optional<std::string_view> table_text,
                   std::string description, const std::optional<std::string>& quality, std::string packed_table) {
    auto& history = workspace.history;
    history_entry entry = entry_now(workspace, std::move(description), quality);
    std::int64_t session = 0;
    // Without a store or a table text the session stays 0, which is how later steps and moves know
    // to skip the store.
    if (history.store && table_text) {
        session = history.store->begin_session(file_name, static_cast<std::int64_t>(workspace.index.size()),
                                               *table_text, stored(entry), std::move(packed_table));
    }
    // The old history is dropped only once the new session has been written.
    history.entries.clear();
    history.entries.push_back(std::move(entry));
    history.position = 0;
    history.session = session;
    history.file_name = std::string(file_name);
}

void add_step(Workspace& workspace, std::string description, const std::optional<std::string>& quality) {
    auto& history = workspace.history;
    // With no steps yet there is nothing to follow, so this one starts a history that lives in
    // memory only.
    if (history.entries.empty()) return begin_history(workspace, "", std::nullopt, std::move(description), quality);
    history_entry entry = entry_now(workspace, std::move(description), quality);
    // Written at the index the new entry will take. With entries 0 to 4 and position 2, it is
    // stored as step 3, entries 3 and 4 are dropped, and the new one becomes entry 3.
    if (history.session != 0) history.store->write_step(history.session, history.position + 1, stored(entry));
    history.entries.resize(history.position + 1);
    history.entries.push_back(std::move(entry));
    history.position = history.entries.size() - 1;
}

// ---- the sessions a page may bring in ----------------------------------------------------------

void refresh_offers(Workspace& workspace, const std::string& note) {
    const auto& history = workspace.history;
    std::optional<std::string> current;
    if (!history.entries.empty()) {
        current = work_text(history.file_name, static_cast<std::int64_t>(workspace.index.size()),
                            history.entries[history.position].patterns);
    }
    std::vector<std::pair<std::int64_t, std::string>> sessions;
    if (history.store) {
        // One more than the five offered, because the session in force may be among them and is
        // skipped.
        for (const auto& session : history.store->recent(6)) {
            if (session.id == history.session || sessions.size() == 5) continue;
            sessions.emplace_back(session.id, "Restore session of " + when(session.started) + ": " +
                                                  work_text(session.file_name, session.objects, session.patterns));
        }
    }
    auto& offers = *history.offers;
    // Taken only after the texts are built and the store is read, so a page asking for the offers
    // waits just for the assignments.
    std::scoped_lock hold(offers.lock);
    offers.current = std::move(current);
    offers.sessions = std::move(sessions);
    // An empty note leaves an earlier one in place until a page has received it.
    if (!note.empty()) offers.note = note;
}

session_offers offered_sessions(Workspace& workspace) {
    auto& offers = *workspace.history.offers;
    std::scoped_lock hold(offers.lock);
    session_offers answer{offers.current, offers.sessions, std::nullopt};
    // The exchange empties the note under the lock, so only one page gets it.
    if (!offers.note.empty()) answer.note = std::exchange(offers.note, std::string());
    return answer;
}

}  // namespace tunnel
