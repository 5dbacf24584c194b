// The table of a run over eps, written line by line.
#include "app/cli/sweep_table.hpp"

#include "app/workspace/labels.hpp"

namespace tunnel::cli {

namespace {

struct column {
    const char* name;
    std::string (*cell)(const sweep_point&);
};

// What the page's panel shows of each step, in its order.
constexpr column columns[] = {
    {"eps", [](const sweep_point& p) { return real_text(p.eps); }},
    {"patterns", [](const sweep_point& p) { return std::to_string(p.patterns); }},
    {"objects_alone", [](const sweep_point& p) { return std::to_string(p.alone); }},
    {"best_quality", [](const sweep_point& p) { return real_text(p.quality); }},
    {"patterns_of_two_or_more", [](const sweep_point& p) { return std::to_string(p.patterns_of_two_or_more); }},
    // Empty on the first step, which has none before it.
    {"agreement_with_previous", [](const sweep_point& p) { return p.agreement ? real_text(*p.agreement) : ""; }},
};

}  // namespace

std::string sweep_table(const std::vector<sweep_point>& points) {
    std::string table;
    for (const column& c : columns) table += std::string(&c == columns ? "" : ",") + c.name;
    table += '\n';
    for (const sweep_point& point : points) {
        for (const column& c : columns) table += (&c == columns ? "" : ",") + c.cell(point);
        table += '\n';
    }
    return table;
}

}  // namespace tunnel::cli
