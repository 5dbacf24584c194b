// What each object's own tube holds (see tube_contents.hpp).
#include "mathmodel/detail/tube_contents.hpp"

#include "mathmodel/detail/progress_credit.hpp"
#include "mathmodel/detail/spatial_index.hpp"
#include "mathmodel/detail/threads.hpp"
#include "mathmodel/detail/tube.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <vector>

namespace tunnel::detail {

namespace {

constexpr std::size_t leaf_size = spatial_index::leaf_size;

// Leaves probed between two looks at the stop flag; a thread takes this many at a time.
constexpr std::size_t chunk = 16;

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

// The leaves of the index in chunks on `threads` threads; probe(leaf, state) for each. The
// progress of the whole marking is paid out over all its probes. False when stopped.
struct marking {
    const call_setup& p;
    unsigned threads;
    clustering_control* control;
    progress_credit progress;

    struct thread_state {
        leaf_probe_state walk;
        leaf_probe probe;
        std::vector<double> d, limits;      // the tubes of a leaf's slots, slot k's at k * wm
        std::vector<std::uint32_t> out;    // their finds
    };

    template <class Probe>
    bool run(Probe probe) {
        const std::size_t n = p.n, leaves = p.index.leaves;
        std::atomic<std::size_t> next{0};
        std::atomic<bool> halted{false};
        const auto work = [&](unsigned) {
            try {
                thread_state state;
                state.d.resize(p.wm);
                state.limits.resize(leaf_size * p.wm);
                state.out.resize(leaf_size * (near_limit + 1));
                while (!halted.load(std::memory_order_relaxed)) {
                    const std::size_t first = next.fetch_add(chunk, std::memory_order_relaxed);
                    if (first >= leaves) break;
                    if (stop_requested(control)) {
                        halted = true;
                        break;
                    }
                    const std::size_t end = std::min(leaves, first + chunk);
                    for (std::size_t leaf = first; leaf < end; ++leaf) probe(leaf, state);
                    progress.add(std::min(n, end * leaf_size) - first * leaf_size);
                }
            } catch (...) {
                // The others stop at their next chunk; on_threads rethrows this once they have.
                halted = true;
                throw;
            }
        };
        const unsigned count = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>((leaves + chunk - 1) / chunk)));
        on_threads(count, work, [&] { halted = true; });
        return !halted.load();
    }

    // The tube of object `row` into `limit`; its working row.
    const double* tube_of(std::uint32_t row, std::vector<double>& d, double* limit) const {
        const double* b = p.work + std::size_t{row} * p.wm;
        half_widths(p.tube, b, p.wm, p.eps, p.h, d.data());
        limits_from_half_widths(d.data(), p.wm, limit);
        return b;
    }

