#pragma once
// How a try sees the outside: the caller's control and the other threads' failures.
//
// The control holds the stop flag and the counters; the flag is raised when another
// thread's try failed.
#include "mathmodel/types.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tunnel::detail {

inline bool stop_requested(const clustering_control* control) {
    return control != nullptr && control->stop.load(std::memory_order_relaxed);
}

// How a try sees the outside: the caller's control, and a flag raised when another
// thread failed.
struct try_context {
    clustering_control* control = nullptr;
    const std::atomic<bool>* failed = nullptr;
    // Placements still to be left uncounted, shared by the call's threads: as many as the
    // building of the call's index counted ahead.
    std::atomic<std::int64_t>* withheld = nullptr;
    std::int64_t pending_placed = 0;  // objects placed, not yet added to the control

    bool halted() const {
        return stop_requested(control) || failed->load(std::memory_order_relaxed);
    }
    void placed(std::size_t count) {
        if (control == nullptr) return;
        pending_placed += static_cast<std::int64_t>(count);
        if (pending_placed >= 1024) flush();
    }
    void flush() {
        std::int64_t count = pending_placed;
        pending_placed = 0;
        if (control == nullptr || count <= 0) return;
        if (withheld != nullptr && withheld->load(std::memory_order_relaxed) > 0) {
            const std::int64_t owed = withheld->fetch_sub(count, std::memory_order_relaxed);
            count -= std::clamp<std::int64_t>(owed, 0, count);
        }
        if (count > 0) control->objects_placed.fetch_add(count, std::memory_order_relaxed);
    }
};

}  // namespace tunnel::detail
