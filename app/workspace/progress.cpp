// The progress record's counters: set up as a piece of work starts, read into a report.
#include "app/workspace/progress.hpp"

#include <algorithm>
#include <chrono>

namespace tunnel {

// Keeps the counters of one piece of work and turns them into a report for a thread that watches
// it. A running_calculation resets them and marks the work as running for its own lifetime, while
// report_of reads the atomics without the mutex, so one report may mix values of slightly
// different moments. Start, end and request_stop share the mutex.
progress_report report_of(const calculation_progress& progress) {
    progress_report report;
    report.running = progress.running.load();
    if (!report.running) return report;
    if (progress.kind.load() == work_kind::archive) report.kind = "archive";
    report.try_times = progress.try_times.load();
    report.tries_done = progress.control.tries_done.load();
    // Multiplied as doubles, so large counts cannot overflow. With 10 tries over 50 objects and
    // 125 placed the fraction is 0.25; a zero total leaves it at 0.
    const double total = static_cast<double>(report.try_times) * static_cast<double>(progress.objects.load());
    if (total > 0) {
        report.fraction = std::clamp(static_cast<double>(progress.control.objects_placed.load()) / total, 0.0, 1.0);
    }
    const auto now = steady_ns_now();
    report.elapsed = std::chrono::duration<double>(std::chrono::steady_clock::duration(now - progress.started_ns.load())).count();
    return report;
}

running_calculation::running_calculation(calculation_progress& progress, std::int64_t try_times,
                                         std::size_t objects, work_kind kind)
    : progress_(progress) {
    std::scoped_lock hold(progress_.turn);
    progress_.kind = kind;
    progress_.control.stop = false;
    progress_.control.tries_done = 0;
    progress_.control.objects_placed = 0;
    progress_.try_times = try_times;
    progress_.objects = static_cast<std::int64_t>(objects);
    progress_.started_ns = steady_ns_now();
    // Set last, so that a reader who sees it true also sees the counters already reset.
    progress_.running = true;
}

running_calculation::~running_calculation() {
    std::scoped_lock hold(progress_.turn);
    progress_.running = false;
}

std::int64_t steady_ns_now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

bool request_stop(calculation_progress& progress, std::int64_t arrived_ns) {
    std::scoped_lock hold(progress.turn);
    // Work started at 500 ignores a Stop that arrived at 400; the default arrival time, the
    // greatest value, reaches whatever is running.
    if (!progress.running.load() || progress.started_ns.load() > arrived_ns) return false;
    progress.control.stop = true;
    return true;
}

}  // namespace tunnel
