#pragma once
// The history of the division of the table in force: its steps, the one in force, and the
// store that keeps them on disk (none: they live in memory alone).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mathmodel/find_patterns.hpp"

namespace tunnel {

class session_store;

// One step: what it did, and the division and selection it left, as the answer showed them.
struct history_entry {
    std::string description;
    std::string numbering;  // packed (session_store.hpp)
    std::vector<pattern_number> selection;
    std::int64_t patterns = 0;
    std::optional<std::string> quality;
};

struct division_history {
    std::vector<history_entry> entries;  // oldest first; empty while no table is loaded
    std::size_t position = 0;            // the entry in force
    std::int64_t session = 0;            // its session in the store; 0 while it is not kept there
    std::string file_name;               // of the data file, as the page named it
    std::shared_ptr<session_store> store;
    // A fault of the store that the next page to ask must hear of, once.
    std::string store_note;
};

}  // namespace tunnel
