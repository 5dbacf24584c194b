#pragma once
// Ctrl-C (SIGINT), SIGTERM and SIGUSR1 as "Stop": the running calculation ends with the best
// of the tries it completed. The signals are blocked in every thread and taken by one thread
// of its own with sigwait, so nothing runs inside a signal handler. A second Ctrl-C ends the
// process at once, unless the output is already being put in place, which then completes;
// a file being written is removed first, so that nothing half-written is left.
#include <atomic>
#include <mutex>
#include <string>

#include "app/workspace/progress.hpp"

namespace tunnel::cli {

class interrupt_as_stop {
public:
    // Call before any other thread starts (MPI's included), so that every thread inherits the
    // blocked signals.
    explicit interrupt_as_stop(calculation_progress& progress);
    interrupt_as_stop(const interrupt_as_stop&) = delete;
    interrupt_as_stop& operator=(const interrupt_as_stop&) = delete;

    bool interrupted() const { return signal_.load() != 0; }
    // The number of the signal that stopped the run (here or, under mpirun, on another rank
    // that passed it on), or 0. Written by the signal thread and by the ranks.
    std::atomic<int>& signal() { return signal_; }
    int signal_number() const { return signal_.load(); }
    // For a calculation about to start: a signal that came before it stops it at once.
    void carry_into(calculation_progress& progress) const;

    // Creates the temporary file that the output is written to, to be renamed over the
    // target (mkostemp: `name` ends in XXXXXX and is filled in); -1 with errno on failure.
    // A second Ctrl-C from its creation until commit_output removes it before ending the
    // process.
    int open_temporary(std::string& name);
    // The temporary file is gone: nothing to remove.
    void temporary_gone();
    // The temporary file is about to be renamed: from here on a second Ctrl-C leaves the
    // process to complete. Does not return when a second Ctrl-C came first.
    void commit_output();

private:
    std::atomic<int> signal_{0};
    std::mutex output_lock_;
    std::string temporary_;  // being written, "" for none
    bool committed_ = false;
};

}  // namespace tunnel::cli
