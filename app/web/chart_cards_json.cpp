// The chart cards on the wire: each set encoded once, its values apart as raw doubles.
#include "app/web/chart_cards_json.hpp"

#include <bit>
#include <cstring>
#include <random>
#include <utility>

#include "app/web/json_text.hpp"
#include "mathmodel/error.hpp"

namespace tunnel {

namespace {

void append_json_strings(std::string& out, const std::vector<std::string>& texts) {
    out.push_back('[');
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out.push_back(',');
        append_json_string(out, texts[i]);
    }
    out.push_back(']');
}

}  // namespace

std::string charts_json(std::uint64_t id, const std::vector<chart_card>& cards) {
    static const std::vector<std::string> none;
    const auto& shared = cards.empty() ? none : cards.front().categories;
    std::string out = "{\"id\":" + std::to_string(id) + ",\"categories\":";
    append_json_strings(out, shared);
    out += ",\"cards\":[";
    for (std::size_t c = 0; c < cards.size(); ++c) {
        const auto& card = cards[c];
        if (c) out.push_back(',');
        out += "{\"title\":";
        append_json_string(out, card.title);
        if (card.categories != shared) {
            out += ",\"categories\":";
            append_json_strings(out, card.categories);
        }
        out += ",\"names\":[";
        for (std::size_t t = 0; t < card.traces.size(); ++t) {
            if (t) out.push_back(',');
            append_json_string(out, card.traces[t].name);
        }
        out += "],\"colours\":[";
        for (std::size_t t = 0; t < card.traces.size();) {
            std::size_t run = t + 1;
            while (run < card.traces.size() && card.traces[run].colour == card.traces[t].colour) ++run;
            if (t) out.push_back(',');
            out.push_back('[');
            append_json_string(out, card.traces[t].colour);
            out.push_back(',');
            out += std::to_string(run - t);
            out.push_back(']');
            t = run;
        }
        out += "]}";
    }
    out += "]}";
    return out;
}

std::string chart_values(const std::vector<chart_card>& cards) {
    static_assert(std::endian::native == std::endian::little, "the page reads the values as little-endian");
    std::size_t count = 0;
    for (const auto& card : cards) {
        for (const auto& trace : card.traces) {
            if (trace.y.size() != card.categories.size()) {
                throw error("a chart trace has " + std::to_string(trace.y.size()) + " values for " +
                            std::to_string(card.categories.size()) + " indicators");
            }
            count += trace.y.size();
        }
    }
    std::string out(count * sizeof(double), '\0');
    char* at = out.data();
    for (const auto& card : cards) {
        for (const auto& trace : card.traces) {
            std::memcpy(at, trace.y.data(), trace.y.size() * sizeof(double));
            at += trace.y.size() * sizeof(double);
        }
    }
    return out;
}

std::uint64_t first_chart_set_id() {
    std::random_device random;
    const std::uint64_t bits = (std::uint64_t{random()} << 32) ^ random();
    return bits >> 12;
}

chart_json_cache::encoded chart_json_cache::text(const std::shared_ptr<const std::vector<chart_card>>& charts) {
    std::uint64_t id = 0;
    {
        std::lock_guard guard(lock_);
        if (text_ && cards_ == charts) return {id_, text_};
        id = next_id_++;
    }
    auto text = std::make_shared<const std::string>(charts_json(id, charts ? *charts : std::vector<chart_card>{}));
    auto values = std::make_shared<const std::string>(charts ? chart_values(*charts) : std::string());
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
