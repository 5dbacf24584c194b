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
    std::size_t patterns_of_two_or_more = 0;  // patterns of the best try holding two objects or more
    // The adjusted Rand index of this step's division against the previous step's, over all
    // objects; none for the first step of a run.
    std::optional<double> agreement;
};

// The adjusted Rand index of two divisions of the same objects, each given as one pattern
// number per object from 0 to n - 1 (as a clustering numbers them): 1 for the same
// division, near 0 for divisions that agree no more than chance would, negative for less.
// Two divisions that leave no pair of objects together nor apart for chance to tell
// (both all in one pattern, both every object alone, fewer than two objects) are the
// same division and give 1. O(n) time and memory, without a pattern-by-pattern table.
// Throws tunnel::error when the sizes differ or a number lies outside 0..n-1.
double adjusted_rand_index(std::span<const pattern_number> first, std::span<const pattern_number> second);

// Neighbouring steps agree when the adjusted Rand index of their divisions reaches this:
// within a plateau of eps the divisions are the same but for a few objects.
inline constexpr double stable_agreement_min = 0.98;

// The widest run of neighbouring steps over which the division holds still: at least two
// steps, every one with the same number of patterns of two objects or more (above 1), each
// agreeing with the step before it (agreement at least stable_agreement_min). Widest by
// the ratio of its last eps to its first (ties: the lower eps). Within the run the groups
// hold while stragglers still join them as eps grows, so the suggestion `eps` is taken
// from the widest stretch of neighbouring steps of the run that leave the fewest objects
// alone (of equally wide ones the last): its geometric middle, written with the fewest
// significant digits (1 to 3) that stay within a quarter of that stretch (or of one step,
// when it is one step) of it on a log scale.
struct stable_run {
    std::size_t first = 0;  // index of its first step in the points
    std::size_t last = 0;   // and of its last
    std::size_t patterns_of_two_or_more = 0;
    double eps = 0.0;
};
std::optional<stable_run> stable_eps(std::span<const sweep_point> points);

// `value` above zero rounded to `digits` significant decimal digits, as the nearest double.
double round_significant(double value, int digits);

// `count` values from `from` to `to` spaced evenly on a log scale (from itself when count is 1).
std::vector<double> log_spaced(double from, double to, std::size_t count);

// The seed of the clustering at step `step` of a run whose one draw was `seed`.
std::uint64_t sweep_step_seed(std::uint64_t seed, std::size_t step);

// Step `step` of a run whose one draw was `seed`: `file` clustered at `eps` as cluster()
// with the seed sweep_step_seed(seed, step), its point (without the agreement, which needs
// the step before) and its division. Nothing when a stop ended it. The steps of a run are
// independent, so they can be shared among processes.
struct sweep_step_result {
    sweep_point point;
    std::vector<pattern_number> assignment;
};
std::optional<sweep_step_result> sweep_step(const matrix& file, double eps, double h, std::string_view tube_type,
                                            std::string_view type_of_clasterisation, std::int64_t try_times,
                                            std::uint64_t seed, std::size_t step,
                                            const clustering_options& options = {});

// Clusters `file` at every eps of `eps_values` in order, step by step as sweep_step, each
// point with its agreement against the step before. The control's counters run over the
// whole run; a stop ends it, and the points of the steps completed are returned.
std::vector<sweep_point> sweep_eps(const matrix& file, std::span<const double> eps_values, double h,
                                   std::string_view tube_type, std::string_view type_of_clasterisation,
                                   std::int64_t try_times, std::uint64_t seed,
                                   const clustering_options& options = {});

}  // namespace tunnel
