#pragma once
// The tries of a call on several threads.
#include "mathmodel/detail/call_setup.hpp"

#include <cstdint>

namespace tunnel::detail {

// The tries [first, end) of a call.
struct try_range {
    std::int64_t first = 0, end = 0;
};

// Runs the tries of `range`, try t with try_generator(seed, t), on options.threads
// threads, and returns the best (see cluster()); throws "calculation stopped" when a stop
// came before any try completed.
clustering_result run_tries(const call_setup& p, try_range range, std::uint64_t seed,
                            const clustering_options& options);

}  // namespace tunnel::detail
