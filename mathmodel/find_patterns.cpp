// Randomized tunnel clustering.
//
// One try places the objects pass by pass: a base is drawn among the unplaced objects,
// the tube of half-widths around its working row collects the unplaced objects inside
// it, and they form the next pattern. The try with the greatest quality wins, the
// earliest on a tie; only the best assignment so far is kept.
//
// How a try finds a pattern's members quickly, with the same result as testing every
// unplaced object row by row:
// - The working rows are laid out column by column (one array per working coordinate),
//   sorted by coordinate 0. |b - x| is monotone in x on either side of b, so the objects
//   whose coordinate 0 passes the test form one run of that order, found by two binary
//   searches; only that run is scanned, with wide vector compares (tube_scan.cpp), and
//   most of its objects drop out on their next coordinates.
// - A placed object keeps its slot, marked by a NaN that no test passes; the marked slots
//   are squeezed out with vector compress stores, keeping the order, once scanning them
//   has cost about as much as a squeeze or once they outnumber the unplaced objects, so
//   a pass neither rescans nor moves the whole layout.
// - The base, the r-th unplaced object in ascending row order, comes from a bitmap of the
//   unplaced rows with a Fenwick tree over its words.
// - Tries run on several threads, each with its own generator; the best try is chosen by
//   quality and then by index, so the thread count does not matter.
// Centres and scatters are computed on the input rows of the members in ascending row
// order, exactly as the quality of a division is (quality_of_division).
#include "mathmodel/find_patterns.hpp"

#include "mathmodel/error.hpp"
#include "mathmodel/tube_scan.hpp"

#include <hwy/aligned_allocator.h>
#include <hwy/contrib/sort/vqsort.h>
#include <hwy/targets.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace tunnel {
namespace {

using detail::scan_block;

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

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

void check_finite_row(const matrix& file, std::size_t row, const char* who) {
    const double* x = file.values.data() + row * file.cols;
    for (std::size_t c = 0; c < file.cols; ++c)
        if (!std::isfinite(x[c]))
            throw error(std::string(who) + ": value " + number_text(x[c]) + " in object row " +
                        std::to_string(row + 1) + ", indicator column " + std::to_string(c + 1) +
                        " (counted from 1) is not finite; every value must be a finite number");
}

std::size_t round_up(std::size_t count, std::size_t block) {
    return (count + block - 1) / block * block;
}

bool stop_requested(const clustering_control* control) {
    return control != nullptr && control->stop.load(std::memory_order_relaxed);
}

[[noreturn]] void throw_stopped() { throw error("calculation stopped"); }

// The scatter of k rows of `cols` reals (row i at data + row_of(i) * cols) is computed in
// two passes, which keep it accurate for tight groups: the column means, summed row after
// row and divided by k; then the squared deviations from them, summed row after row and
// column after column, divided by k. Every scatter of the system takes exactly these
// steps, so that one division always rates bit for bit alike.

// Rows visited between two looks at a stop flag.
constexpr std::size_t rows_between_checks = 4096;

// The rows of a pattern lie far apart in memory: the loops over them ask for the row
// some way ahead while summing this one.
constexpr std::size_t prefetch_ahead = 16;

void prefetch_row(const double* row, std::size_t cols) {
    const char* bytes = reinterpret_cast<const char*>(row);
    for (std::size_t at = 0; at < cols * sizeof(double); at += 64) __builtin_prefetch(bytes + at);
}

// The means into `mean`; false when halt() said so (asked every few thousand rows).
template <class RowOf, class Halt>
bool column_means(const double* data, std::size_t cols, std::size_t k, RowOf row_of,
                  double* mean, Halt halt) {
    std::fill(mean, mean + cols, 0.0);
    for (std::size_t i = 0; i < k; ++i) {
        if (i % rows_between_checks == rows_between_checks - 1 && halt()) return false;
        if (i + prefetch_ahead < k) prefetch_row(data + row_of(i + prefetch_ahead) * cols, cols);
        const double* x = data + row_of(i) * cols;
        for (std::size_t c = 0; c < cols; ++c) mean[c] += x[c];
    }
    const double count = static_cast<double>(k);
    for (std::size_t c = 0; c < cols; ++c) mean[c] /= count;
    return true;
}

template <class RowOf, class Halt>
std::optional<double> mean_and_scatter(const double* data, std::size_t cols, std::size_t k,
                                       RowOf row_of, double* mean, Halt halt) {
    if (!column_means(data, cols, k, row_of, mean, halt)) return std::nullopt;
    double sum = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
        if (i % rows_between_checks == rows_between_checks - 1 && halt()) return std::nullopt;
        const double* x = data + row_of(i) * cols;
        for (std::size_t c = 0; c < cols; ++c) {
            const double dev = x[c] - mean[c];
            sum += dev * dev;
        }
    }
    return sum / static_cast<double>(k);
}

