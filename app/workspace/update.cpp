// The page's main update: sixteen steps over the one Workspace, in a fixed order, under its lock.
#include "app/workspace/update.hpp"

#include <algorithm>
#include <future>
#include <iostream>
#include <utility>

#include "app/workspace/charts.hpp"
#include "app/workspace/csv_reader.hpp"
#include "app/workspace/labels.hpp"
#include "app/workspace/operations.hpp"
#include "app/workspace/progress.hpp"
#include "app/workspace/session_store.hpp"
#include "app/workspace/table_files.hpp"
#include "mathmodel/error.hpp"
#include "mathmodel/find_patterns.hpp"

namespace tunnel {

namespace {

// What one update builds besides its changes to the Workspace: the field texts to send
// back and the parts of the answer that are made afresh every time.
struct update_context {
    const update_request& request;
    const std::optional<upload_content>& load_data;  // the content, also where a token named it
    const std::optional<upload_content>& load_patterns;
    std::optional<std::string> input1;  // as received, or "" once applied
    std::optional<std::string> input2;
    content_node link;
    std::vector<content_node> status;
    std::vector<std::string> pattern_list;
    std::vector<ignored_input> ignored;
    std::vector<std::string> table_notes;
    // What the steps did to the division or the selection, for the history's line, and the
    // text of a data file taken, which the store keeps.
    std::vector<std::string> done;
    std::string decoded_data;                     // a data URL's payload, while data_text views it
    std::optional<std::string_view> data_text;
    bool patterns_taken = false;
    std::string data_packed;  // data_text as the store keeps it, when packed already
};

bool is_empty(const std::optional<std::string>& text) { return !text || text->empty(); }

// A remembered content keeps only its own text alive: one that fills most of what brought
// it (a request body) keeps that, a smaller one is copied out of it.
upload_content remembered(const upload_content& content) {
    if (content.owner && content.text.size() >= content.owner->size() / 10 * 9) return content;
    upload_content copy(std::string(content.text));
    copy.raw = content.raw;
    copy.token = content.token;
    return copy;
}

// Takes an upload's content: its new content when it differs from the remembered one,
// which is then remembered (with a new token); nothing when it is the same.
bool take_upload(const std::optional<upload_content>& content, std::optional<upload_content>& prev,
                 std::string& token) {
    if (content.has_value() == prev.has_value() && (!content || (content->raw == prev->raw && content->text == prev->text))) {
        return false;
    }
    prev = content ? std::optional<upload_content>(remembered(*content)) : std::nullopt;
    token = !content ? std::string() : content->token.empty() ? new_upload_token() : content->token;
    return true;
}

// The text of an upload's file: a data URL's payload decoded into `decoded`, or a raw file
// as it came, checked and not copied.
std::string_view upload_text(const upload_content& content, std::string& decoded) {
    if (!content.raw) return decoded = decode_upload(content.text);
    require_utf8(content.text, "upload");
    return content.text;
}

// An upload named by its token stands for the remembered content.
const std::optional<upload_content>& upload_of(const std::optional<upload_content>& content,
                                               const std::optional<std::string>& token,
                                               const std::optional<upload_content>& prev,
                                               const std::string& prev_token, const char* area) {
    if (!token) return content;
    if (prev_token.empty() || *token != prev_token) {
        throw unknown_upload(std::string("the ") + area + " upload names a content this server does not hold");
    }
    return prev;
}

// A click count far beyond the count its button last acted on would leave the button dead
// for that many clicks on every other page.
void require_click_step(std::int64_t count, std::int64_t remembered_count, const char* button) {
    if (count > remembered_count && count - remembered_count > click_count_step_max) {
        throw bad_request(std::string("the click count of ") + button + " runs more than " +
                          std::to_string(click_count_step_max) + " ahead of the count it last acted on");
    }
}

// ---- notes on field texts left unused ------------------------------------------------------
// Each says which field, why its text is not used, and what stays in force instead.

// 1000000 as "1 000 000".
std::string grouped(std::int64_t value) {
    std::string digits = std::to_string(value), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ' ';
        out += digits[i];
    }
    return out;
}

void note_ignored(update_context& update, const char* field, std::string note) {
    update.ignored.push_back({field, std::move(note)});
}

// Why a union or selection text was not accepted: a character outside its set, or a
// number above the greatest pattern number (the only other reason a text is refused).
std::string numbers_refusal(std::string_view text, std::string_view allowed, const char* allowed_words,
                            const std::vector<pattern_number>& num_patterns) {
    if (text.find_first_not_of(allowed) != std::string_view::npos) {
        return csv::quoted_for_message(text) + " may hold only " + allowed_words;
    }
    const pattern_number greatest = *std::max_element(num_patterns.begin(), num_patterns.end());
    return csv::quoted_for_message(text) + " names patterns that do not exist (the greatest pattern number is " +
           std::to_string(greatest) + ")";
}

std::string selection_in_force(const std::vector<pattern_number>& groups_calc) {
    if (groups_calc.empty()) return "the entire sample stays in force";
    std::string text = groups_calc.size() == 1 ? "pattern" : "patterns";
    for (pattern_number number : groups_calc) {
        text += ' ';
        text += std::to_string(number);
    }
    text += groups_calc.size() == 1 ? " stays in force" : " stay in force";
    return text;
}

// ---- steps 1 and 2, the uploads -----------------------------------------------------------

// A page sends its content again when the workspace took another page's content in
// between; loading it replaces the division, and the note says why.
std::string loaded_again_note(const std::optional<std::string>& name, const std::string& replaced,
                              const char* file, const char* afterwards) {
    const std::string own = name && !name->empty() ? "file " + *name : std::string(file);
    const std::string other = replaced.empty() ? std::string("the ") + file : replaced;
    return "this page's " + own + " was loaded again, replacing " + other + " that another page loaded; " +
           afterwards;
}

struct upload_area {
    const std::optional<upload_content>& content;
    const std::optional<std::string>& name;
    bool again;
    std::optional<upload_content>& prev;
    std::string& token;
    std::string& prev_name;
};

// Takes the area's content when it differs from the remembered one; gives the note to make
// once it has loaded, when the page sent it again over another page's content.
std::optional<std::string> take_area(const upload_area& area, const char* file, const char* afterwards) {
    const bool replacing = area.prev.has_value();
    std::string replaced = area.prev_name;
    if (!take_upload(area.content, area.prev, area.token)) return std::nullopt;
    area.prev_name = area.content && area.name ? *area.name : std::string();
    if (!area.content || !area.again || !replacing) return std::string();
    return loaded_again_note(area.name, replaced, file, afterwards);
}

// A field text as a history line names it: its words, one space apart.
std::string words_of(std::string_view text) {
    std::string words;
    for (char c : text) {
        if (c == ' ' || c == '\t') {
            if (!words.empty() && words.back() != ' ') words += ' ';
        } else {
            words += c;
        }
    }
    if (!words.empty() && words.back() == ' ') words.pop_back();
    return words;
}

std::string value_type_label(const std::string& type);

// "calculation on the entire sample: eps 0.1, fixed tube, absolute values, 100 tries".
std::string calculation_text(const Workspace& workspace, bool partial) {
    std::string text = "calculation on ";
    if (!partial) {
        text += "the entire sample";
    } else {
        text += workspace.groups_calc.size() == 1 ? "pattern" : "patterns";
        for (pattern_number number : workspace.groups_calc) text += " " + std::to_string(number);
    }
    return text + ": eps " + real_text(workspace.eps) + ", " + workspace.tube_type + " tube, " +
           value_type_label(workspace.type_of_clasterisation) + ", " + std::to_string(workspace.try_times) +
           (workspace.try_times == 1 ? " try" : " tries");
}

// ---- step 1, data upload -------------------------------------------------------------
void load_data_step(Workspace& workspace, update_context& update) {
    const auto& content = update.load_data;
    const auto note = take_area({content, update.request.load_data_name, update.request.load_data_again,
                                 workspace.load_data_prev, workspace.load_data_token, workspace.load_data_name},
                                "data file", "the division starts afresh");
    if (!note || !content) return;
    // The text as read, which the store keeps with the table.
    const std::string_view text = upload_text(*content, update.decoded_data);
    // The store keeps the text packed: packed on another core while the text is read (at
    // 121 MB, each takes about half a second). Should packing fail, the store packs again
    // when it keeps the text, and says why there.
    std::future<std::string> packed;
    if (workspace.history.store) packed = std::async(std::launch::async, [text] { return pack_bytes(text); });
    load_data(workspace, read_data_file(text));
    if (packed.valid()) {
        try {
            update.data_packed = packed.get();
        } catch (const std::exception&) {
            update.data_packed.clear();
        }
    }
    update.data_text = text;
    if (!note->empty()) update.table_notes.push_back(*note);
}

// ---- step 2, pattern-number upload -----------------------------------------------------
void load_patterns_step(Workspace& workspace, update_context& update) {
    const auto& content = update.load_patterns;
    const auto note = take_area({content, update.request.load_patterns_name, update.request.load_patterns_again,
                                 workspace.load_patterns_prev, workspace.load_patterns_token,
                                 workspace.load_patterns_name},
                                "pattern-number file", "its pattern numbers are in force again");
    if (!note || !content) return;
    std::string decoded;
    load_pattern_numbers(workspace, read_pattern_number_file(upload_text(*content, decoded)));
    if (!note->empty()) update.table_notes.push_back(*note);
    update.patterns_taken = true;
    update.done.push_back(update.request.load_patterns_name ? "numbers uploaded from " + *update.request.load_patterns_name
                                                            : std::string("numbers uploaded"));
}

// What the tables in force can hardly be meant as, and why the clustering controls are
// gone while only pattern numbers are loaded: in every answer while it holds.
void table_notes(const Workspace& workspace, update_context& update) {
    for (const std::string& note : workspace.data_notes) update.table_notes.push_back(note);
    if (workspace.clustering_style != shown_style() && !workspace.index.empty()) {
        update.table_notes.emplace_back(numbers_only_note);
    }
}

// ---- step 3, union ---------------------------------------------------------------------
void union_step(Workspace& workspace, update_context& update) {
    const auto& text = update.request.input1;
    if (is_empty(text)) return;
    if (!apply_union(workspace, *text)) {
        note_ignored(update, "input1",
                     "union: " + numbers_refusal(*text, "1234567890 ;", "digits, spaces and semicolons",
                                                 workspace.num_patterns) +
                         "; no patterns are merged");
        return;
    }
    std::cout << "groups_union\n" << std::flush;
    update.done.push_back("union " + words_of(*text));
    update.input1 = std::string();
}

// ---- step 4, selection -----------------------------------------------------------------
void selection_step(Workspace& workspace, update_context& update) {
    const auto& text = update.request.input2;
    if (is_empty(text)) return;
    if (!apply_selection(workspace, *text)) {
        std::string note = "selection: " +
                           numbers_refusal(*text, "1234567890 ", "digits and spaces", workspace.num_patterns) + "; ";
        // Without values the field is hidden and nothing is calculated.
        note += workspace.clustering_style == shown_style()
                    ? selection_in_force(workspace.groups_calc)
                    : "the field is hidden and no calculation runs while only pattern numbers are loaded";
        note_ignored(update, "input2", std::move(note));
        return;
    }
    update.done.push_back("selection " + words_of(*text));
    update.input2 = std::string();
}

// ---- step 5, entire sample -------------------------------------------------------------
void entire_sample_step(Workspace& workspace, update_context& update) {
    if (update.request.button_entire_sample <= workspace.prev_button_entire_sample) return;
    workspace.prev_button_entire_sample = update.request.button_entire_sample;
    if (!workspace.groups_calc.empty()) update.done.push_back("entire sample");
    workspace.groups_calc.clear();
}

// ---- steps 6 and 7, eps and h ------------------------------------------------------------
// A text of digits and points is read as a decimal number (the nearest double; below the
// smallest one that is zero); any other text leaves the parameter as it is. Digits and
// points that form no number, or a number beyond the range of a double, fail the update.
std::optional<double> decimal_parameter(const std::optional<std::string>& text, const char* name) {
    if (is_empty(text)) return std::nullopt;
    const std::string& digits = *text;
    if (digits.find_first_not_of("1234567890.") != std::string::npos) return std::nullopt;
    double value = 0.0;
    const csv::number_status status = csv::read_real(digits, value);
    if (status == csv::number_status::out_of_range) {
        throw error(std::string(name) + " text " + csv::quoted_for_message(digits) +
                    " is beyond the range of real numbers");
    }
    if (status != csv::number_status::ok) {
        throw error(std::string(name) + " text " + csv::quoted_for_message(digits) + " is not a number");
    }
    return value;
}

// A non-empty text that decimal_parameter left unused has a character other than digits and points.
void note_unused_decimal(update_context& update, const char* field, const char* name,
                         const std::optional<std::string>& text, double in_force) {
    if (is_empty(text)) return;
    note_ignored(update, field,
                 std::string(name) + ": " + csv::quoted_for_message(*text) +
                     " is not a decimal number (digits and one point); " + real_text(in_force) + " stays in force");
}

void eps_step(Workspace& workspace, update_context& update) {
    if (auto value = decimal_parameter(update.request.input3, "eps")) workspace.eps = *value;
    else note_unused_decimal(update, "input3", "eps", update.request.input3, workspace.eps);
}

void h_step(Workspace& workspace, update_context& update) {
    if (auto value = decimal_parameter(update.request.input4, "h")) workspace.h = *value;
    else note_unused_decimal(update, "input4", "h", update.request.input4, workspace.h);
}

// ---- step 8, number of tries --------------------------------------------------------------
void try_times_step(Workspace& workspace, update_context& update) {
    const auto& text = update.request.input_t;
    if (is_empty(text)) return;
    const auto unused = [&] {
        note_ignored(update, "input_t",
                     "t: " + csv::quoted_for_message(*text) + " is not a whole number from 1 to " +
                         grouped(try_times_max) + "; " + std::to_string(workspace.try_times) +
                         (workspace.try_times == 1 ? " time" : " times") + " stays in force");
    };
    if (text->find_first_not_of("1234567890") != std::string::npos) return unused();
    std::int64_t value = 0;
    const csv::number_status status = csv::read_integer(*text, value);
    if (status == csv::number_status::out_of_range) return unused();  // beyond any bound
    if (status != csv::number_status::ok) {
        throw error("t text " + csv::quoted_for_message(*text) + " is not a number");
    }
    if (value > try_times_max) return unused();  // more tries than a calculation may make
    workspace.try_times = value;
}

// ---- steps 9 and 10, value type and tube type ---------------------------------------------
void value_type_step(Workspace& workspace, update_context& update) {
    if (!is_empty(update.request.input5)) workspace.type_of_clasterisation = *update.request.input5;
}

void tube_type_step(Workspace& workspace, update_context& update) {
    if (!is_empty(update.request.input6)) workspace.tube_type = *update.request.input6;
}

// ---- step 11, calculation -----------------------------------------------------------------
// The workbench's clustering: one draw from the process source, tries on every core, the
// progress and the stop flag of the Workspace.
std::vector<pattern_number> cluster_for_page(Workspace& workspace, const matrix& rows) {
    running_calculation running(workspace.calculation, workspace.try_times, rows.rows);
    clustering_options options;
    options.control = &workspace.calculation.control;
    return find_patterns(rows, workspace.eps, workspace.h, workspace.tube_type, workspace.type_of_clasterisation,
                         workspace.try_times, process_random_source(), options);
}

void calculation_step(Workspace& workspace, update_context& update) {
    if (update.request.calculate <= workspace.prev_calculate) return;
    workspace.prev_calculate = update.request.calculate;
    const bool partial = !workspace.groups_calc.empty();
    std::string done = calculation_text(workspace, partial);
    calculate_patterns(workspace, [&](const matrix& rows) { return cluster_for_page(workspace, rows); });
    update.done.push_back(std::move(done));
    if (partial) {
        update.input2 = std::string();  // a text step 4 left unused is cleared too: no note for it
        std::erase_if(update.ignored, [](const ignored_input& ignored) { return ignored.field == "input2"; });
    }
}

// ---- step 12, charts --------------------------------------------------------------------
void charts_step(Workspace& workspace, update_context& update) {
    if (update.request.draw <= workspace.prev_draw) return;
    workspace.prev_draw = update.request.draw;
    workspace.charts = std::make_shared<const chart_set>(
        draw_func(workspace.num_patterns, workspace.data, workspace.index, workspace.indicators));
    workspace.charts_numbering = workspace.numbering;
}

// ---- step 13, export link ---------------------------------------------------------------
// Made afresh for the answer only when the numbering changed since it was last made.
void export_link_step(Workspace& workspace, update_context& update) {
    auto& kept = workspace.export_file;
    if (!kept.link || kept.numbering != workspace.numbering) {
        kept.link.reset();
        kept.link = export_link(workspace.index, workspace.num_patterns);
        kept.numbering = workspace.numbering;
    }
    update.link = *kept.link;
}

// ---- step 14, status content ------------------------------------------------------------
std::string value_type_label(const std::string& type) {
    if (type == "abs") return "absolute values";
    if (type == "tan") return "tangent of values";
    throw error("the value type " + csv::quoted_for_message(type) + " has no label; it must be abs or tan");
}

std::string status_text(const Workspace& workspace) {
    std::string text;
    if (workspace.groups_calc.empty()) {
        text = "Clustering will be applied to the entire sample ";
    } else {
        // The first letter is U+0421 CYRILLIC CAPITAL LETTER ES, as the page has always shown it.
        text = "\xD0\xA1" "lustering will be applied to patterns with numbers ";
        for (pattern_number number : workspace.groups_calc) text += std::to_string(number) + " ";
    }
    text += "with epsilon = " + real_text(workspace.eps) + ", h = " + real_text(workspace.h) +
            ", type of values for classtering: " + value_type_label(workspace.type_of_clasterisation) +
            ", type of tube = " + workspace.tube_type + ", clustering will be carried out " +
            std::to_string(workspace.try_times) + " times";
    return text;
}

void status_step(Workspace& workspace, update_context& update) {
    update.status.clear();
    if (workspace.clustering_style == shown_style()) {
        update.status.push_back({content_node::node_kind::text, status_text(workspace), {}});
    }
    update.status.push_back({content_node::node_kind::line_break, {}, {}});
    update.status.push_back(std::move(update.link));
}

// ---- step 15, pattern list -----------------------------------------------------------------
void pattern_list_step(Workspace& workspace, update_context& update) {
    update.pattern_list = list_of_patterns(workspace.num_patterns);
}

// ---- the quality of the division, besides the answer ----------------------------------------
// Kept for the numbering it was computed for: only a change of the labels or the numbers,
// which every new data file makes too, changes it.
std::optional<std::string> kept_quality_line(Workspace& workspace) {
    if (workspace.clustering_style != shown_style() || workspace.data.rows == 0 ||
        workspace.data.rows != workspace.num_patterns.size()) {
        return std::nullopt;
    }
    auto& kept = workspace.quality;
    if (!kept.known || kept.numbering != workspace.numbering) {
        kept.line = division_quality_line(workspace);
        kept.numbering = workspace.numbering;
        kept.known = true;
    }
    return kept.line;
}

// ---- step 16, answer -----------------------------------------------------------------------
update_answer answer_step(Workspace& workspace, update_context& update) {
    update_answer answer;
    answer.union_div = shown_style();
    answer.params_div = workspace.clustering_style;
    answer.input5_div = workspace.clustering_style;
    answer.input6_div = workspace.clustering_style;
    answer.calculate = workspace.clustering_style;
    answer.patternlist_button = shown_style();
    answer.draw = workspace.clustering_style;
    answer.draw_save = workspace.clustering_style;
    answer.wrapper = shown_style();
    answer.wrapper_content = std::move(update.status);
    answer.wrapper_list = std::move(update.pattern_list);
    answer.wrapper_charts = workspace.charts;
    answer.input1 = std::move(update.input1);
    answer.input2 = std::move(update.input2);
    answer.quality = kept_quality_line(workspace);
    answer.load_data_token = workspace.load_data_token;
    answer.load_patterns_token = workspace.load_patterns_token;
    answer.numbering = workspace.numbering;
    answer.ignored = std::move(update.ignored);
    answer.table_notes = std::move(update.table_notes);
    answer.charts_out_of_date = !workspace.charts->empty() && workspace.charts_numbering != workspace.numbering;
    answer.clicks_entire_sample = workspace.prev_button_entire_sample;
    answer.clicks_calculate = workspace.prev_calculate;
    answer.clicks_draw = workspace.prev_draw;
    return answer;
}


// ---- the history, around the steps ------------------------------------------------------------

std::string joined_steps(const std::vector<std::string>& done) {
    std::string text;
    for (const auto& piece : done) text += (text.empty() ? "" : ", then ") + piece;
    return text.empty() ? std::string("numbers changed") : text;
}

// Undo, redo, a jump or a restore: before the steps, which then run on what it brought back.
void move_in_history(Workspace& workspace, const history_action& action) {
    using kind = history_action::action_kind;
    switch (action.kind) {
        case kind::undo: return undo_step(workspace);
        case kind::redo: return redo_step(workspace);
        case kind::jump: return go_to_step(workspace, static_cast<std::size_t>(action.target));
        case kind::restore: return restore_session(workspace, action.target);
        default: return;
    }
}

// A change of the division or the selection becomes a step of the history, kept in the
// store; a new table begins a new history.
void record_step(Workspace& workspace, update_context& update, const kept_values& kept,
                 const std::optional<std::string>& quality) {
    const auto& request = update.request;
    if (update.data_text) {
        std::vector<std::string> done{request.load_data_name ? "data uploaded from " + *request.load_data_name
                                                             : std::string("data uploaded")};
        done.insert(done.end(), update.done.begin(), update.done.end());
        begin_history(workspace, request.load_data_name.value_or(""), update.data_text, joined_steps(done), quality,
                      std::move(update.data_packed));
    } else if (update.patterns_taken && workspace.clustering_style != shown_style()) {
        // Labels and numbers without values: a history of their own, in memory.
        begin_history(workspace, request.load_patterns_name.value_or(""), std::nullopt, joined_steps(update.done), quality);
    } else if (division_changed(workspace, kept)) {
        add_step(workspace, joined_steps(update.done), quality);
    }
}

void run_steps(Workspace& workspace, update_context& update) {
    load_data_step(workspace, update);
    load_patterns_step(workspace, update);
    table_notes(workspace, update);
    union_step(workspace, update);
    selection_step(workspace, update);
    entire_sample_step(workspace, update);
    eps_step(workspace, update);
    h_step(workspace, update);
    try_times_step(workspace, update);
    value_type_step(workspace, update);
    tube_type_step(workspace, update);
    calculation_step(workspace, update);
    charts_step(workspace, update);
    export_link_step(workspace, update);
    status_step(workspace, update);
    pattern_list_step(workspace, update);
}

}  // namespace

