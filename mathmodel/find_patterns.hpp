#pragma once
// The clustering operation: find_patterns, cluster and the tube test check_pattern.
//
// Randomized tunnel (tube) clustering is a pure function of a matrix, five parameters and
// a random source. This header brings the types it takes and gives (types.hpp) and the
// quality that rates its divisions (quality.hpp), so that a caller of the operation
// includes this one header.
#include "mathmodel/quality.hpp"
#include "mathmodel/types.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tunnel {

// The process-wide random source, seeded from the operating system at first use.
random_source& process_random_source();

// The tries of a call, each with try_generator(seed, its index), run on options.threads
// threads; the result does not depend on the number of threads. The best try wins, the
// lowest-numbered on a tie (a NaN quality, which only overflowing sums can give, ranks
// below every number). A stop abandons the tries under way: the result is the best of
// the tries completed, or, when none has, tunnel::error "calculation stopped". Other
// failures as find_patterns (checked first, so invalid input fails even when stopped),
// and a try range outside 0 <= first_try < end_try <= try_times.
clustering_result cluster(const matrix& file, double eps, double h, std::string_view tube_type,
                          std::string_view type_of_clasterisation, std::int64_t try_times,
                          std::uint64_t seed, const clustering_options& options = {});

// One pattern number per row of `file`, numbered 0..K-1 in creation order, from the
// best of `try_times` tries (the earliest on a tie): cluster() with one draw from `random`. Throws tunnel::error on no rows,
// try_times < 1, a combined tube without working coordinates, a non-finite value in
// `file` (naming its row and column) and a negative or non-finite eps or h.
std::vector<pattern_number> find_patterns(const matrix& file, double eps = 0.01, double h = 0.0,
                                          std::string_view tube_type = "fixed",
                                          std::string_view type_of_clasterisation = "abs",
                                          std::int64_t try_times = 100,
                                          random_source& random = process_random_source(),
                                          const clustering_options& options = {});

// Tube test: one flag per row of `rows`: inside the tube of half-widths `d` around `base_vector`.
std::vector<bool> check_pattern(std::span<const double> base_vector, const matrix& rows,
                                std::span<const double> d);

}  // namespace tunnel