// Patterns given by their rows (pattern p: rows[starts[p]] to rows[starts[p + 1] - 1],
// ascending) and centres (row after row); their scatters are worked out at the end.
struct pattern_rows {
    std::vector<std::uint32_t> rows;
    std::vector<std::size_t> starts{0};
    std::vector<double> centres;

    void clear() {
        rows.clear();
        starts.assign(1, 0);
        centres.clear();
    }
    std::size_t count() const { return starts.size() - 1; }
};

// The scatters of the patterns, in their order, into `scatters`; false when halt() said so.
// Each is summed in its own order as above, but four patterns side by side: the additions
// of one pattern wait on each other, those of different patterns need not.
template <class Halt>
bool pattern_scatters(const double* data, std::size_t cols, const pattern_rows& patterns,
                      std::vector<double>& scatters, Halt halt) {
    constexpr std::size_t side_by_side = 4;
    const std::size_t k = patterns.count();
    scatters.resize(k);
    std::size_t visited = 0;
    for (std::size_t first = 0; first < k; first += side_by_side) {
        const std::size_t group = std::min(side_by_side, k - first);
        const std::uint32_t* rows[side_by_side];
        const double* mean[side_by_side];
        std::size_t size[side_by_side];
        double sum[side_by_side] = {};
        std::size_t common = std::numeric_limits<std::size_t>::max();
        for (std::size_t q = 0; q < group; ++q) {
            const std::size_t p = first + q;
            rows[q] = patterns.rows.data() + patterns.starts[p];
            size[q] = patterns.starts[p + 1] - patterns.starts[p];
            mean[q] = patterns.centres.data() + p * cols;
            common = std::min(common, size[q]);
        }
        const auto add_row = [&](std::size_t q, std::size_t i) {
            if (i + prefetch_ahead < size[q]) prefetch_row(data + std::size_t{rows[q][i + prefetch_ahead]} * cols, cols);
            const double* x = data + std::size_t{rows[q][i]} * cols;
            for (std::size_t c = 0; c < cols; ++c) {
                const double dev = x[c] - mean[q][c];
                sum[q] += dev * dev;
            }
        };
        if (group == side_by_side) {
            for (std::size_t i = 0; i < common; ++i) {
                if (i % rows_between_checks == rows_between_checks - 1 && halt()) return false;
                add_row(0, i);
                add_row(1, i);
                add_row(2, i);
                add_row(3, i);
            }
        } else {
            common = 0;
        }
        for (std::size_t q = 0; q < group; ++q) {
            for (std::size_t i = common; i < size[q]; ++i) {
                if (i % rows_between_checks == rows_between_checks - 1 && halt()) return false;
                add_row(q, i);
            }
            scatters[first + q] = sum[q] / static_cast<double>(size[q]);
        }
        visited += patterns.starts[first + group] - patterns.starts[first];
        if (visited >= rows_between_checks) {
            visited = 0;
            if (halt()) return false;
        }
    }
    return true;
}

// Spread of k centres of `cols` reals stored row after row in `centres`: the sum of the
// squared distances over all pairs, divided by 2 k^2. Over pairs i < j,
// sum |P_i - P_j|^2 = k * sum |P_i - mean|^2, so the spread is (sum |P_i - mean|^2) / 2k,
// which takes k * cols steps instead of k^2 * cols.
template <class Halt>
std::optional<double> centre_spread(const double* centres, std::size_t k, std::size_t cols,
                                    std::vector<double>& mean, Halt halt) {
    if (k < 2) return 0.0;
    mean.resize(cols);
    const auto scatter =
        mean_and_scatter(centres, cols, k, [](std::size_t i) { return i; }, mean.data(), halt);
    if (!scatter) return std::nullopt;
    // scatter = sum |P_i - mean|^2 / k
    return *scatter / 2.0;
}

constexpr auto never = [] { return false; };

// The quality of patterns, summed in the order of their lowest objects, so that every
// road to one division rates it exactly alike.
struct pattern_sums {
    pattern_rows patterns;
    std::vector<double> scatters;
    std::vector<std::uint64_t> order;  // lowest row << 32 | pattern
    std::vector<double> ordered_centres;
    std::vector<double> scratch;
    hwy::Sorter sorter;
};