    // Sets up the probes of the slots of `leaf` whose bit is set in `probing`: their
    // tubes, the sets of `masks` and `counts`, and room for `cap` finds each; the scope
    // of each is still to be set.
    leaf_probe& prepare(std::size_t leaf, std::uint64_t probing, const std::uint64_t* masks,
                        const std::uint32_t* counts, std::size_t cap, thread_state& state) const {
        leaf_probe& probe = state.probe;
        probe.masks = masks;
        probe.counts = counts;
        probe.probing = probing;
        probe.limits = state.limits.data();
        probe.out = state.out.data();
        probe.cap = cap;
        for (; probing != 0; probing &= probing - 1) {
            const auto k = static_cast<std::size_t>(std::countr_zero(probing));
            tube_of(p.index.rows[leaf * leaf_size + k], state.d, state.limits.data() + k * p.wm);
        }
        return probe;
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

bool find_tube_contents(call_setup& p, std::int64_t tries, unsigned threads, clustering_control* control,
                        std::int64_t credit) {
    spatial_index& ix = p.index;
    const std::size_t n = p.n;
    const bool symmetric = p.tube == tube_kind::fixed;
    shared_bits crowded{std::vector<std::uint64_t>((n + 63) / 64, 0)};
    // Every object may be found at first.
    const std::vector<std::uint32_t> all_counts = ix.start_unplaced;
    const std::vector<std::uint64_t> all_masks = ix.start_live;
    marking marks{p, threads, control, {control, credit, static_cast<double>((symmetric ? 3 : 2) * n)}};
    constexpr std::size_t room = near_limit + 1;

    // A sample of objects spread over the table tells whether the probes pay: they cost
    // about one search per object, once, and save a search per try wherever a tube holds
    // little. So they pay where an eighth of the tubes hold little over the call's tries
    // together: with a hundred tries, one tube in a few hundred (the outliers beside tight
    // groups, each drawn once per try). Where few tubes hold little over few tries (tight
    // groups, one try), every pass searches anyway.
    bool lists_pay = true;
    {
        constexpr std::size_t samples = 256;
        probe_state state;
        std::vector<double> d(p.wm), limit(p.wm);
        std::uint32_t found[room];
        std::size_t little = 0, crowded_seen = 0, listed_seen = 0;
        const std::size_t count = std::min(n, samples);
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t slot = k * n / count;
            const double* b = marks.tube_of(ix.rows[slot], d, limit.data());
            const probe_scope scope{all_masks.data(), all_counts.data(), 0, n, slot};
            const std::size_t held = probe_index(ix, state, b, limit.data(), scope, found, room);
            little += held < room;
            crowded_seen += held > 0;
            listed_seen += held > 0 && held < room;
        }
        if (static_cast<double>(little) * 8.0 * static_cast<double>(std::max<std::int64_t>(tries, 1)) <
            static_cast<double>(count)) {
            marks.progress.finish();
            return !stop_requested(control);
        }
        lists_pay = listed_seen * 8 >= crowded_seen;
    }

    if (!code_leaves(ix, control, threads)) return false;

    // Each object probes for another in its tube: for the fixed tube among those after it.
    const bool probed = marks.run([&](std::size_t leaf, marking::thread_state& state) {
        const std::size_t s0 = leaf * leaf_size;
        std::uint64_t probing = 0;
        for (std::uint64_t slots = ix.full[leaf]; slots != 0; slots &= slots - 1) {
            const auto k = static_cast<std::size_t>(std::countr_zero(slots));
            if (!symmetric || !crowded.test(ix.rows[s0 + k])) probing |= std::uint64_t{1} << k;
        }
        if (probing == 0) return;
        leaf_probe& probe = marks.prepare(leaf, probing, all_masks.data(), all_counts.data(), 1, state);
        for (std::size_t k = 0; k < leaf_size; ++k) {
            probe.first[k] = symmetric ? s0 + k + 1 : 0;
            probe.end[k] = n;
        }
        probe_leaf(ix, state.walk, leaf, probe);
        for (; probing != 0; probing &= probing - 1) {
            const auto k = static_cast<std::size_t>(std::countr_zero(probing));
            if (probe.found[k] == 0) continue;
            crowded.set(ix.rows[s0 + k]);
            if (symmetric) crowded.set(ix.rows[probe.out[k]]);
        }
    });
    if (!probed) return false;

    if (symmetric) {
        // Those that found no one look back among the objects known to share a tube; one
        // with none of those before it has nowhere to look.
        std::vector<std::uint64_t> masks = leaf_masks(ix, crowded);
        const auto first_leaf = std::find_if(masks.begin(), masks.end(), [](std::uint64_t m) { return m != 0; });
        const std::size_t first_crowded =
            first_leaf == masks.end() ? n
                                      : static_cast<std::size_t>(first_leaf - masks.begin()) * leaf_size +
                                            static_cast<std::size_t>(std::countr_zero(*first_leaf));
        set_index_start(ix, std::move(masks));
        const bool looked_back = marks.run([&](std::size_t leaf, marking::thread_state& state) {
            const std::size_t s0 = leaf * leaf_size;
            std::uint64_t probing = 0;
            for (std::uint64_t slots = ix.full[leaf]; slots != 0; slots &= slots - 1) {
                const auto k = static_cast<std::size_t>(std::countr_zero(slots));
                if (s0 + k > first_crowded && !crowded.test(ix.rows[s0 + k])) probing |= std::uint64_t{1} << k;
            }
            if (probing == 0) return;
            leaf_probe& probe =
                marks.prepare(leaf, probing, ix.start_live.data(), ix.start_unplaced.data(), 1, state);
            for (std::size_t k = 0; k < leaf_size; ++k) {
                probe.first[k] = 0;
                probe.end[k] = s0 + k;
            }
            probe_leaf(ix, state.walk, leaf, probe);
            for (; probing != 0; probing &= probing - 1) {
                const auto k = static_cast<std::size_t>(std::countr_zero(probing));
                if (probe.found[k] != 0) crowded.set(ix.rows[s0 + k]);
            }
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
    const bool listed = marks.run([&](std::size_t leaf, marking::thread_state& state) {
        if (!lists_pay) return;
        const std::size_t s0 = leaf * leaf_size;
        std::uint64_t probing = 0;
        for (std::uint64_t slots = ix.full[leaf]; slots != 0; slots &= slots - 1) {
            const auto k = static_cast<std::size_t>(std::countr_zero(slots));
            if (crowded.test(ix.rows[s0 + k])) probing |= std::uint64_t{1} << k;
        }
        if (probing == 0) return;
        leaf_probe& probe = marks.prepare(leaf, probing, all_masks.data(), all_counts.data(), room, state);
        for (std::size_t k = 0; k < leaf_size; ++k) {
            probe.first[k] = 0;
            probe.end[k] = n;
        }
        probe_leaf(ix, state.walk, leaf, probe);
        for (; probing != 0; probing &= probing - 1) {
            const auto k = static_cast<std::size_t>(std::countr_zero(probing));
            const std::size_t at = rank_of(ix.rows[s0 + k]), found = probe.found[k];
            std::uint32_t* list = lists.data() + at * room;
            for (std::size_t f = 0; f < found; ++f) list[f] = ix.rows[probe.out[k * room + f]];
            lengths[at] = static_cast<std::uint8_t>(found);
        }
    });
    if (!listed) return false;

    p.listed.assign(crowded.words.size(), 0);
    p.alone.assign(crowded.words.size(), 0);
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
        if (length == 0) p.alone[row / 64] |= std::uint64_t{1} << (row % 64);
        p.near_start[row + 1] = static_cast<std::uint32_t>(p.near_rows.size());
    }
    marks.progress.finish();
    return true;
}

}  // namespace tunnel::detail
