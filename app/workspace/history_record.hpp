#pragma once
// The history of the division of the table in force: its steps, the one in force, and the
// store that keeps them on disk (none: they live in memory alone).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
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
    // The workspace's `numbering` while this step is in force: the same again when a move
    // comes back to it, so that a page that still holds its export link needs no new one.
    std::uint64_t numbering_id = 0;
};

// What a page that passes the gate is offered, kept apart from the workspace lock so that
// it is answered while a calculation holds that: the work in force and the other sessions.
struct offered_work {
    std::mutex lock;
    std::optional<std::string> current;                          // "profiles.csv, 300 objects, 5 patterns"
    std::vector<std::pair<std::int64_t, std::string>> sessions;  // id, "Restore session of ..."
    std::string note;                                            // a fault of the store, said once
};

struct division_history {
    std::vector<history_entry> entries;  // oldest first; empty while no table is loaded
    std::size_t position = 0;            // the entry in force
    std::int64_t session = 0;            // its session in the store; 0 while it is not kept there
    std::string file_name;               // of the data file, as the page named it
    std::shared_ptr<session_store> store;
    // Refreshed after every update that changes the history.
    std::shared_ptr<offered_work> offers = std::make_shared<offered_work>();
};

}  // namespace tunnel