template <class Halt>
std::optional<division_quality> rate(const double* data, std::size_t cols, pattern_sums& sums,
                                     Halt halt) {
    const pattern_rows& patterns = sums.patterns;
    const std::size_t k = patterns.count();
    division_quality q;
    q.patterns = k;
    if (k == 0) return q;
    if (!pattern_scatters(data, cols, patterns, sums.scatters, halt)) return std::nullopt;
    sums.order.resize(k);
    for (std::size_t p = 0; p < k; ++p)
        sums.order[p] = std::uint64_t{patterns.rows[patterns.starts[p]]} << 32 | p;
    sums.sorter(sums.order.data(), k, hwy::SortAscending());
    sums.ordered_centres.resize(k * cols);
    double distance_in_pattern = 0.0;
    for (std::size_t p = 0; p < k; ++p) {
        const std::size_t pattern = sums.order[p] & 0xffffffffu;
        std::copy_n(patterns.centres.data() + pattern * cols, cols, sums.ordered_centres.data() + p * cols);
        distance_in_pattern += sums.scatters[pattern];
    }
    const auto spread = centre_spread(sums.ordered_centres.data(), k, cols, sums.scratch, halt);
    if (!spread) return std::nullopt;
    q.centre_spread = *spread;
    q.mean_scatter = distance_in_pattern / static_cast<double>(k);
    q.quality = q.centre_spread - q.mean_scatter;
    return q;
}

// The smaller of two half-widths, NaN when either is NaN: |x| <= tighter(a, b) holds
// exactly when |x| <= a and |x| <= b both hold.
double tighter(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return not_a_number;
    return std::min(a, b);
}

