// Randomized tunnel clustering.
//
// One try places the objects pass by pass: a base is drawn among the unplaced objects,
// the tube of half-widths around its working row collects the unplaced objects inside
// it, and they form the next pattern. The try with the greatest quality wins, the
// earliest on a tie; only the best assignment so far is kept.
#include "mathmodel/find_patterns.hpp"

#include "mathmodel/error.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>
#include <string>

namespace tunnel {
namespace {

enum class tube_kind { fixed, adaptive, combined };

tube_kind tube_of(std::string_view tube_type) {
    if (tube_type == "fixed") return tube_kind::fixed;
    if (tube_type == "adaptive") return tube_kind::adaptive;
    return tube_kind::combined;
}

std::string number_text(double value) {
    char buffer[32];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc{} ? std::string(buffer, end) : std::string("?");
}

void check_shape(const matrix& m, const char* who) {
    if (m.values.size() != m.rows * m.cols)
        throw error(std::string(who) + ": matrix holds " + std::to_string(m.values.size()) +
                    " values, but " + std::to_string(m.rows) + " rows of " +
                    std::to_string(m.cols) + " columns need " + std::to_string(m.rows * m.cols));
}

// Column means of k rows of `cols` reals, row i at data + row_of(i) * cols, written to
// `mean`; returns the sum of squared deviations from the means divided by k.
// Two passes (means, then deviations) keep the scatter of tight groups accurate.
template <class RowOf>
double mean_and_scatter(const double* data, std::size_t cols, std::size_t k, RowOf row_of,
                        double* mean) {
    std::fill(mean, mean + cols, 0.0);
    for (std::size_t i = 0; i < k; ++i) {
        const double* x = data + row_of(i) * cols;
        for (std::size_t c = 0; c < cols; ++c) mean[c] += x[c];
    }
    const double count = static_cast<double>(k);
    for (std::size_t c = 0; c < cols; ++c) mean[c] /= count;
    double sum = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
        const double* x = data + row_of(i) * cols;
        for (std::size_t c = 0; c < cols; ++c) {
            const double dev = x[c] - mean[c];
            sum += dev * dev;
        }
    }
    return sum / count;
}

// Spread of k centres of `cols` reals stored row after row in `centres`: the sum of the
// squared distances over all pairs, divided by 2 k^2. Over pairs i < j,
// sum |P_i - P_j|^2 = k * sum |P_i - mean|^2, so the spread is (sum |P_i - mean|^2) / 2k,
// which takes k * cols steps instead of k^2 * cols.
double centre_spread(const double* centres, std::size_t k, std::size_t cols,
                     std::vector<double>& mean) {
    if (k < 2) return 0.0;
    mean.resize(cols);
    const double scatter =
        mean_and_scatter(centres, cols, k, [](std::size_t i) { return i; }, mean.data());
    // scatter = sum |P_i - mean|^2 / k
    return scatter / 2.0;
}

// Tube test against per-coordinate limits: limit_0 = d_0, limit_j = min(d_j, d_{j-1}).
// A NaN difference counts as outside.
inline bool inside_tube(const double* base, const double* x, const double* limit,
                        std::size_t cols) {
    for (std::size_t j = 0; j < cols; ++j)
        if (!(std::abs(base[j] - x[j]) <= limit[j])) return false;
    return true;
}

void limits_from_half_widths(std::span<const double> d, double* limit) {
    for (std::size_t j = 0; j < d.size(); ++j) limit[j] = j == 0 ? d[0] : std::min(d[j], d[j - 1]);
}

void half_widths(tube_kind tube, const double* base, std::size_t cols, double eps, double h,
                 double* d) {
    switch (tube) {
        case tube_kind::fixed:
            std::fill(d, d + cols, eps);
            break;
        case tube_kind::adaptive:
            for (std::size_t j = 0; j < cols; ++j) d[j] = std::abs(base[j]) * eps + h;
            break;
        case tube_kind::combined: {
            double greatest = 0.0;
            for (std::size_t j = 0; j < cols; ++j) greatest = std::max(greatest, std::abs(base[j]));
            std::fill(d, d + cols, greatest * eps + h);
            break;
        }
    }
}

}  // namespace

random_source& process_random_source() {
    static random_source source = [] {
        std::random_device device;
        std::seed_seq seeds{device(), device(), device(), device(),
                            device(), device(), device(), device()};
        return random_source(seeds);
    }();
    return source;
}

