#pragma once
// Randomized tunnel (tube) clustering: a pure function of a matrix, five
// parameters and a random source.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <string_view>
#include <vector>

namespace tunnel {

using pattern_number = std::int64_t;

// Dense row-major matrix of doubles: rows objects, cols indicators.
struct matrix {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<double> values;  // rows * cols, row after row

    std::span<const double> row(std::size_t r) const { return {values.data() + r * cols, cols}; }
    double at(std::size_t r, std::size_t c) const { return values[r * cols + c]; }
    bool empty() const { return rows == 0; }
};

using random_source = std::mt19937_64;

// The process-wide random source, seeded from the operating system at first use.
random_source& process_random_source();

// Shared between a running calculation and those who watch or stop it; every member may be
// read or written from any thread while the calculation runs (relaxed atomics).
// objects_placed grows by the members of every pass, over every try begun, so the share
// done is objects_placed / (rows * try_times); each thread adds its count at least every
// 1024 objects and at the end of each try, so the figure lags by less than 1024 objects
// per thread. While a call builds its spatial index and probes it for what each object's
// tube holds, objects_placed moves ahead by up to a sixteenth of the rows; the call's tries
// count that many fewer placements, so the share still reaches exactly 1 at the end and
// never goes back. The stop flag is looked at before every try, every pass and every few
// thousand objects within a pass, the building of the index or its probes.
struct clustering_control {
    std::atomic<bool> stop{false};                   // set: abandon the tries under way
    std::atomic<std::int64_t> tries_done{0};         // tries completed so far
    std::atomic<std::int64_t> objects_placed{0};     // objects placed, over every try begun
};

// How the passes of a call find their members. The result never depends on it; it only
// changes the time. automatic picks one by the table's size and a sample of tube tests.
enum class member_search {
    automatic,
    column_scan,    // scan the objects whose first working coordinate lies in the tube
    spatial_index,  // look only near the tube, through a tree built once per call
};

struct clustering_options {
    unsigned threads = 0;                    // 0: one per core; never more than the tries
    clustering_control* control = nullptr;   // none: runs to the end, reports nothing
    // Only the tries [first_try, end_try) of the call's try_times run, each with the same
    // generator try_generator(seed, index) as in the whole call; end_try -1 means
    // try_times. Calls over parts of the range, put together by beats of quality and index,
    // give the whole call's result (how the tries of one call are shared among processes).
    std::int64_t first_try = 0;
    std::int64_t end_try = -1;
    member_search search = member_search::automatic;
};

// The division of the best try and what the tries came to.
struct clustering_result {
    std::vector<pattern_number> assignment;  // one number per row, 0..K-1 in creation order
    double quality = 0.0;                    // of the best try
    std::int64_t tries_completed = 0;        // the tries of the range, or fewer when stopped
    std::int64_t best_try = -1;              // index of the winning try, -1 when none
};

// Whether try a, of quality qa, beats try b: the greater quality, the lower index on a tie;
// a NaN quality (possible only when sums overflow) ranks below every number. The order in
// which the best try of a call is chosen, also where parts of a call ran apart.
bool beats(double qa, std::int64_t a, double qb, std::int64_t b);

// The generator of try `index` of a call whose one draw from the process source was `seed`:
// seeded with the two halves of each. Within a try, every pass takes one uniform draw.
random_source try_generator(std::uint64_t seed, std::int64_t index);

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

// The quality of a division as a try rates it: the spread of the pattern centres minus the
// mean scatter inside the patterns, both on the rows of `file`, summed in the same steps
// (patterns by their lowest object), so a division from cluster() rates bit for bit as
// cluster() reported. Objects with a negative number are left out; every number held by
// at least one object is a pattern, whatever its value. When no object has a number of
// 0 or more, there is no pattern: every field is 0 but left_out, which is the row count.
// Throws tunnel::error when `numbers` does not hold one number per row, or when a row
// that is not left out holds a value that is not finite (naming its row and column).
struct division_quality {
    double quality = 0.0;
    double centre_spread = 0.0;   // functional1 of the centres
    double mean_scatter = 0.0;    // sum of functional2 over the patterns, divided by their count
    std::size_t patterns = 0;
    std::size_t left_out = 0;     // objects with a negative number
};
division_quality quality_of_division(const matrix& file, std::span<const pattern_number> numbers);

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

// Spread of the centres: sum over pairs i<j of squared distances, divided by 2*K^2.
double functional1(const std::vector<std::vector<double>>& patterns);

// Scatter of the rows around their mean: sum of squared deviations divided by the row count.
double functional2(const matrix& vectors);

}  // namespace tunnel