// Per-coordinate limits: limit_0 = d_0, limit_j = min(d_j, d_{j-1}).
void limits_from_half_widths(const double* d, std::size_t cols, double* limit) {
    for (std::size_t j = 0; j < cols; ++j) limit[j] = j == 0 ? d[0] : tighter(d[j], d[j - 1]);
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

bool beats(double qa, std::int64_t a, double qb, std::int64_t b) {
    const bool nan_a = std::isnan(qa), nan_b = std::isnan(qb);
    if (nan_a != nan_b) return nan_b;
    if (!nan_a && qa != qb) return qa > qb;
    return a < b;
}

namespace {

// ---- What every try of a call shares: the parameters, the working rows and their layout.

// The working rows column by column, in slots sorted by working coordinate 0: slot s
// holds object ids[s], its coordinate j at column(j)[s] and its coordinate 0 once more at
// keys()[s], which stays sorted. A placed object keeps its slot until the layout is
// squeezed, marked by a NaN in column `mark`: 1 where there are two working coordinates
// or more (so that a scan knowing coordinate 0 to pass can start at column 1), else 0.
// Columns hold whole blocks of slots and start on 64-byte boundaries; the slots past the
// end hold NaN everywhere and never pass.
struct layout_buffer {
    std::size_t capacity = 0;
    hwy::AlignedFreeUniquePtr<double[]> values;  // wm columns, then the keys
    std::vector<std::uint32_t> ids;

    void allocate(std::size_t arrays, std::size_t slots) {
        capacity = round_up(slots, scan_block);
        values = hwy::AllocateAligned<double>(arrays * capacity);
        ids.resize(capacity);
    }
    double* array(std::size_t a) const { return values.get() + a * capacity; }
};

struct problem {
    const matrix* file = nullptr;
    std::size_t n = 0, m = 0, wm = 0;  // objects, indicators, working coordinates
    tube_kind tube = tube_kind::fixed;
    double eps = 0, h = 0;
    std::vector<double> differences;   // the working rows for "tan"
    const double* work = nullptr;      // working rows, row after row
    layout_buffer layout;              // every object unplaced
    std::size_t mark = 0;
};

problem validated(const matrix& file, double eps, double h, std::string_view tube_type,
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
    problem p;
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
    p.work = file.values.data();
    if (steps) p.differences.resize(n * p.wm);
    return p;
}

// Working rows and the sorted column layout; asks `control` for a stop between the steps.
void prepare(problem& p, const clustering_control* control) {
    const std::size_t n = p.n, m = p.m, wm = p.wm;
    if (!p.differences.empty()) {
        for (std::size_t i = 0; i < n; ++i) {
            const double* x = p.file->values.data() + i * m;
            double* w = p.differences.data() + i * wm;
            for (std::size_t j = 0; j < wm; ++j) w[j] = x[j + 1] - x[j];
        }
        p.work = p.differences.data();
    }
    if (wm == 0) return;
    if (stop_requested(control)) throw_stopped();

    // Coordinate 0 is never NaN: values are finite, differences at worst infinite.
    layout_buffer& l = p.layout;
    l.allocate(wm + 1, n);
    const double* work = p.work;
    {
        // Sorted by (coordinate 0, row) as 128-bit integers: the high half maps the
        // double's order onto unsigned integers (-0 just below +0), the low half is the row.
        auto order = hwy::AllocateAligned<hwy::uint128_t>(n);
        for (std::size_t i = 0; i < n; ++i) {
            const auto bits = std::bit_cast<std::uint64_t>(work[i * wm]);
            const std::uint64_t sign = std::uint64_t{1} << 63;
            order[i].hi = (bits & sign) != 0 ? ~bits : bits | sign;
            order[i].lo = i;
        }
        // vqsort has no 128-bit keys on the scalar fallback (a processor without SSSE3).
        if ((hwy::SupportedTargets() & ~(HWY_SCALAR | HWY_EMU128)) != 0) {
            hwy::Sorter sorter;
            sorter(order.get(), n, hwy::SortAscending());
        } else {
            std::sort(order.get(), order.get() + n);
        }
        for (std::size_t s = 0; s < n; ++s) l.ids[s] = static_cast<std::uint32_t>(order[s].lo);
    }
    if (stop_requested(control)) throw_stopped();

    // Row by row in blocks of slots, so that the reads stay within a few rows and the
    // writes within a few lines of every column.
    for (std::size_t s0 = 0; s0 < n; s0 += scan_block) {
        const std::size_t s1 = std::min(n, s0 + scan_block);
        if (s1 + scan_block <= n)
            for (std::size_t s = s1; s < s1 + scan_block; ++s)
                __builtin_prefetch(work + std::size_t{l.ids[s]} * wm);
        for (std::size_t s = s0; s < s1; ++s) {
            const double* w = work + std::size_t{l.ids[s]} * wm;
            for (std::size_t j = 0; j < wm; ++j) l.array(j)[s] = w[j];
            l.array(wm)[s] = w[0];
        }
    }
    for (std::size_t a = 0; a <= wm; ++a) std::fill(l.array(a) + n, l.array(a) + l.capacity, not_a_number);
    p.mark = wm >= 2 ? 1 : 0;
}

// ---- One try.

// The unplaced rows as a bitmap, one bit per row, with a Fenwick tree over the counts of
// its words: the r-th unplaced row in ascending order and taking one row out cost
// O(log(n / 64)); taking many out at once rebuilds the tree in O(n / 64).
struct unplaced_rows {
    std::vector<std::uint64_t> words;
    std::vector<std::int32_t> tree;  // 1-based, over the words
    std::size_t top = 1;             // greatest power of two <= the number of words

    void fill(std::size_t n) {
        words.assign((n + 63) / 64, ~std::uint64_t{0});
        if (n % 64 != 0) words.back() = (std::uint64_t{1} << (n % 64)) - 1;
        tree.resize(words.size() + 1);
        rebuild();
        top = 1;
        while (top * 2 <= words.size()) top *= 2;
    }

    void rebuild() {
        const std::size_t count = words.size();
        tree[0] = 0;
        for (std::size_t i = 1; i <= count; ++i) tree[i] = std::popcount(words[i - 1]);
        for (std::size_t i = 1; i <= count; ++i) {
            const std::size_t parent = i + (i & (~i + 1));
            if (parent <= count) tree[parent] += tree[i];
        }
    }

    std::size_t select(std::size_t r) const {  // the row with r unplaced rows before it
        std::size_t pos = 0;
        auto rest = static_cast<std::int64_t>(r);
        for (std::size_t step = top; step > 0; step /= 2) {
            const std::size_t next = pos + step;
            if (next < tree.size() && tree[next] <= rest) {
                pos = next;
                rest -= tree[next];
            }
        }
        // Word `pos` holds the row; narrow down to its byte, then to its bit.
        std::uint64_t bits = words[pos];
        std::size_t offset = 0;
        for (std::size_t width = 32; width >= 8; width /= 2) {
            const int low = std::popcount(bits & ((std::uint64_t{1} << width) - 1));
            if (rest >= low) {
                rest -= low;
                bits >>= width;
                offset += width;
            }
        }
        for (; rest > 0; --rest) bits &= bits - 1;
        return pos * 64 + offset + static_cast<std::size_t>(std::countr_zero(bits));
    }

    void erase(std::span<const std::uint32_t> rows) {
        for (const std::uint32_t row : rows) words[row / 64] &= ~(std::uint64_t{1} << (row % 64));
        if (rows.size() * 16 > words.size()) {
            rebuild();
            return;
        }
        for (const std::uint32_t row : rows)
            for (std::size_t i = row / 64 + 1; i < tree.size(); i += i & (~i + 1)) --tree[i];
    }
};

// How a try sees the outside: the caller's control, and a flag raised when another
// thread failed.
struct try_context {
    clustering_control* control = nullptr;
    const std::atomic<bool>* failed = nullptr;
    std::int64_t pending_placed = 0;  // objects placed, not yet added to the control

    bool halted() const {
        return stop_requested(control) || failed->load(std::memory_order_relaxed);
    }
    void placed(std::size_t count) {
        if (control == nullptr) return;
        pending_placed += static_cast<std::int64_t>(count);
        if (pending_placed >= 1024) flush();
    }
    void flush() {
        if (control != nullptr && pending_placed > 0)
            control->objects_placed.fetch_add(pending_placed, std::memory_order_relaxed);
        pending_placed = 0;
    }
};

// What one thread keeps from try to try. A try starts on the shared layout with a column
// of marks of its own; the first squeeze copies the layout into the thread's buffer, the
// next ones squeeze the buffer in place.
struct try_state {
    layout_buffer buffer;
    std::vector<const double*> columns;  // wm columns, then the keys
    const std::uint32_t* ids = nullptr;
    double* marks = nullptr;
    std::size_t length = 0;  // slots in use, placed ones among them
    std::size_t dead = 0;    // placed objects still holding a slot
    double wasted = 0;       // slots of placed objects scanned since the last squeeze
    unplaced_rows unplaced;
    std::vector<std::uint32_t> hits, members;
    std::vector<std::uint64_t> member_bits;
    std::vector<double> d, limit;
    std::vector<const double*> from;
    std::vector<double*> to;
    std::vector<pattern_number> assignment;
    pattern_sums sums;
};

void start_layout(const problem& p, try_state& s) {
    const std::size_t wm = p.wm;
    if (!s.buffer.values) {
        s.buffer.allocate(wm + 1, p.n);
        s.columns.resize(wm + 1);
        s.from.resize(wm + 1);
        s.to.resize(wm + 1);
        s.hits.resize(p.layout.capacity);
        s.member_bits.assign(p.n / 64 + 1, 0);
        s.d.resize(wm);
        s.limit.resize(wm);
    }
    for (std::size_t a = 0; a <= wm; ++a) s.columns[a] = p.layout.array(a);
    s.marks = s.buffer.array(p.mark);
    std::copy_n(p.layout.array(p.mark), p.layout.capacity, s.marks);
    s.columns[p.mark] = s.marks;
    s.ids = p.layout.ids.data();
    s.length = p.n;
    s.dead = 0;
    s.wasted = 0;
}

// Squeezes the slots of placed objects out of the layout, keeping the order.
// False when halted on the way, which leaves the layout unusable.
bool squeeze(const problem& p, try_state& s, const try_context& context) {
    // Slots between two looks at the stop flag; a multiple of scan_block.
    constexpr std::size_t chunk = std::size_t{1} << 16;
    layout_buffer& to = s.buffer;
    const std::size_t arrays = p.wm + 1;
    std::size_t kept = 0;
    for (std::size_t at = 0; at < s.length; at += chunk) {
        if (at != 0 && context.halted()) return false;
        for (std::size_t a = 0; a < arrays; ++a) {
            s.from[a] = s.columns[a] + at;
            s.to[a] = to.array(a) + kept;
        }
        kept += detail::compact_slots(s.marks + at, s.from.data(), s.to.data(), arrays, s.ids + at,
                                      to.ids.data() + kept, std::min(chunk, s.length - at));
    }
    for (std::size_t a = 0; a < arrays; ++a) {
        std::fill(to.array(a) + kept, to.array(a) + round_up(kept, scan_block), not_a_number);
        s.columns[a] = to.array(a);
    }
    s.ids = to.ids.data();
    s.marks = to.array(p.mark);
    s.length = kept;
    s.dead = 0;
    s.wasted = 0;
    return true;
}

// The slot of unplaced object `row`, whose coordinate 0 is `key`.
std::size_t slot_of(const try_state& s, std::size_t wm, std::uint32_t row, double key) {
    const double* keys = s.columns[wm];
    std::size_t slot = static_cast<std::size_t>(std::lower_bound(keys, keys + s.length, key) - keys);
    while (s.ids[slot] != row) ++slot;
    return slot;
}

// Puts the members in ascending order: a sort for a few, a bitmap over the rows for many.
void order_members(try_state& s) {
    auto& members = s.members;
    if (members.size() < 64) {
        std::sort(members.begin(), members.end());
        return;
    }
    const auto [low, high] = std::minmax_element(members.begin(), members.end());
    const std::size_t first_word = *low / 64, last_word = *high / 64;
    if (members.size() * 16 < last_word - first_word) {
        std::sort(members.begin(), members.end());
        return;
    }
    for (const std::uint32_t i : members) s.member_bits[i / 64] |= std::uint64_t{1} << (i % 64);
    members.clear();
    for (std::size_t w = first_word; w <= last_word; ++w) {
        std::uint64_t bits = s.member_bits[w];
        s.member_bits[w] = 0;
        while (bits != 0) {
            members.push_back(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits))));
            bits &= bits - 1;
        }
    }
}

