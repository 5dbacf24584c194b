#pragma once
// Ctrl-C (SIGINT) as "Stop": the running calculation ends with the best of the tries it
// completed. The signal is blocked in every thread and taken by one thread of its own with
// sigwait, so nothing runs inside a signal handler. A second Ctrl-C ends the process at once.
#include <atomic>

#include "app/workspace/progress.hpp"

namespace tunnel::cli {

class interrupt_as_stop {
public:
    // Call before any other thread starts, so that every thread inherits the blocked signal.
    explicit interrupt_as_stop(calculation_progress& progress);
    interrupt_as_stop(const interrupt_as_stop&) = delete;
    interrupt_as_stop& operator=(const interrupt_as_stop&) = delete;

    bool interrupted() const { return interrupted_.load(); }
    // For a calculation about to start: a Ctrl-C that came before it stops it at once.
    void carry_into(calculation_progress& progress) const;

private:
    std::atomic<bool> interrupted_{false};
};

}  // namespace tunnel::cli
