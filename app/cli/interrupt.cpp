// Ctrl-C taken by a thread of its own with sigwait and passed on as a stop.
#include "app/cli/interrupt.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace tunnel::cli {

interrupt_as_stop::interrupt_as_stop(calculation_progress& progress) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Lives as long as the process; a thread blocked in sigwait does not hold up its end.
    std::thread([this, &progress, set] {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) return;
        interrupted_ = true;
        progress.control.stop = true;
        if (sigwait(&set, &signal) == 0) _exit(130);
    }).detach();
}

void interrupt_as_stop::carry_into(calculation_progress& progress) const {
    if (interrupted()) progress.control.stop = true;
}

}  // namespace tunnel::cli
