#pragma once
// The state of the analysis: the one Workspace that the page's update, the command line,
// the runs over eps and the chart archive work on, and the upload contents it remembers.
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/workspace/history_record.hpp"
#include "app/workspace/labels.hpp"
#include "app/workspace/page_content.hpp"
#include "app/workspace/progress.hpp"
#include "mathmodel/find_patterns.hpp"

namespace tunnel {

// An upload's content as a request brought it: a view into a text that `owner` keeps
// alive, so that a content taken from a request body is neither copied to be compared nor
// to be remembered.
struct upload_content {
    std::shared_ptr<const std::string> owner;
    std::string_view text;

    upload_content() = default;
    upload_content(std::string content);  // a content with a text of its own
    upload_content(const char* content) : upload_content(std::string(content)) {}
    upload_content(std::shared_ptr<const std::string> owner, std::string_view text)
        : owner(std::move(owner)), text(text) {}

    // A file sent as the raw bytes of a request body of its own, rather than as a data URL:
    // `text` is the file itself, and `token` the name it was sent under, which names it
    // once remembered too.
    bool raw = false;
    std::string token;

    operator std::string_view() const { return text; }
    friend bool operator==(const upload_content& a, std::string_view b) { return a.text == b; }
};

// The greatest number of tries a t text may ask for; a greater one is left unused.
inline constexpr std::int64_t try_times_max = 1'000'000;

struct Workspace {
    matrix data;
    label_list index;
    std::vector<std::string> indicators;
    std::vector<pattern_number> num_patterns;
    std::vector<pattern_number> groups_calc;
    double eps = 0.1;
    double h = 0.0;
    std::int64_t try_times = 100;
    std::string type_of_clasterisation = "abs";
    std::string tube_type = "fixed";
    // Shared with the answers that carry them, never changed in place.
    std::shared_ptr<const chart_set> charts = std::make_shared<const chart_set>();
    // The `numbering` the cards were drawn from: another one means they show an older one.
    std::uint64_t charts_numbering = 0;
    std::optional<upload_content> load_data_prev;
    std::optional<upload_content> load_patterns_prev;
    // Name the remembered contents for the pages, which send a token instead of a content
    // the server holds already; a new one with every content remembered, "" for none.
    std::string load_data_token;
    std::string load_patterns_token;
    // The file names the pages gave with the remembered contents ("" when none was given).
    std::string load_data_name;
    std::string load_patterns_name;
    // The notes of the data file's reader on the table in force (data_file::notes).
    std::vector<std::string> data_notes;
    // Names the pairing of labels and pattern numbers; changes with every change of either,
    // so that a page can tell whether the export it shows is still the one in force.
    std::uint64_t numbering = 0;
    display_style clustering_style = hidden_style();
    std::int64_t prev_button_entire_sample = 0;
    std::int64_t prev_calculate = 0;
    std::int64_t prev_draw = 0;

    // The steps of the division of this table, to go back and forth among.
    division_history history;

    std::mutex lock;  // held for a whole update or archive build
    calculation_progress calculation;
    // The quality line of the numbering named by `numbering`, kept until that changes.
    struct {
        std::uint64_t numbering = 0;
        bool known = false;
        std::optional<std::string> line;
    } quality;
    // The export link of the numbering named by `numbering`, kept until that changes: for
    // a million objects it is some 20 MB of text.
    struct {
        std::uint64_t numbering = 0;
        std::optional<content_node> link;
    } export_file;
};

// The Workspace's calculation (or archive) as a page shows it. Neither this nor
// stop_calculation takes the workspace lock, which the calculation holds.
progress_report calculation_progress_report(const Workspace& workspace);
// Asks the calculation (or archive) running when the Stop arrived (request_stop) to stop;
// returns whether it was still running.
bool stop_calculation(Workspace& workspace, std::int64_t arrived_ns = std::numeric_limits<std::int64_t>::max());

// The labels or the pattern numbers changed: a new `numbering`, so that the export link the
// pages show is stale.
void numbering_changed(Workspace& workspace);

// 128 random bits as 32 hex digits: names one remembered upload content.
std::string new_upload_token();

}  // namespace tunnel
