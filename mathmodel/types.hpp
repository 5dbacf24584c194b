#pragma once
// The plain types of clustering, shared by the operations and their insides.
//
// The table, the random source, the options and control of a call, its result and the
// quality of a division; and the two rules that tie a call's tries to them: each try's
// generator and which try beats which. Nothing here calls into the rest of mathmodel, so
// every file of it may include this one.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace tunnel {

using pattern_number = std::int64_t;

// Dense row-major matrix of doubles: rows objects, cols indicators. It holds its values
// itself, or reads them from memory kept by its maker (`borrowed`, such as a caller's
// array, which must outlive every use of the matrix and of its copies); read them through
// data(), row() and at(), which serve both.
struct matrix {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<double> values;          // rows * cols, row after row; empty when borrowed
    const double* borrowed = nullptr;    // else: rows * cols values, row after row, kept elsewhere

    const double* data() const { return borrowed != nullptr ? borrowed : values.data(); }
    std::span<const double> row(std::size_t r) const { return {data() + r * cols, cols}; }
    double at(std::size_t r, std::size_t c) const { return data()[r * cols + c]; }
    bool empty() const { return rows == 0; }
};

using random_source = std::mt19937_64;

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

// The quality of a division and its two parts (quality_of_division, quality.hpp).
struct division_quality {
    double quality = 0.0;
    double centre_spread = 0.0;   // functional1 of the centres
    double mean_scatter = 0.0;    // sum of functional2 over the patterns, divided by their count
    std::size_t patterns = 0;
    std::size_t left_out = 0;     // objects with a negative number
};

// Whether try a, of quality qa, beats try b: the greater quality, the lower index on a tie;
// a NaN quality (possible only when sums overflow) ranks below every number. The order in
// which the best try of a call is chosen, also where parts of a call ran apart.
bool beats(double qa, std::int64_t a, double qb, std::int64_t b);

// The generator of try `index` of a call whose one draw from the process source was `seed`:
// seeded with the two halves of each. Within a try, every pass takes one uniform draw.
random_source try_generator(std::uint64_t seed, std::int64_t index);

}  // namespace tunnel
