#pragma once
// The state of the analysis and the main update that every action runs through.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/workspace/labels.hpp"
#include "app/workspace/page_content.hpp"
#include "mathmodel/find_patterns.hpp"

namespace tunnel {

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
    std::shared_ptr<const std::vector<chart_card>> charts = std::make_shared<const std::vector<chart_card>>();
    std::optional<std::string> load_data_prev;
    std::optional<std::string> load_patterns_prev;
    display_style clustering_style = hidden_style();
    std::int64_t prev_button_entire_sample = 0;
    std::int64_t prev_calculate = 0;
    std::int64_t prev_draw = 0;

    std::mutex lock;  // held for a whole update or archive build
};

// The twelve inputs of the main update, in order. Absent texts behave as empty ones.
struct update_request {
    std::optional<std::string> load_data;
    std::optional<std::string> load_patterns;
    std::optional<std::string> input1;
    std::optional<std::string> input2;
    std::int64_t button_entire_sample = 0;
    std::optional<std::string> input3;
    std::optional<std::string> input4;
    std::optional<std::string> input_t;
    std::optional<std::string> input5;
    std::optional<std::string> input6;
    std::int64_t calculate = 0;
    std::int64_t draw = 0;
};

// The fourteen outputs of the main update, in order.
struct update_answer {
    display_style union_div;
    display_style params_div;
    display_style input5_div;
    display_style input6_div;
    display_style calculate;
    display_style patternlist_button;
    display_style draw;
    display_style draw_save;
    display_style wrapper;
    std::vector<content_node> wrapper_content;                 // status text, line break, export link
    std::vector<std::string> wrapper_list;                     // one block per line
    std::shared_ptr<const std::vector<chart_card>> wrapper_charts;
    std::optional<std::string> input1;
    std::optional<std::string> input2;
};

// Runs the sixteen steps under the workspace lock. Throws tunnel::error when a step fails;
// the changes of the earlier steps stay.
update_answer pattern_func(Workspace& workspace, const update_request& request);

// "Patern number {i}: number of paterns {count}" for i = 0..greatest.
std::vector<std::string> list_of_patterns(const std::vector<pattern_number>& num_patterns);

}  // namespace tunnel
