// Randomized tunnel clustering: the public operation, which checks its input, sets up the
// call and runs its tries.
//
// One try places the objects pass by pass: a base is drawn among the unplaced objects,
// the tube of half-widths around its working row collects the unplaced objects inside
// it, and they form the next pattern (detail/one_try.cpp). The try with the greatest
// quality wins, the earliest on a tie; only the best assignment so far is kept
// (detail/tries.cpp).
//
// The rooms of the method, each with the device that makes it quick and the reason the
// result cannot change, all in detail/:
// - call_setup.hpp: what every try of a call shares, set up once; checks.*: the checks of
//   the input;
// - tube.hpp: the half-widths and per-coordinate limits of a tube;
// - unplaced_rows.hpp: the set of unplaced objects and the choice of the base;
// - spatial_index.hpp: the members of a pass found by looking only near the tube; its
//   build, the search of a pass and the probes in index_build-inl.h, index_search-inl.h
//   and index_probe-inl.h, compiled per instruction set in index_dispatch.cpp, the
//   arithmetic of its tree in index_tree.hpp;
// - tube_contents.*: what each object's own tube holds, listed once per call where
//   it is little, so that such passes need no search;
// - column_scan.*, tube_scan.*: the members of a pass found in a layout sorted by one
//   coordinate, with wide vector compares (leaf_scan-inl.h: also the kernel of the index's
//   leaves);
// - one_try.*: a try; tries.*: the tries on several threads (threads.hpp: how the work
//   of a call is shared out over threads);
// - quality_sums.hpp: the functionals and the quality of a division in fixed steps (and
//   ../quality.*: the quality of a division given by numbers).
// Centres and scatters are computed on the input rows of the members in ascending row
// order, exactly as the quality of a division is (quality_of_division).
#include "mathmodel/find_patterns.hpp"

#include "mathmodel/detail/checks.hpp"
#include "mathmodel/detail/call_setup.hpp"
#include "mathmodel/detail/tries.hpp"
#include "mathmodel/detail/tube.hpp"
#include "mathmodel/detail/tube_contents.hpp"
#include "mathmodel/error.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace tunnel {

