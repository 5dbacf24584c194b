#pragma once
// Work of one call shared out over a few threads.
#include <exception>
#include <thread>
#include <vector>

namespace tunnel::detail {

// Runs work(t) for t from 0 to count - 1, each on a thread of its own (t = 0 on the
// caller's), and rethrows a failure, that of the lowest t, once all have ended. Where a thread cannot be
// started, halt() is called, so that those already running may end early, and the failure
// is rethrown once they have.
template <class Work, class Halt>
void on_threads(unsigned count, Work work, Halt halt) {
    if (count <= 1) {
        work(0u);
        return;
    }
    std::vector<std::exception_ptr> failures(count);
    const auto guarded = [&](unsigned t) {
        try {
            work(t);
        } catch (...) {
            failures[t] = std::current_exception();
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(count - 1);
    try {
        for (unsigned t = 1; t < count; ++t) pool.emplace_back(guarded, t);
    } catch (...) {
        halt();
        for (auto& thread : pool) thread.join();
        throw;
    }
    guarded(0);
    for (auto& thread : pool) thread.join();
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

template <class Work>
void on_threads(unsigned count, Work work) {
    on_threads(count, work, [] {});
}

}  // namespace tunnel::detail
