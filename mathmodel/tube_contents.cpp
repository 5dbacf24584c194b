// What each object's own tube holds (see tube_contents.hpp).
#include "mathmodel/tube_contents.hpp"

#include "mathmodel/spatial_index.hpp"
#include "mathmodel/tube.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <exception>
#include <thread>
#include <vector>

namespace tunnel::detail {

namespace {

// Slots probed between two looks at the stop flag; a thread takes this many at a time.
constexpr std::size_t chunk = 512;

// One bit per object, set by any thread.
struct shared_bits {
    std::vector<std::uint64_t> words;

    bool test(std::uint32_t row) {
        return (std::atomic_ref<std::uint64_t>(words[row / 64]).load(std::memory_order_relaxed) >> (row % 64) & 1) != 0;
    }
    void set(std::uint32_t row) {
        std::atomic_ref<std::uint64_t>(words[row / 64]).fetch_or(std::uint64_t{1} << (row % 64), std::memory_order_relaxed);
    }
};

// The slots [0, n) in chunks on `threads` threads; probe(slot, state) for each. The
// progress of the whole marking is `credit` objects over `total` probes, of which `done`
// are behind. False when stopped.
struct marking {
    const problem& p;
    unsigned threads;
    clustering_control* control;
    std::int64_t credit;
    double total;
    std::atomic<std::int64_t> done{0}, reported{0};

    struct thread_state {
        probe_state probe;
        std::vector<double> d, limit;
    };

    void report(std::size_t probes) {
        const std::int64_t now = done.fetch_add(static_cast<std::int64_t>(probes), std::memory_order_relaxed) +
                                 static_cast<std::int64_t>(probes);
        if (control == nullptr) return;
        const auto due = std::min(credit, static_cast<std::int64_t>(static_cast<double>(credit) * static_cast<double>(now) / total));
        std::int64_t before = reported.load(std::memory_order_relaxed);
        while (before < due && !reported.compare_exchange_weak(before, due, std::memory_order_relaxed)) {
        }
        if (before < due) control->objects_placed.fetch_add(due - before, std::memory_order_relaxed);
    }

    // The rest of the credit, at the end or when the probes are left out.
    void finish() {
        done.store(static_cast<std::int64_t>(total), std::memory_order_relaxed);
        report(0);
    }

    template <class Probe>
    bool run(Probe probe) {
        const std::size_t n = p.n;
        std::atomic<std::size_t> next{0};
        std::atomic<bool> halted{false};
        std::exception_ptr failure;
        std::atomic<bool> failed{false};
        const auto work = [&] {
            try {
                thread_state state;
                state.d.resize(p.wm);
                state.limit.resize(p.wm);
                while (!halted.load(std::memory_order_relaxed)) {
                    const std::size_t first = next.fetch_add(chunk, std::memory_order_relaxed);
                    if (first >= n) break;
                    if (stop_requested(control)) {
                        halted = true;
                        break;
                    }
                    const std::size_t end = std::min(n, first + chunk);
                    for (std::size_t slot = first; slot < end; ++slot) probe(slot, state);
                    report(end - first);
                }
            } catch (...) {
                if (!failed.exchange(true)) failure = std::current_exception();
                halted = true;
            }
        };
        const unsigned count = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>((n + chunk - 1) / chunk)));
        std::vector<std::thread> pool;
        try {
            for (unsigned w = 1; w < count; ++w) pool.emplace_back(work);
        } catch (...) {
            halted = true;
            for (auto& t : pool) t.join();
            throw;
        }
        work();
        for (auto& t : pool) t.join();
        if (failure) std::rethrow_exception(failure);
        return !halted.load();
    }

    // The tube of the object in `slot`, in state.limit; its working row.
    const double* tube_of(std::uint32_t row, thread_state& state) const {
        const double* b = p.work + std::size_t{row} * p.wm;
        half_widths(p.tube, b, p.wm, p.eps, p.h, state.d.data());
        limits_from_half_widths(state.d.data(), p.wm, state.limit.data());
        return b;
    }
};

// Per leaf, the slots whose object has its bit set.
std::vector<std::uint64_t> leaf_masks(const spatial_index& ix, shared_bits& bits) {
    std::vector<std::uint64_t> masks(ix.leaves, 0);
    for (std::size_t slot = 0; slot < ix.n; ++slot)
        if (bits.test(ix.rows[slot])) masks[slot / spatial_index::leaf_size] |= std::uint64_t{1} << (slot % spatial_index::leaf_size);
    return masks;
}

}  // namespace