std::vector<bool> check_pattern(std::span<const double> base_vector, const matrix& rows,
                                std::span<const double> d) {
    check_shape(rows, "check_pattern");
    if (base_vector.size() != rows.cols || d.size() != rows.cols)
        throw error("check_pattern: base row has " + std::to_string(base_vector.size()) +
                    " coordinates and half-widths " + std::to_string(d.size()) +
                    ", but the rows have " + std::to_string(rows.cols));
    std::vector<double> limit(d.size());
    limits_from_half_widths(d, limit.data());
    std::vector<bool> flags(rows.rows);
    for (std::size_t i = 0; i < rows.rows; ++i)
        flags[i] = inside_tube(base_vector.data(), rows.values.data() + i * rows.cols,
                               limit.data(), rows.cols);
    return flags;
}

double functional1(const std::vector<std::vector<double>>& patterns) {
    if (patterns.empty()) return 0.0;
    const std::size_t cols = patterns.front().size();
    std::vector<double> flat;
    flat.reserve(patterns.size() * cols);
    for (const auto& p : patterns) {
        if (p.size() != cols)
            throw error("functional1: centres of unequal length (" + std::to_string(cols) +
                        " and " + std::to_string(p.size()) + ")");
        flat.insert(flat.end(), p.begin(), p.end());
    }
    std::vector<double> mean;
    return centre_spread(flat.data(), patterns.size(), cols, mean);
}

double functional2(const matrix& vectors) {
    check_shape(vectors, "functional2");
    if (vectors.rows == 0) throw error("functional2: no rows");
    std::vector<double> mean(vectors.cols);
    return mean_and_scatter(vectors.values.data(), vectors.cols, vectors.rows,
                            [](std::size_t i) { return i; }, mean.data());
}

random_source try_generator(std::uint64_t seed, std::int64_t index) {
    std::seed_seq seeds{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                        static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(index >> 32)};
    return random_source(seeds);
}

std::vector<pattern_number> find_patterns(const matrix& file, double eps, double h,
                                          std::string_view tube_type,
                                          std::string_view type_of_clasterisation,
                                          std::int64_t try_times, random_source& random,
                                          const clustering_options& options) {
    const std::uint64_t seed = random();
    return cluster(file, eps, h, tube_type, type_of_clasterisation, try_times, seed, options).assignment;
}

