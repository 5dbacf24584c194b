// The tries of a call on several threads, and the two rules that tie them to the call:
// each try's generator and which try beats which.
//
// Each thread takes the next try index from a shared counter and runs it with that
// index's own generator, keeping its best try; the best of the threads' bests is chosen
// by quality and then by index, so which thread ran which try, and how many threads
// there were, cannot change the result.
#include "mathmodel/detail/tries.hpp"

#include "mathmodel/detail/one_try.hpp"
#include "mathmodel/detail/threads.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <utility>
#include <vector>

namespace tunnel {

bool beats(double qa, std::int64_t a, double qb, std::int64_t b) {
    const bool nan_a = std::isnan(qa), nan_b = std::isnan(qb);
    if (nan_a != nan_b) return nan_b;
    if (!nan_a && qa != qb) return qa > qb;
    return a < b;
}

random_source try_generator(std::uint64_t seed, std::int64_t index) {
    const auto i = static_cast<std::uint64_t>(index);
    std::seed_seq seeds{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                        static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i >> 32)};
    return random_source(seeds);
}

}  // namespace tunnel

namespace tunnel::detail {

clustering_result run_tries(const call_setup& p, try_range range, std::uint64_t seed,
                            const clustering_options& options) {
    clustering_control* control = options.control;
    unsigned threads = options.threads != 0 ? options.threads : std::thread::hardware_concurrency();
    threads = std::max(threads, 1u);
    if (static_cast<std::int64_t>(threads) > range.end - range.first)
        threads = static_cast<unsigned>(range.end - range.first);

    struct thread_best {
        double quality = 0.0;
        std::int64_t index = -1;
        std::vector<pattern_number> assignment;
        std::int64_t completed = 0;
    };
    std::vector<thread_best> bests(threads);
    std::atomic<std::int64_t> next_try{range.first};
    std::atomic<bool> failed{false};
    std::atomic<std::int64_t> withheld{p.credit};

    const auto work = [&](unsigned w) {
        thread_best& best = bests[w];
        try_context context{control, &failed, &withheld};
        try {
            try_state state;
            while (!context.halted()) {
                const std::int64_t t = next_try.fetch_add(1, std::memory_order_relaxed);
                if (t >= range.end) break;
                random_source random = try_generator(seed, t);
                const auto quality = run_try(p, state, random, context);
                context.flush();
                if (!quality) break;
                ++best.completed;
                if (best.index < 0 || beats(*quality, t, best.quality, best.index)) {
                    best.quality = *quality;
                    best.index = t;
                    best.assignment.swap(state.assignment);
                }
                if (control != nullptr) control->tries_done.fetch_add(1, std::memory_order_relaxed);
            }
        } catch (...) {
            // The others stop at their next pass; on_threads rethrows this once they have.
            failed.store(true, std::memory_order_relaxed);
            context.flush();
            throw;
        }
        context.flush();
    };

    on_threads(threads, work, [&] { failed.store(true); });

    clustering_result result;
    thread_best* winner = nullptr;
    for (auto& best : bests) {
        result.tries_completed += best.completed;
        if (best.index >= 0 &&
            (winner == nullptr || beats(best.quality, best.index, winner->quality, winner->index)))
            winner = &best;
    }
    if (winner == nullptr) throw_stopped();
    result.assignment = std::move(winner->assignment);
    result.quality = winner->quality;
    result.best_try = winner->index;
    return result;
}

}  // namespace tunnel::detail