bool find_tube_contents(problem& p, unsigned threads, clustering_control* control, std::int64_t credit) {
    spatial_index& ix = p.index;
    const std::size_t n = p.n;
    const bool symmetric = p.tube == tube_kind::fixed;
    shared_bits crowded{std::vector<std::uint64_t>((n + 63) / 64, 0)};
    // Every object may be found at first.
    const std::vector<std::uint32_t> all_counts = ix.start_unplaced;
    const std::vector<std::uint64_t> all_masks = ix.start_live;
    marking marks{p, threads, control, credit, static_cast<double>((symmetric ? 3 : 2) * n)};
    constexpr std::size_t room = near_limit + 1;

    // A sample of objects spread over the table tells whether the probes pay: where few
    // tubes hold little (tight groups), every pass searches anyway.
    bool lists_pay = true;
    {
        constexpr std::size_t samples = 256;
        marking::thread_state state;
        state.d.resize(p.wm);
        state.limit.resize(p.wm);
        std::uint32_t found[room];
        std::size_t little = 0, crowded_seen = 0, listed_seen = 0;
        const std::size_t count = std::min(n, samples);
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t slot = k * n / count;
            const double* b = marks.tube_of(ix.rows[slot], state);
            const probe_scope scope{all_masks.data(), all_counts.data(), 0, n, slot};
            const std::size_t held = probe_index(ix, state.probe, b, state.limit.data(), scope, found, room);
            little += held < room;
            crowded_seen += held > 0;
            listed_seen += held > 0 && held < room;
        }
        if (little * 8 < count) {
            marks.finish();
            return !stop_requested(control);
        }
        lists_pay = listed_seen * 8 >= crowded_seen;
    }

    // Each object probes for another in its tube: for the fixed tube among those after it.
    const bool probed = marks.run([&](std::size_t slot, marking::thread_state& state) {
        const std::uint32_t row = ix.rows[slot];
        if (symmetric && crowded.test(row)) return;
        const double* b = marks.tube_of(row, state);
        const probe_scope scope{all_masks.data(), all_counts.data(), symmetric ? slot + 1 : 0, n, slot};
        std::uint32_t found = 0;
        if (probe_index(ix, state.probe, b, state.limit.data(), scope, &found, 1) == 0) return;
        crowded.set(row);
        if (symmetric) crowded.set(ix.rows[found]);
    });
    if (!probed) return false;

    if (symmetric) {
        // Those that found no one look back among the objects known to share a tube.
        set_index_start(ix, leaf_masks(ix, crowded));
        const bool looked_back = marks.run([&](std::size_t slot, marking::thread_state& state) {
            const std::uint32_t row = ix.rows[slot];
            if (crowded.test(row)) return;
            const double* b = marks.tube_of(row, state);
            const probe_scope scope{ix.start_live.data(), ix.start_unplaced.data(), 0, slot, slot};
            std::uint32_t found = 0;
            if (probe_index(ix, state.probe, b, state.limit.data(), scope, &found, 1) != 0) crowded.set(row);
        });
        if (!looked_back) return false;
        set_index_start(ix, leaf_masks(ix, crowded));
        p.lone_hidden = true;
    }

    // The lists of the objects that are not alone, each in its own room of near_limit + 1
    // (numbered by the object's rank among them); a full room means too many. Left out
    // where the sample found few short ones: those objects are searched.
    std::vector<std::uint32_t> rank(crowded.words.size() + 1, 0);
    for (std::size_t w = 0; w < crowded.words.size(); ++w)
        rank[w + 1] = rank[w] + static_cast<std::uint32_t>(std::popcount(crowded.words[w]));
    const auto rank_of = [&](std::uint32_t row) {
        return rank[row / 64] + static_cast<std::uint32_t>(std::popcount(crowded.words[row / 64] & ((std::uint64_t{1} << (row % 64)) - 1)));
    };
    const std::size_t crowded_count = rank.back();
    // The rooms take at most as much memory as the working rows.
    if (crowded_count * room * sizeof(std::uint32_t) > n * p.wm * sizeof(double)) lists_pay = false;
    std::vector<std::uint32_t> lists(lists_pay ? crowded_count * room : 0);
    std::vector<std::uint8_t> lengths(crowded_count, 0);
    if (!lists_pay) std::fill(lengths.begin(), lengths.end(), static_cast<std::uint8_t>(room));
    const bool listed = marks.run([&](std::size_t slot, marking::thread_state& state) {
        const std::uint32_t row = ix.rows[slot];
        if (!lists_pay || !crowded.test(row)) return;
        const double* b = marks.tube_of(row, state);
        const probe_scope scope{all_masks.data(), all_counts.data(), 0, n, slot};
        const std::size_t at = rank_of(row);
        std::uint32_t* list = lists.data() + at * room;
        const std::size_t found = probe_index(ix, state.probe, b, state.limit.data(), scope, list, room);
        for (std::size_t k = 0; k < found; ++k) list[k] = ix.rows[list[k]];
        lengths[at] = static_cast<std::uint8_t>(found);
    });
    if (!listed) return false;

    p.listed.assign(crowded.words.size(), 0);
    p.near_start.assign(n + 1, 0);
    p.near_rows.clear();
    for (std::uint32_t row = 0; row < n; ++row) {
        std::size_t length = 0;
        if (crowded.test(row)) {
            const std::size_t at = rank_of(row);
            length = lengths[at];
            if (length == room) {
                p.near_start[row + 1] = static_cast<std::uint32_t>(p.near_rows.size());
                continue;
            }
            p.near_rows.insert(p.near_rows.end(), lists.begin() + static_cast<std::ptrdiff_t>(at * room),
                               lists.begin() + static_cast<std::ptrdiff_t>(at * room + length));
        }
        p.listed[row / 64] |= std::uint64_t{1} << (row % 64);
        p.near_start[row + 1] = static_cast<std::uint32_t>(p.near_rows.size());
    }
    marks.finish();
    return true;
}

}  // namespace tunnel::detail
