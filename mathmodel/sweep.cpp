#include "mathmodel/sweep.hpp"

#include <algorithm>
#include <cmath>

#include "mathmodel/error.hpp"

namespace tunnel {

std::vector<double> log_spaced(double from, double to, std::size_t count) {
    if (!(from > 0) || !(to > 0) || !std::isfinite(from) || !std::isfinite(to))
        throw error("log_spaced: the range must lie above zero");
    std::vector<double> values(count);
    const double low = std::log(from), high = std::log(to);
    for (std::size_t k = 0; k < count; ++k) {
        values[k] = k == 0 ? from
                    : k + 1 == count ? to
                                     : std::exp(low + (high - low) * static_cast<double>(k) / static_cast<double>(count - 1));
    }
    return values;
}

std::uint64_t sweep_step_seed(std::uint64_t seed, std::size_t step) {
    // splitmix64 of the seed moved on by the step: independent seeds for neighbouring steps
    std::uint64_t z = seed + 0x9e3779b97f4a7c15ull * (static_cast<std::uint64_t>(step) + 1);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

std::optional<sweep_point> sweep_step(const matrix& file, double eps, double h, std::string_view tube_type,
                                      std::string_view type_of_clasterisation, std::int64_t try_times,
                                      std::uint64_t seed, std::size_t step, const clustering_options& options) {
    if (options.control && options.control->stop.load()) return std::nullopt;
    clustering_result result;
    try {
        result = cluster(file, eps, h, tube_type, type_of_clasterisation, try_times, sweep_step_seed(seed, step),
                         options);
    } catch (const error&) {
        if (options.control && options.control->stop.load()) return std::nullopt;
        throw;
    }
    if (result.tries_completed < try_times) return std::nullopt;  // stopped within this step
    sweep_point point{eps, 0, 0, result.quality};
    std::vector<std::size_t> sizes(result.assignment.size(), 0);
    for (const pattern_number number : result.assignment) ++sizes[static_cast<std::size_t>(number)];
    for (const std::size_t size : sizes) {
        if (size > 0) ++point.patterns;
        if (size == 1) ++point.alone;
    }
    return point;
}

std::vector<sweep_point> sweep_eps(const matrix& file, std::span<const double> eps_values, double h,
                                   std::string_view tube_type, std::string_view type_of_clasterisation,
                                   std::int64_t try_times, std::uint64_t seed, const clustering_options& options) {
    std::vector<sweep_point> points;
    points.reserve(eps_values.size());
    for (std::size_t step = 0; step < eps_values.size(); ++step) {
        auto point = sweep_step(file, eps_values[step], h, tube_type, type_of_clasterisation, try_times, seed, step,
                                options);
        if (!point) break;
        points.push_back(*point);
    }
    return points;
}

}  // namespace tunnel
