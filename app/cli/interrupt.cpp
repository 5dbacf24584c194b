// Ctrl-C, SIGTERM and SIGUSR1 taken by a thread of its own with sigwait and passed on as a stop.
#include "app/cli/interrupt.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>

namespace tunnel::cli {

interrupt_as_stop::interrupt_as_stop(calculation_progress& progress) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Lives as long as the process; a thread blocked in sigwait does not hold up its end.
    std::thread([this, &progress, set] {
        for (;;) {
            int number = 0;
            if (sigwait(&set, &number) != 0) return;
            int none = 0;
            if (signal_.compare_exchange_strong(none, number)) {
                progress.control.stop = true;
                continue;
            }
            progress.control.stop = true;
            // A scheduler's SIGTERM after its SIGUSR1 must not cost the output: only a second
            // Ctrl-C, the user's own impatience, ends the process at once.
            if (number != SIGINT) continue;
            std::lock_guard hold(output_lock_);
            if (committed_) continue;  // the output is being put in place; it ends by itself
            if (!temporary_.empty()) unlink(temporary_.c_str());
            _exit(128 + SIGINT);
        }
    }).detach();
}

void interrupt_as_stop::carry_into(calculation_progress& progress) const {
    if (interrupted()) progress.control.stop = true;
}

int interrupt_as_stop::open_temporary(std::string& name) {
    std::lock_guard hold(output_lock_);
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) temporary_ = name;
    return fd;
}

void interrupt_as_stop::temporary_gone() {
    std::lock_guard hold(output_lock_);
    temporary_.clear();
}

void interrupt_as_stop::commit_output() {
    std::lock_guard hold(output_lock_);
    committed_ = true;
}

}  // namespace tunnel::cli