// Runs one try; returns its quality, or nothing when halted. s.assignment and s.sums hold
// its division afterwards.
std::optional<double> run_try(const problem& p, try_state& s, random_source& random,
                              try_context& context) {
    const std::size_t n = p.n, m = p.m, wm = p.wm;
    const double* input = p.file->values.data();
    s.assignment.assign(n, 0);
    pattern_rows& patterns = s.sums.patterns;
    patterns.clear();
    s.unplaced.fill(n);
    if (wm > 0) start_layout(p, s);
    const auto halt = [&] { return context.halted(); };
    // Slots scanned between two looks at the stop flag.
    constexpr std::size_t scan_chunk = std::size_t{1} << 14;

    std::size_t live = n;
    pattern_number pattern_num = 0;
    while (live > 0) {
        if (context.halted()) return std::nullopt;
        std::uniform_int_distribution<std::size_t> pick(0, live - 1);
        const auto base = static_cast<std::uint32_t>(s.unplaced.select(pick(random)));

        s.members.clear();
        if (wm == 0) {
            // No working coordinates: every tube holds every object, and this is the
            // first pass.
            for (std::size_t i = 0; i < n; ++i) s.members.push_back(static_cast<std::uint32_t>(i));
        } else {
            const double* b = p.work + std::size_t{base} * wm;
            half_widths(p.tube, b, wm, p.eps, p.h, s.d.data());
            limits_from_half_widths(s.d.data(), wm, s.limit.data());
            // The run of coordinate-0 values that can pass: below b0 those passing follow
            // those failing, above b0 those failing follow those passing, as |b0 - k| is
            // monotone on either side of b0.
            const double b0 = b[0], l0 = s.limit[0];
            const double* keys = s.columns[wm];
            const double* keys_end = keys + s.length;
            const auto lo = static_cast<std::size_t>(
                std::partition_point(keys, keys_end,
                                     [&](double k) { return k < b0 && !(std::abs(b0 - k) <= l0); }) -
                keys);
            const auto hi = static_cast<std::size_t>(
                std::partition_point(keys + lo, keys_end,
                                     [&](double k) { return k <= b0 || std::abs(b0 - k) <= l0; }) -
                keys);
            // Within [lo, hi) coordinate 0 passes for sure when b0 is finite and its limit
            // a number; the blocks at the two ends are tested on every coordinate.
            const std::size_t begin = lo / scan_block * scan_block;
            const std::size_t end = round_up(hi, scan_block);
            std::size_t inner_begin = round_up(lo, scan_block);
            std::size_t inner_end = hi / scan_block * scan_block;
            const bool skip_first = p.mark == 1 && std::isfinite(b0) && l0 >= 0;
            if (!skip_first || inner_begin >= inner_end) inner_begin = inner_end = end;
            std::size_t found = 0;
            const auto scan = [&](std::size_t from, std::size_t to, std::size_t first_column) {
                for (std::size_t at = from; at < to; at += scan_chunk) {
                    if (at != from && context.halted()) return false;
                    found += detail::scan_tube(s.columns.data(), first_column, wm, at,
                                               std::min(to, at + scan_chunk), b, s.limit.data(),
                                               s.hits.data() + found);
                }
                return true;
            };
            if (!scan(begin, inner_begin, 0) || !scan(inner_begin, inner_end, 1) ||
                !scan(inner_end, end, 0))
                return std::nullopt;
            bool base_found = false;
            for (std::size_t k = 0; k < found; ++k) {
                const std::uint32_t slot = s.hits[k];
                const std::uint32_t i = s.ids[slot];
                s.members.push_back(i);
                s.marks[slot] = not_a_number;
                base_found |= i == base;
            }
            // The base always joins: within the domain it lies in its own tube anyway,
            // and forcing it guarantees progress even if a difference overflows.
            if (!base_found) {
                s.members.push_back(base);
                s.marks[slot_of(s, wm, base, b0)] = not_a_number;
            }
            order_members(s);
            s.wasted += static_cast<double>(end - begin) * static_cast<double>(s.dead) /
                        static_cast<double>(s.length);
            s.dead += s.members.size();
        }
        s.unplaced.erase(s.members);
        for (const std::uint32_t i : s.members) s.assignment[i] = pattern_num;
        live -= s.members.size();

        const std::size_t offset = patterns.centres.size();
        patterns.centres.resize(offset + m);
        if (!column_means(input, m, s.members.size(),
                          [&](std::size_t k) { return std::size_t{s.members[k]}; },
                          patterns.centres.data() + offset, halt))
            return std::nullopt;
        patterns.rows.insert(patterns.rows.end(), s.members.begin(), s.members.end());
        patterns.starts.push_back(patterns.rows.size());
        ++pattern_num;
        context.placed(s.members.size());
        // Squeeze once scanning the placed objects' slots has cost about as much as a
        // squeeze, or once they outnumber the unplaced ones.
        if (wm > 0 && live > 0 && s.dead >= 64 &&
            (s.wasted * 2 >= static_cast<double>(s.length * (wm + 2)) || s.dead > live))
            if (!squeeze(p, s, context)) return std::nullopt;
    }
    const auto quality = rate(input, m, s.sums, halt);
    if (!quality) return std::nullopt;
    return quality->quality;
}

