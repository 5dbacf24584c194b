// A run of clusterings over a range of eps (see sweep.hpp): its steps and the stable run.
#include "mathmodel/sweep.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mathmodel/error.hpp"

namespace tunnel {

// Clusters a table at a series of eps values, compares each division with the one before, and
// picks an eps from the widest range where the division holds still. The eps values can come from
// log_spaced; sweep_eps takes them one by one through sweep_step and links neighbours by
// adjusted_rand_index. The steps share no state except the previous division, which sweep_eps
// keeps for the comparison. The finished points go to stable_eps, which measures widths as the log
// of last eps over first and so expects them in ascending order.
std::vector<double> log_spaced(double from, double to, std::size_t count) {
    // Written as a negated comparison so that NaN is refused as well.
    if (!(from > 0) || !(to > 0) || !std::isfinite(from) || !std::isfinite(to))
        throw error("log_spaced: the range must lie above zero");
    std::vector<double> values(count);
    const double low = std::log(from), high = std::log(to);
    for (std::size_t k = 0; k < count; ++k) {
        // The two ends are returned as given, since exp of a log may miss them by a rounding. A
        // count of 1 takes the first case, so the division by count - 1 is not reached with zero.
        values[k] = k == 0 ? from
                    : k + 1 == count ? to
                                     : std::exp(low + (high - low) * static_cast<double>(k) / static_cast<double>(count - 1));
    }
    return values;
}

// The step is multiplied by an odd constant and the mixing is reversible, so different steps of
// one seed cannot get the same result. Counting steps from 1 keeps seed 0 at step 0 from feeding
// in zero, which would come out as zero.
std::uint64_t sweep_step_seed(std::uint64_t seed, std::size_t step) {
    // splitmix64 of the seed moved on by the step: independent seeds for neighbouring steps
    std::uint64_t z = seed + 0x9e3779b97f4a7c15ull * (static_cast<std::uint64_t>(step) + 1);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

std::optional<sweep_step_result> sweep_step(const matrix& file, double eps, double h, std::string_view tube_type,
                                            std::string_view type_of_clasterisation, std::int64_t try_times,
                                            std::uint64_t seed, std::size_t step, const clustering_options& options) {
    if (options.control && options.control->stop.load()) return std::nullopt;
    clustering_result result;
    try {
        result = cluster(file, eps, h, tube_type, type_of_clasterisation, try_times, sweep_step_seed(seed, step),
                         options);
    } catch (const error&) {
        // An error that arrives once a stop is set counts as the stop; any other goes on to the
        // caller.
        if (options.control && options.control->stop.load()) return std::nullopt;
        throw;
    }
    // A division from fewer tries is dropped, so that all points of a run rest on the same number
    // of tries.
    if (result.tries_completed < try_times) return std::nullopt;  // stopped within this step
    sweep_step_result done;
    done.point.eps = eps;
    done.point.quality = result.quality;
    // Indexed by pattern number, which relies on numbers from 0 to n - 1. Sizes 3, 1, 0, 0 give
    // two patterns, one object alone and one pattern of two or more.
    std::vector<std::size_t> sizes(result.assignment.size(), 0);
    for (const pattern_number number : result.assignment) ++sizes[static_cast<std::size_t>(number)];
    for (const std::size_t size : sizes) {
        if (size > 0) ++done.point.patterns;
        if (size == 1) ++done.point.alone;
        if (size >= 2) ++done.point.patterns_of_two_or_more;
    }
    done.assignment = std::move(result.assignment);
    return done;
}

std::vector<sweep_point> sweep_eps(const matrix& file, std::span<const double> eps_values, double h,
                                   std::string_view tube_type, std::string_view type_of_clasterisation,
                                   std::int64_t try_times, std::uint64_t seed, const clustering_options& options) {
    std::vector<sweep_point> points;
    points.reserve(eps_values.size());
    std::vector<pattern_number> previous;  // the division of the step before
    for (std::size_t step = 0; step < eps_values.size(); ++step) {
        auto done = sweep_step(file, eps_values[step], h, tube_type, type_of_clasterisation, try_times, seed, step,
                               options);
        // Ending at the first unfinished step leaves the points as an unbroken run from the first
        // eps.
        if (!done) break;
        // Must come before the division is moved into previous, which still holds that of the step
        // before.
        if (!points.empty()) done->point.agreement = adjusted_rand_index(previous, done->assignment);
        previous = std::move(done->assignment);
        points.push_back(done->point);
    }
    return points;
}

namespace {

// Pairs among `count` objects.
long double pairs(std::size_t count) {
    // Taking off 1 only above zero keeps an unsigned 0 from wrapping; 4 objects give 6 pairs. The
    // product is formed in long double, so it cannot overflow an integer.
    return static_cast<long double>(count) * static_cast<long double>(count - (count > 0)) / 2;
}

// Sizes by pattern number, refusing numbers outside the range; the index casts in
// adjusted_rand_index rely on this having run first.
std::vector<std::size_t> pattern_sizes_checked(std::span<const pattern_number> numbers) {
    std::vector<std::size_t> sizes(numbers.size(), 0);
    for (const pattern_number number : numbers) {
        if (number < 0 || static_cast<std::size_t>(number) >= numbers.size()) {
            throw error("adjusted_rand_index: pattern number " + std::to_string(number) + " lies outside 0 to " +
                        std::to_string(numbers.size()) + " - 1");
        }
        ++sizes[static_cast<std::size_t>(number)];
    }
    return sizes;
}

}  // namespace

// Counts the pairs kept together by both divisions and by each, then scales the first count
// between its chance value and its ceiling. For 0, 0, 1, 1 against 0, 0, 1, 2 the counts are 1, 2
// and 1 of 6 pairs: expected 1/3, ceiling 1.5, index 4/7.
double adjusted_rand_index(std::span<const pattern_number> first, std::span<const pattern_number> second) {
    if (first.size() != second.size()) {
        throw error("adjusted_rand_index: " + std::to_string(first.size()) + " and " + std::to_string(second.size()) +
                    " objects");
    }
    const std::size_t n = first.size();
    const std::vector<std::size_t> first_sizes = pattern_sizes_checked(first);
    const std::vector<std::size_t> second_sizes = pattern_sizes_checked(second);

    // The objects ordered by their first pattern (a counting sort); within each first pattern
    // the objects are counted by their second pattern in one reused row of counters, so the
    // nonzero cells of the table are visited once each and the table is never laid out whole.
    std::vector<std::size_t> start(n + 1, 0);
    for (std::size_t k = 0; k < n; ++k) start[k + 1] = start[k] + first_sizes[k];
    std::vector<std::size_t> order(n);
    {
        // A copy to advance while placing, because start is read again below as the bounds of each
        // pattern.
        std::vector<std::size_t> next(start.begin(), start.end() - 1);
        for (std::size_t object = 0; object < n; ++object) order[next[static_cast<std::size_t>(first[object])]++] = object;
    }
    long double together_in_both = 0;
    // All zero whenever a new first pattern begins; clearing just the touched cells keeps the
    // total work linear.
    std::vector<std::size_t> cell(n, 0);
    std::vector<std::size_t> touched;
    for (std::size_t k = 0; k < n; ++k) {
        if (first_sizes[k] < 2) continue;  // a pattern of one object has no pair
        touched.clear();
        for (std::size_t at = start[k]; at < start[k + 1]; ++at) {
            const auto other = static_cast<std::size_t>(second[order[at]]);
            if (cell[other]++ == 0) touched.push_back(other);
        }
        for (const std::size_t other : touched) {
            together_in_both += pairs(cell[other]);
            cell[other] = 0;
        }
    }
    long double together_in_first = 0, together_in_second = 0;
    for (const std::size_t size : first_sizes) together_in_first += pairs(size);
    for (const std::size_t size : second_sizes) together_in_second += pairs(size);

    const long double all = pairs(n);
    // With fewer than two objects there are no pairs; expected and ceiling are then both 0, and
    // the result is 1.
    const long double expected = all > 0 ? together_in_first * together_in_second / all : 0;
    const long double most = (together_in_first + together_in_second) / 2;
    // Zero only when both divisions put every pair alike: all together, or all apart.
    if (most - expected <= 0) return 1.0;
    return static_cast<double>((together_in_both - expected) / (most - expected));
}

// Goes through decimal text, so the result is the double nearest to the short decimal, without the
// error of scaling by powers of ten: 1234 to 2 digits gives 1200.
double round_significant(double value, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    return std::strtod(text, nullptr);
}

// Cuts the points into runs that each reach as far as they can, keeps the widest, then chooses an
// eps inside it.
std::optional<stable_run> stable_eps(std::span<const sweep_point> points) {
    std::optional<stable_run> best;
    double best_width = 0;
    for (std::size_t first = 0; first < points.size();) {
        const std::size_t count = points[first].patterns_of_two_or_more;
        // The agreement of a run's first step is not asked for, since it compares with a step
        // outside the run.
        std::size_t last = first;
        while (last + 1 < points.size() && points[last + 1].patterns_of_two_or_more == count &&
               points[last + 1].agreement && *points[last + 1].agreement >= stable_agreement_min) {
            ++last;
        }
        if (count > 1 && last > first && points[first].eps > 0) {
            const double width = std::log(points[last].eps / points[first].eps);
            // On an evenly spaced log grid, runs of equal length can differ by rounding; the
            // margin lets the earlier one stand.
            if (!best || width > best_width * (1 + 1e-9)) {
                best = stable_run{first, last, count, 0.0};
                best_width = width;
            }
        }
        first = last + 1;
    }
    if (!best) return best;
    std::size_t fewest = points[best->first].alone;
    for (std::size_t k = best->first; k <= best->last; ++k) fewest = std::min(fewest, points[k].alone);
    // The widest stretch of neighbouring steps that leave the fewest alone; of equally wide
    // ones the last, where the stragglers have joined.
    std::size_t low_step = best->first, high_step = best->first;
    for (std::size_t k = best->first; k <= best->last;) {
        if (points[k].alone != fewest) {
            ++k;
            continue;
        }
        std::size_t end = k;
        while (end + 1 <= best->last && points[end + 1].alone == fewest) ++end;
        // The first test replaces the starting guess when that step is not among the fewest. With
        // alone counts 5, 3, 3, 2, 2, 4, 2, 2 the stretch of steps 3 to 4 is taken first, then 6
        // to 7, equally long and later.
        if (points[low_step].alone != fewest || end - k >= high_step - low_step) low_step = k, high_step = end;
        k = end + 1;
    }
    const double low = std::log(points[low_step].eps), high = std::log(points[high_step].eps);
    // The mean log distance between steps of the run; a run has at least two steps, so the divisor
    // is not zero.
    const double one_step = std::log(points[best->last].eps / points[best->first].eps) /
                            static_cast<double>(best->last - best->first);
    // A stretch of a single step has no width, so one step stands in for it; otherwise hardly any
    // rounded value would be accepted.
    const double middle = (low + high) / 2, reach = std::max(high - low, one_step) / 4;
    // Three digits stand when neither shorter form below is close enough.
    best->eps = round_significant(std::exp(middle), 3);
    for (int digits = 1; digits < 3; ++digits) {
        // Rounds the middle afresh, not the three-digit value, to avoid rounding twice. For a
        // stretch from 0.20 to 0.30 with steps no wider, the middle is about 0.245 and the reach
        // about 0.101 in logs: 0.2 is 0.203 away and fails, 0.24 is 0.020 away and is taken.
        const double rounded = round_significant(std::exp(middle), digits);
        if (std::abs(std::log(rounded) - middle) <= reach) {
            best->eps = rounded;
            break;
        }
    }
    return best;
}

}  // namespace tunnel