namespace {

using namespace detail;

tube_kind tube_of(std::string_view tube_type) {
    if (tube_type == "fixed") return tube_kind::fixed;
    if (tube_type == "adaptive") return tube_kind::adaptive;
    return tube_kind::combined;
}

call_setup validated(const matrix& file, double eps, double h, std::string_view tube_type,
                  std::string_view type_of_clasterisation, std::int64_t try_times,
                  const char* who) {
    const std::size_t n = file.rows;
    const std::size_t m = file.cols;
    if (n == 0) throw error(std::string(who) + ": no objects to cluster");
    check_shape(file, who);
    if (n >= std::numeric_limits<std::uint32_t>::max())
        throw error(std::string(who) + ": " + std::to_string(n) + " objects are too many");
    if (try_times < 1)
        throw error(std::string(who) + ": try_times must be at least 1, got " +
                    std::to_string(try_times));
    if (!std::isfinite(eps) || eps < 0)
        throw error(std::string(who) + ": eps must be finite and not negative, got " +
                    number_text(eps));
    if (!std::isfinite(h) || h < 0)
        throw error(std::string(who) + ": h must be finite and not negative, got " +
                    number_text(h));
    for (std::size_t i = 0; i < n; ++i) check_finite_row(file, i, who);

    const bool steps = type_of_clasterisation == "tan";
    call_setup p;
    p.file = &file;
    p.n = n;
    p.m = m;
    p.wm = steps ? (m > 0 ? m - 1 : 0) : m;
    p.tube = tube_of(tube_type);
    p.eps = eps;
    p.h = h;
    if (p.tube == tube_kind::combined && p.wm == 0)
        throw error(std::string(who) + ": the combined tube needs at least one working "
                    "coordinate, but value type \"" + (steps ? "tan" : "abs") + "\" over " +
                    std::to_string(m) + " indicator(s) leaves none");
    p.work = file.data();
    if (steps) p.differences.resize(n * p.wm);
    return p;
}

try_range checked_range(const clustering_options& options, std::int64_t try_times, const char* who) {
    const try_range range{options.first_try, options.end_try == -1 ? try_times : options.end_try};
    if (range.first < 0 || range.first >= range.end || range.end > try_times)
        throw error(std::string(who) + ": the tries from " + std::to_string(options.first_try) +
                    " to " + std::to_string(options.end_try) + " are not a range within the " +
                    std::to_string(try_times) + " tries of the call");
    return range;
}

// Whether the spatial index beats the column scan on this call, judged on a sample: for a
// few bases spread over the table, the share q_j of a few hundred objects that pass the
// test on coordinate j. A pass of the column scan tests about q_0 of the unplaced objects;
// a search of the index, whose depth D splits D coordinates about their middle, opens
// about the product of (1 + q_j) / 2 over them of its leaves, at some twelve times the
// cost per object (both figures fitted to bench/mathmodel_find_patterns on uniform and
// clustered tables from eps 0.1 to 0.5). Wide tubes on many coordinates thus keep the
// column scan; so do one or two coordinates, where the sorted run is hardly longer than
// the members, and tables of a few thousand objects, where building does not pay unless
// several tries share what the index finds out about each object's tube (tube_contents).
bool index_pays(const call_setup& p, std::int64_t tries) {
    const std::size_t n = p.n, wm = p.wm;
    if (wm < 3 || n < (tries >= 4 ? 2048 : 16384)) return false;
    constexpr std::size_t bases = 64, objects = 512;
    std::vector<double> d(wm), limit(wm), passing(wm, 0.0);
    for (std::size_t k = 0; k < bases; ++k) {
        const double* b = p.work + (k * n / bases) * wm;
        half_widths(p.tube, b, wm, p.eps, p.h, d.data());
        limits_from_half_widths(d.data(), wm, limit.data());
        for (std::size_t i = 0; i < objects; ++i) {
            const double* x = p.work + ((i * n / objects + n / (2 * objects)) % n) * wm;
            for (std::size_t j = 0; j < wm; ++j) passing[j] += std::abs(b[j] - x[j]) <= limit[j] ? 1.0 : 0.0;
        }
    }
    const double samples = static_cast<double>(bases * objects);
    double log_share = 0.0;
    for (std::size_t j = 0; j < wm; ++j) log_share += std::log((1.0 + passing[j] / samples) / 2.0);
    const double depth = std::log2(static_cast<double>(n) / static_cast<double>(spatial_index::leaf_size));
    const double index_share = 12.0 * std::exp(log_share / static_cast<double>(wm) * depth);
    return index_share < passing[0] / samples;
}

// Working rows and the index or the sorted column layout; asks `control` for a stop
// between the steps.
void prepare(call_setup& p, const clustering_options& options, std::int64_t tries) {
    const member_search search = options.search;
    clustering_control* const control = options.control;
    const std::size_t n = p.n, m = p.m, wm = p.wm;
    if (!p.differences.empty()) {
        for (std::size_t i = 0; i < n; ++i) {
            const double* x = p.file->data() + i * m;
            double* w = p.differences.data() + i * wm;
            for (std::size_t j = 0; j < wm; ++j) w[j] = x[j + 1] - x[j];
        }
        p.work = p.differences.data();
    }
    if (wm == 0) return;
    if (stop_requested(control)) throw_stopped();
    p.use_index = search == member_search::spatial_index ||
                  (search == member_search::automatic && index_pays(p, tries));
    if (p.use_index) {
        // The building and the probes for the tubes' contents count ahead a sixteenth of the rows.
        p.credit = static_cast<std::int64_t>(n / 16);
        const std::int64_t build_credit = p.credit / 2;
        const unsigned threads = std::max(1u, options.threads != 0 ? options.threads : std::thread::hardware_concurrency());
        if (!build_spatial_index(p.work, n, wm, p.index, control, build_credit, threads)) throw_stopped();
        if (!find_tube_contents(p, tries, threads, control, p.credit - build_credit)) throw_stopped();
    } else if (!build_column_layout(p.work, n, wm, p.columns, control)) {
        throw_stopped();
    }
}

clustering_result cluster_validated(call_setup& p, try_range range, std::uint64_t seed,
                                    const clustering_options& options) {
    if (stop_requested(options.control)) throw_stopped();
    prepare(p, options, range.end - range.first);
    return run_tries(p, range, seed, options);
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

clustering_result cluster(const matrix& file, double eps, double h, std::string_view tube_type,
                          std::string_view type_of_clasterisation, std::int64_t try_times,
                          std::uint64_t seed, const clustering_options& options) {
    call_setup p = validated(file, eps, h, tube_type, type_of_clasterisation, try_times, "cluster");
    const try_range range = checked_range(options, try_times, "cluster");
    return cluster_validated(p, range, seed, options);
}

std::vector<pattern_number> find_patterns(const matrix& file, double eps, double h,
                                          std::string_view tube_type,
                                          std::string_view type_of_clasterisation,
                                          std::int64_t try_times, random_source& random,
                                          const clustering_options& options) {
    call_setup p =
        validated(file, eps, h, tube_type, type_of_clasterisation, try_times, "find_patterns");
    const try_range range = checked_range(options, try_times, "find_patterns");
    const std::uint64_t seed = random();
    return cluster_validated(p, range, seed, options).assignment;
}

std::vector<bool> check_pattern(std::span<const double> base_vector, const matrix& rows,
                                std::span<const double> d) {
    check_shape(rows, "check_pattern");
    if (base_vector.size() != rows.cols || d.size() != rows.cols)
        throw error("check_pattern: base row has " + std::to_string(base_vector.size()) +
                    " coordinates and half-widths " + std::to_string(d.size()) +
                    ", but the rows have " + std::to_string(rows.cols));
    std::vector<double> limit(d.size());
    limits_from_half_widths(d.data(), d.size(), limit.data());
    std::vector<bool> flags(rows.rows);
    for (std::size_t i = 0; i < rows.rows; ++i) {
        const double* x = rows.data() + i * rows.cols;
        bool inside = true;
        for (std::size_t j = 0; j < rows.cols && inside; ++j)
            inside = std::abs(base_vector[j] - x[j]) <= limit[j];
        flags[i] = inside;
    }
    return flags;
}

}  // namespace tunnel