// ---- The tries of a call, on several threads.

// The tries [first, end) of a call.
struct try_range {
    std::int64_t first = 0, end = 0;
};

try_range checked_range(const clustering_options& options, std::int64_t try_times, const char* who) {
    const try_range range{options.first_try, options.end_try == -1 ? try_times : options.end_try};
    if (range.first < 0 || range.first >= range.end || range.end > try_times)
        throw error(std::string(who) + ": the tries from " + std::to_string(options.first_try) +
                    " to " + std::to_string(options.end_try) + " are not a range within the " +
                    std::to_string(try_times) + " tries of the call");
    return range;
}

clustering_result run_tries(const problem& p, try_range range, std::uint64_t seed,
                            const clustering_options& options) {
    clustering_control* control = options.control;
    unsigned threads = options.threads != 0 ? options.threads : std::thread::hardware_concurrency();
    threads = std::max(threads, 1u);
    if (static_cast<std::int64_t>(threads) > range.end - range.first)
        threads = static_cast<unsigned>(range.end - range.first);

    struct thread_best {
        double quality = 0.0;
        std::int64_t index = -1;
        std::vector<pattern_number> assignment;
        std::int64_t completed = 0;
        std::exception_ptr failure;
    };
    std::vector<thread_best> bests(threads);
    std::atomic<std::int64_t> next_try{range.first};
    std::atomic<bool> failed{false};

    const auto work = [&](unsigned w) {
        thread_best& best = bests[w];
        try_context context{control, &failed};
        try {
            try_state state;
            while (!context.halted()) {
                const std::int64_t t = next_try.fetch_add(1, std::memory_order_relaxed);
                if (t >= range.end) break;
                random_source random = try_generator(seed, t);
                const auto quality = run_try(p, state, random, context);
                context.flush();
                if (!quality) break;
                ++best.completed;
                if (best.index < 0 || beats(*quality, t, best.quality, best.index)) {
                    best.quality = *quality;
                    best.index = t;
                    best.assignment.swap(state.assignment);
                }
                if (control != nullptr) control->tries_done.fetch_add(1, std::memory_order_relaxed);
            }
        } catch (...) {
            best.failure = std::current_exception();
            failed.store(true, std::memory_order_relaxed);
        }
        context.flush();
    };

    if (threads == 1) {
        work(0);
    } else {
        std::vector<std::thread> pool;
        pool.reserve(threads - 1);
        try {
            for (unsigned w = 1; w < threads; ++w) pool.emplace_back(work, w);
        } catch (...) {
            failed.store(true);
            for (auto& t : pool) t.join();
            throw;
        }
        work(0);
        for (auto& t : pool) t.join();
    }

    clustering_result result;
    thread_best* winner = nullptr;
    for (auto& best : bests) {
        if (best.failure) std::rethrow_exception(best.failure);
        result.tries_completed += best.completed;
        if (best.index >= 0 &&
            (winner == nullptr || beats(best.quality, best.index, winner->quality, winner->index)))
            winner = &best;
    }
    if (winner == nullptr) throw_stopped();
    result.assignment = std::move(winner->assignment);
    result.quality = winner->quality;
    result.best_try = winner->index;
    return result;
}

