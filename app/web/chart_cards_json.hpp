#pragma once
// The chart cards on the wire: a set of cards encoded once as JSON without its values, the
// values apart as raw doubles, and the cache that numbers the sets a page is sent.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/workspace/page_content.hpp"

namespace tunnel {

// The set of cards `id` without their values: {"id", "categories", "cards"}, the indicator
// names once for the whole set and each card as {"title","names","colours"}, the colours as
// runs [colour, count] over the traces in order. Written in one pass straight from the
// packed set.
std::string charts_json(std::uint64_t id, const chart_set& cards);

// A number for the first set of chart cards of this process: random, so that a page still
// showing a set of an earlier process does not take a new set for the one it shows.
// Below 2^52, so that the numbers stay exact in the page script.
std::uint64_t first_chart_set_id();

// The encoded chart cards of the last answer (charts_json: {"id":<number of the set>, ...}).
// Cards are shared unchanged between answers, so they are encoded once per set of cards,
// and each set encoded gets the next number: the page draws cards only for a number it
// does not show. Holding the cards keeps their address from being reused by another set
// while the text is kept.
class chart_json_cache {
public:
    explicit chart_json_cache(std::uint64_t first_id = first_chart_set_id()) : next_id_(first_id) {}

    struct encoded {
        std::uint64_t id = 0;
        std::shared_ptr<const std::string> text;
    };
    encoded text(const std::shared_ptr<const chart_set>& charts);
    // The values of the set numbered `id` (chart_set::values: every value of every trace,
    // card after card and trace after trace, as little-endian 64-bit floats that the page
    // reads without parsing), while it is the set kept; none for another set.
    std::shared_ptr<const std::string> values(std::uint64_t id);

private:
    std::mutex lock_;
    std::uint64_t next_id_;
    std::shared_ptr<const chart_set> cards_;
    std::shared_ptr<const std::string> text_;
    std::shared_ptr<const std::string> values_;
    std::uint64_t id_ = 0;
};

}  // namespace tunnel
