// The chart cards on the wire: each set encoded once, its values apart as raw doubles.
#include "app/web/chart_cards_json.hpp"

#include <charconv>
#include <random>
#include <utility>

#include "app/web/json_text.hpp"

namespace tunnel {

// Writes a set of chart cards as JSON and keeps the last text together with its number and raw
// values. A call to text() returns the kept pair for the same set, or else takes a new number,
// encodes and stores the result. The page's later request for values() is answered only while that
// number is still the one kept.
std::string charts_json(std::uint64_t id, const chart_set& cards) {
    std::string out = "{\"id\":" + std::to_string(id) + ",\"categories\":[";
    for (std::size_t i = 0; !cards.empty() && i < cards.categories.size(); ++i) {
        if (i) out.push_back(',');
        append_json_string(out, cards.categories[i], json_chars::utf8);
    }
    out += "],\"cards\":[";
    // Each trace's name takes its text, its quotes and a comma; a card about 120 bytes more.
    out.reserve(out.size() + cards.names.size() + 3 * cards.trace_count() + 120 * cards.size() + 2);
    const std::string member_run = std::string("],\"colours\":[[\"") + chart_member_colour + "\",";
    const std::string mean_run = std::string("[\"") + chart_mean_colour + "\",1]]}";
    char digits[24];
    const auto append_number = [&](std::size_t value) {
        out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
    };
    for (std::size_t c = 0; c < cards.size(); ++c) {
        if (c) out.push_back(',');
        out += "{\"title\":\"pattern ";
        append_number(c);
        out += "\",\"names\":[";
        const std::size_t first = cards.first[c];
        const std::size_t end = cards.first[c + 1];
        for (std::size_t t = first; t < end; ++t) {
            if (t != first) out.push_back(',');
            append_json_string(out, cards.name(t), json_chars::utf8);
        }
        // The last trace of a card is its mean, so first 10 and end 14 give 3 members and the runs
        // [member colour, 3], [mean colour, 1]. Each card needs at least that one trace, or the
        // unsigned subtraction wraps.
        const std::size_t members = end - first - 1;
        if (members) {
            out += member_run;
            append_number(members);
            out += "],";
        } else {
            out += "],\"colours\":[";
        }
        out += mean_run;
    }
    out += "]}";
    return out;
}

std::uint64_t first_chart_set_id() {
    std::random_device random;
    const std::uint64_t bits = (std::uint64_t{random()} << 32) ^ random();
    // 52 bits remain; doubles are exact up to 2^53, which leaves room for counting up.
    return bits >> 12;
}

chart_json_cache::encoded chart_json_cache::text(const std::shared_ptr<const chart_set>& charts) {
    std::uint64_t id = 0;
    {
        std::lock_guard guard(lock_);
        // cards_ starts null and would match null `charts`, so text_ is tested too.
        if (text_ && cards_ == charts) return {id_, text_};
        id = next_id_++;
    }
    // Encoded outside the lock, so that a large set does not hold up values().
    auto text = std::make_shared<const std::string>(charts_json(id, charts ? *charts : chart_set{}));
    // The values go out as the set keeps them, shared rather than copied.
    auto values = charts ? std::shared_ptr<const std::string>(charts, &charts->values)
                         : std::make_shared<const std::string>();
    // All four members change under one lock, so an id never meets another set's values.
    std::lock_guard guard(lock_);
    cards_ = charts;
    text_ = text;
    values_ = std::move(values);
    id_ = id;
    return {id, text};
}

std::shared_ptr<const std::string> chart_json_cache::values(std::uint64_t id) {
    std::lock_guard guard(lock_);
    return text_ && id == id_ ? values_ : nullptr;
}

}  // namespace tunnel
