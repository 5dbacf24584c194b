#pragma once
// The access gate and the list toggle: what their answers set on the page.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/workspace/page_content.hpp"

namespace tunnel {

// The frame of an opened upload area: full width, 60 pixels high, dashed border.
display_style upload_style();

// True when `setting` is present and not empty and `text` equals it exactly. The time
// taken depends on the setting's length only, not on where the texts differ.
bool password_matches(const std::optional<std::string>& setting, std::string_view text);

// Styles of password-div, load-data and load-patterns, in this order.
struct gate_answer {
    display_style password_div;
    display_style load_data;
    display_style load_patterns;
};
gate_answer gate_styles(bool right_password);

// Style of wrapper-list and the label of patternlist-button after `n_clicks` clicks.
struct toggle_answer {
    display_style wrapper_list;
    std::string label;
};
toggle_answer show_list_func(std::int64_t n_clicks);

}  // namespace tunnel