clustering_result cluster(const matrix& file, double eps, double h, std::string_view tube_type,
                          std::string_view type_of_clasterisation, std::int64_t try_times,
                          std::uint64_t seed, const clustering_options& options) {
    clustering_control* control = options.control;
    const std::size_t n = file.rows;
    const std::size_t m = file.cols;
    if (n == 0) throw error("find_patterns: no objects to cluster");
    check_shape(file, "find_patterns");
    if (try_times < 1)
        throw error("find_patterns: try_times must be at least 1, got " + std::to_string(try_times));
    if (!std::isfinite(eps) || eps < 0)
        throw error("find_patterns: eps must be finite and not negative, got " + number_text(eps));
    if (!std::isfinite(h) || h < 0)
        throw error("find_patterns: h must be finite and not negative, got " + number_text(h));
    for (std::size_t i = 0; i < n * m; ++i)
        if (!std::isfinite(file.values[i]))
            throw error("find_patterns: value " + number_text(file.values[i]) + " in object row " +
                        std::to_string(i / m + 1) + ", indicator column " +
                        std::to_string(i % m + 1) +
                        " (counted from 1) is not finite; every value must be a finite number");

    const bool steps = type_of_clasterisation == "tan";
    const tube_kind tube = tube_of(tube_type);
    const std::size_t wm = steps ? (m > 0 ? m - 1 : 0) : m;  // working coordinates
    if (tube == tube_kind::combined && wm == 0)
        throw error(std::string("find_patterns: the combined tube needs at least one working "
                                "coordinate, but value type \"") +
                    (steps ? "tan" : "abs") + "\" over " + std::to_string(m) +
                    " indicator(s) leaves none");

    // Working rows: the input rows themselves, or their first differences for "tan".
    std::vector<double> differences;
    const double* work = file.values.data();
    if (steps) {
        differences.resize(n * wm);
        for (std::size_t i = 0; i < n; ++i) {
            const double* x = file.values.data() + i * m;
            double* w = differences.data() + i * wm;
            for (std::size_t j = 0; j < wm; ++j) w[j] = x[j + 1] - x[j];
        }
        work = differences.data();
    }
    const double* input = file.values.data();

    std::vector<pattern_number> assignment(n), best(n);
    double best_quality = 0.0;
    std::vector<std::size_t> unplaced, members;
    unplaced.reserve(n);
    members.reserve(n);
    std::vector<double> d(wm), limit(wm), centres, scratch, ordered_centres;
    std::vector<double> scatters;            // per pattern, in creation order
    std::vector<std::size_t> first_members;  // lowest object of each pattern
    std::vector<std::size_t> order;

    std::int64_t completed = 0;
    for (std::int64_t t = 0; t < try_times; ++t) {
        random_source random = try_generator(seed, t);
        if (control && control->stop.load()) break;
        unplaced.resize(n);
        std::iota(unplaced.begin(), unplaced.end(), std::size_t{0});
        centres.clear();
        scatters.clear();
        first_members.clear();
        pattern_number pattern_num = 0;

        bool abandoned = false;
        while (!unplaced.empty()) {
            if (control && control->stop.load(std::memory_order_relaxed)) {
                abandoned = true;
                break;
            }
            std::uniform_int_distribution<std::size_t> pick(0, unplaced.size() - 1);
            const std::size_t base = unplaced[pick(random)];
            const double* b = work + base * wm;
            half_widths(tube, b, wm, eps, h, d.data());
            limits_from_half_widths(d, limit.data());

            // Members go to `members`, the rest stay in `unplaced` in ascending order.
            // The base always joins: within the domain it lies in its own tube anyway,
            // and forcing it guarantees progress even if a difference overflows.
            members.clear();
            std::size_t kept = 0;
            const std::size_t u = unplaced.size();
            for (std::size_t p = 0; p < u; ++p) {
                const std::size_t i = unplaced[p];
                if (i == base || inside_tube(b, work + i * wm, limit.data(), wm))
                    members.push_back(i);
                else
                    unplaced[kept++] = i;
            }
            unplaced.resize(kept);

            for (const std::size_t i : members) assignment[i] = pattern_num;
            const std::size_t offset = centres.size();
            centres.resize(offset + m);
            scatters.push_back(mean_and_scatter(
                input, m, members.size(), [&](std::size_t k) { return members[k]; },
                centres.data() + offset));
            first_members.push_back(members.front());  // members are in ascending order
            ++pattern_num;
            if (control) control->objects_placed.fetch_add(static_cast<std::int64_t>(members.size()), std::memory_order_relaxed);
        }
        if (abandoned) break;

        // The quality is summed over the patterns taken by their lowest object, not in
        // the order the try happened to create them: two tries that reach the same
        // division then rate exactly alike, and the earlier of them wins.
        const auto k = static_cast<std::size_t>(pattern_num);
        order.resize(k);
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::sort(order.begin(), order.end(),
                  [&](std::size_t a, std::size_t b) { return first_members[a] < first_members[b]; });
        ordered_centres.resize(k * m);
        double distance_in_pattern = 0.0;
        for (std::size_t p = 0; p < k; ++p) {
            std::copy_n(centres.data() + order[p] * m, m, ordered_centres.data() + p * m);
            distance_in_pattern += scatters[order[p]];
        }
        const double quality = centre_spread(ordered_centres.data(), k, m, scratch) -
                               distance_in_pattern / static_cast<double>(k);
        if (t == 0 || quality > best_quality) {
            best_quality = quality;
            best.swap(assignment);
        }
        ++completed;
        if (control) control->tries_done.fetch_add(1);
    }
    if (completed == 0) throw error("calculation stopped");
    return {std::move(best), best_quality, completed};
}

division_quality quality_of_division(const matrix& file, std::span<const pattern_number> numbers) {
    check_shape(file, "quality_of_division");
    if (numbers.size() != file.rows)
        throw error("quality_of_division: " + std::to_string(numbers.size()) + " numbers for " +
                    std::to_string(file.rows) + " rows");
    const std::size_t m = file.cols;
    std::vector<std::size_t> order;  // objects with a number, by number then row
    division_quality result;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (numbers[i] < 0) ++result.left_out;
        else order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return numbers[a] < numbers[b]; });
    // patterns by lowest object
    std::vector<std::pair<std::size_t, std::pair<std::size_t, std::size_t>>> patterns;  // lowest, [begin, end)
    for (std::size_t p = 0; p < order.size();) {
        std::size_t q = p;
        while (q < order.size() && numbers[order[q]] == numbers[order[p]]) ++q;
        patterns.push_back({order[p], {p, q}});
        p = q;
    }
    std::sort(patterns.begin(), patterns.end());
    std::vector<double> centres(patterns.size() * m), scratch;
    double scatter = 0.0;
    for (std::size_t k = 0; k < patterns.size(); ++k) {
        const auto [begin, end] = patterns[k].second;
        scatter += mean_and_scatter(file.values.data(), m, end - begin,
                                    [&](std::size_t i) { return order[begin + i]; }, centres.data() + k * m);
    }
    result.patterns = patterns.size();
    if (result.patterns == 0) return result;
    result.centre_spread = centre_spread(centres.data(), patterns.size(), m, scratch);
    result.mean_scatter = scatter / static_cast<double>(patterns.size());
    result.quality = result.centre_spread - result.mean_scatter;
    return result;
}

}  // namespace tunnel