update_answer pattern_func(Workspace& workspace, const update_request& request) {
    std::scoped_lock hold(workspace.lock);
    require_click_step(request.button_entire_sample, workspace.prev_button_entire_sample, "button_entire_sample");
    require_click_step(request.calculate, workspace.prev_calculate, "calculate");
    require_click_step(request.draw, workspace.prev_draw, "draw");
    using kind = history_action::action_kind;
    history_action action;
    if (request.history) {
        const auto read = read_history_action(*request.history);
        if (!read) {
            throw bad_request("the history move " + csv::quoted_for_message(*request.history) +
                              " is none of undo, redo, step N, gather, show and restore N");
        }
        action = *read;
    }
    // Showing or restoring a session takes no upload from the page: the workspace keeps its own.
    const bool keeps_uploads = action.kind == kind::show || action.kind == kind::restore;
    const auto& load_data = keeps_uploads ? workspace.load_data_prev
                                          : upload_of(request.load_data, request.load_data_token,
                                                      workspace.load_data_prev, workspace.load_data_token, "data");
    const auto& load_patterns = keeps_uploads ? workspace.load_patterns_prev
                                              : upload_of(request.load_patterns, request.load_patterns_token,
                                                          workspace.load_patterns_prev, workspace.load_patterns_token,
                                                          "pattern-number");
    move_in_history(workspace, action);
    // An upload named by its token is the one held: no need to compare its bytes.
    const bool brings_table = workspace.history.store && load_data &&
                              (!workspace.load_data_prev || (&*load_data != &*workspace.load_data_prev &&
                                                             load_data->text != workspace.load_data_prev->text));
    kept_values kept = keep_values(workspace, brings_table);
    update_context update{request, load_data, load_patterns, request.input1, request.input2, {}, {}, {}, {}, {}, {}, {}, {}, false, {}};
    std::optional<std::string> history_note;
    if (action.kind == kind::gather) {
        const std::size_t gathered = gather_one_object_patterns(workspace);
        if (gathered > 0) {
            update.done.push_back("gathered " + std::to_string(gathered) + " one-object patterns");
            history_note = "gathered " + std::to_string(gathered) + " one-object patterns into pattern 0";
        } else {
            history_note = "there are not two one-object patterns to gather";
        }
    }
    try {
        run_steps(workspace, update);
    } catch (const error&) {
        // The changes of the steps before the failing one stay, and so does their step.
        if (division_changed(workspace, kept)) {
            try {
                add_step(workspace, joined_steps(update.done), kept_quality_line(workspace));
            } catch (const error& e) {
                std::cerr << "the step before a failure could not be kept: " << e.what() << "\n";
            }
        }
        throw;
    }
    update_answer answer = answer_step(workspace, update);
    try {
        record_step(workspace, update, kept, answer.quality);
    } catch (const error& e) {
        put_back(workspace, kept);
        throw error(std::string("the step could not be kept in the session store, so nothing changed: ") + e.what());
    }
    answer.history = view_of_history(workspace);
    answer.history_note = std::move(history_note);
    if (action.kind != kind::none || update.data_text || update.patterns_taken || division_changed(workspace, kept)) {
        try {
            refresh_offers(workspace);
        } catch (const error& e) {
            std::cerr << "the sessions offered could not be listed: " << e.what() << "\n";
        }
    }
    return answer;
}

}  // namespace tunnel
