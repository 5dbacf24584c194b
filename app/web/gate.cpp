// The styles that the access gate and the list toggle set on the page.
#include "app/web/gate.hpp"

namespace tunnel {

display_style upload_style() {
    return {
        {"width", "100%"},       {"height", "60px"},       {"lineHeight", "60px"},
        {"borderWidth", "1px"},  {"borderStyle", "dashed"}, {"borderRadius", "5px"},
        {"textAlign", "center"}, {"margin", "10px"},
    };
}

bool password_matches(const std::optional<std::string>& setting, std::string_view text) {
    if (!setting || setting->empty()) return false;
    const std::string& expected = *setting;
    // Every byte of the setting is compared whatever came before, so the answer time
    // tells nothing about how much of a guess was right.
    volatile unsigned char difference = expected.size() == text.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const unsigned char given = i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
        difference = difference | (static_cast<unsigned char>(expected[i]) ^ given);
    }
    return difference == 0;
}

gate_answer gate_styles(bool right_password) {
    if (right_password) return {hidden_style(), upload_style(), upload_style()};
    return {shown_style(), hidden_style(), hidden_style()};
}

toggle_answer show_list_func(std::int64_t n_clicks) {
    if (n_clicks % 2 != 0) return {shown_style(), "Hide list of patterns"};
    return {hidden_style(), "Show list of patterns"};
}

}  // namespace tunnel