clustering_result cluster_validated(problem& p, try_range range, std::uint64_t seed,
                                    const clustering_options& options) {
    if (stop_requested(options.control)) throw_stopped();
    prepare(p, options.control);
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

random_source try_generator(std::uint64_t seed, std::int64_t index) {
    const auto i = static_cast<std::uint64_t>(index);
    std::seed_seq seeds{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                        static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i >> 32)};
    return random_source(seeds);
}

clustering_result cluster(const matrix& file, double eps, double h, std::string_view tube_type,
                          std::string_view type_of_clasterisation, std::int64_t try_times,
                          std::uint64_t seed, const clustering_options& options) {
    problem p = validated(file, eps, h, tube_type, type_of_clasterisation, try_times, "cluster");
    const try_range range = checked_range(options, try_times, "cluster");
    return cluster_validated(p, range, seed, options);
}

std::vector<pattern_number> find_patterns(const matrix& file, double eps, double h,
                                          std::string_view tube_type,
                                          std::string_view type_of_clasterisation,
                                          std::int64_t try_times, random_source& random,
                                          const clustering_options& options) {
    problem p =
        validated(file, eps, h, tube_type, type_of_clasterisation, try_times, "find_patterns");
    const try_range range = checked_range(options, try_times, "find_patterns");
    const std::uint64_t seed = random();
    return cluster_validated(p, range, seed, options).assignment;
}

