#pragma once
// A run of clusterings over a range of eps: how the division changes with the tube's width.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "mathmodel/find_patterns.hpp"

namespace tunnel {

struct sweep_point {
    double eps = 0.0;
    std::size_t patterns = 0;  // K of the best try
    std::size_t alone = 0;     // objects that the best try left in a pattern of their own
    double quality = 0.0;      // of the best try
};

// `count` values from `from` to `to` spaced evenly on a log scale (from itself when count is 1).
std::vector<double> log_spaced(double from, double to, std::size_t count);

// The seed of the clustering at step `step` of a run whose one draw was `seed`.
std::uint64_t sweep_step_seed(std::uint64_t seed, std::size_t step);

// Step `step` of a run whose one draw was `seed`: `file` clustered at `eps` as cluster()
// with the seed sweep_step_seed(seed, step). Nothing when a stop ended it. The steps of a
// run are independent, so they can be shared among processes.
std::optional<sweep_point> sweep_step(const matrix& file, double eps, double h, std::string_view tube_type,
                                      std::string_view type_of_clasterisation, std::int64_t try_times,
                                      std::uint64_t seed, std::size_t step, const clustering_options& options = {});

// Clusters `file` at every eps of `eps_values` in order, step by step as sweep_step. The
// control's counters run over the whole run; a stop ends it, and the points of the steps
// completed are returned.
std::vector<sweep_point> sweep_eps(const matrix& file, std::span<const double> eps_values, double h,
                                   std::string_view tube_type, std::string_view type_of_clasterisation,
                                   std::int64_t try_times, std::uint64_t seed,
                                   const clustering_options& options = {});

}  // namespace tunnel
