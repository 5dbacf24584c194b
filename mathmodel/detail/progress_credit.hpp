#pragma once
// Progress of one piece of a call's work done on several threads at once.
//
// The piece is worth `credit` objects of the control's objects_placed, paid out as its
// `total` units of work are done, from any thread, never more than once.

#include "mathmodel/types.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tunnel::detail {

struct progress_credit {
    clustering_control* control;
    std::int64_t credit;
    double total;  // units of work in the whole piece
    std::atomic<std::int64_t> done{0}, reported{0};

    // Adds `units` done and pays out what they earned.
    void add(std::size_t units) {
        const std::int64_t now = done.fetch_add(static_cast<std::int64_t>(units), std::memory_order_relaxed) +
                                 static_cast<std::int64_t>(units);
        if (control == nullptr) return;
        const auto due = std::min(credit, static_cast<std::int64_t>(static_cast<double>(credit) * static_cast<double>(now) / total));
        std::int64_t before = reported.load(std::memory_order_relaxed);
        while (before < due && !reported.compare_exchange_weak(before, due, std::memory_order_relaxed)) {
        }
        if (before < due) control->objects_placed.fetch_add(due - before, std::memory_order_relaxed);
    }

    // Pays out the rest of the credit, at the end or when the work is left out.
    void finish() {
        done.store(static_cast<std::int64_t>(total), std::memory_order_relaxed);
        add(0);
    }
};

}  // namespace tunnel::detail