division_quality quality_of_division(const matrix& file, std::span<const pattern_number> numbers) {
    check_shape(file, "quality_of_division");
    if (numbers.size() != file.rows)
        throw error("quality_of_division: " + std::to_string(numbers.size()) +
                    " pattern numbers for " + std::to_string(file.rows) + " objects");
    if (file.rows >= std::numeric_limits<std::uint32_t>::max())
        throw error("quality_of_division: " + std::to_string(file.rows) + " objects are too many");
    // Objects of every pattern in ascending row order, patterns by number.
    std::vector<std::pair<pattern_number, std::size_t>> placed;
    placed.reserve(file.rows);
    for (std::size_t i = 0; i < file.rows; ++i)
        if (numbers[i] >= 0) placed.emplace_back(numbers[i], i);
    std::sort(placed.begin(), placed.end());
    for (const auto& [number, row] : placed) check_finite_row(file, row, "quality_of_division");

    const std::size_t m = file.cols;
    pattern_sums sums;
    pattern_rows& patterns = sums.patterns;
    for (const auto& [number, row] : placed) patterns.rows.push_back(static_cast<std::uint32_t>(row));
    for (std::size_t from = 0; from < placed.size();) {
        std::size_t to = from;
        while (to < placed.size() && placed[to].first == placed[from].first) ++to;
        const std::size_t offset = patterns.centres.size();
        patterns.centres.resize(offset + m);
        column_means(file.values.data(), m, to - from,
                     [&](std::size_t k) { return std::size_t{patterns.rows[from + k]}; },
                     patterns.centres.data() + offset, never);
        patterns.starts.push_back(to);
        from = to;
    }
    division_quality q = *rate(file.values.data(), m, sums, never);
    q.left_out = file.rows - placed.size();
    return q;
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
        const double* x = rows.values.data() + i * rows.cols;
        bool inside = true;
        for (std::size_t j = 0; j < rows.cols && inside; ++j)
            inside = std::abs(base_vector[j] - x[j]) <= limit[j];
        flags[i] = inside;
    }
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
    return *centre_spread(flat.data(), patterns.size(), cols, mean, never);
}

double functional2(const matrix& vectors) {
    check_shape(vectors, "functional2");
    if (vectors.rows == 0) throw error("functional2: no rows");
    std::vector<double> mean(vectors.cols);
    return *mean_and_scatter(vectors.values.data(), vectors.cols, vectors.rows,
                             [](std::size_t i) { return i; }, mean.data(), never);
}

}  // namespace tunnel
