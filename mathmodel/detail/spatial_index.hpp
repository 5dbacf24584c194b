#pragma once
// The spatial index: how a pass finds its members by looking only near its tube.
//
// A k-d tree over the working rows, built once per call and shared by every try. Each
// inner node splits its objects at its middle leaf along the coordinate of widest spread
// and keeps the greatest value of that coordinate on its left and the least on its right;
// every leaf is one block of a few objects whose values lie together in memory,
// tested by a few vector compares (leaf_scan-inl.h). A search carries the bounds of the
// node's cell (the box that holds its objects), narrowed at every step on one coordinate
// only, so that a step costs one comparison whatever the number of coordinates. A try
// keeps its own count of unplaced objects per node and a mask of unplaced slots per leaf,
// so that placed objects are skipped and emptied subtrees never visited.
//
// Why the members are exactly those of the row-by-row test |b_j - x_j| <= limit_j: the
// index holds the very working values that test compares, and the computed |b - x| is
// monotone in x on either side of b (rounding keeps order, also for infinities). So when
// a cell lies wholly on one side of b_j on coordinate j and its nearer bound fails the
// test, every object of the cell fails it, and the node is passed over; when both bounds
// of every coordinate pass, every object passes, and the node's unplaced objects are taken
// without a test. Every other node is opened down to its leaves, where each unplaced
// object gets the test itself. How the tree splits the objects changes which nodes are
// opened, never the members.
//
// The probes of whole leaves (probe_leaf) may judge on 16-bit codes of the values first:
// codes keep the order of the values, and a tube's codes span at least the codes of every
// value it holds, so a node or slot ruled out on codes holds nothing the test would take,
// and every slot left is tested on its values as above.
#include "mathmodel/detail/huge_pages.hpp"
#include "mathmodel/detail/try_context.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tunnel::detail {

// Memory for the leaves' values, on huge pages where the system grants them: a pass opens
// leaves scattered over the whole table, and with small pages nearly every one costs a
// miss of the address cache besides the fetch of its values.
using leaf_values = std::unique_ptr<double[], huge_page_free>;
leaf_values allocate_leaf_values(std::size_t count);
using leaf_codes = std::unique_ptr<std::uint16_t[], huge_page_free>;

// A working value's 16-bit code on a coordinate whose values start at `low` and span
// 65535 / scale: a non-decreasing function of the value, so that every value between two
// others has a code between theirs. NaN codes as 0.
inline std::uint16_t value_code(double x, double low, double scale) {
    const double t = (x - low) * scale;
    if (!(t > 0)) return 0;
    return t >= 65535.0 ? std::uint16_t{65535} : static_cast<std::uint16_t>(t);
}

struct spatial_index {
    std::size_t n = 0, wm = 0;
    std::size_t leaves = 0;                       // 2 * leaves - 1 nodes, numbered in pre-order
    leaf_values blocks;                           // leaf after leaf: wm rows of leaf_size values
    std::vector<std::uint32_t> rows;              // the object of every slot, in tree order
    std::vector<std::uint32_t> slot_of;           // the slot of every object
    struct node {
        double left_high = 0, right_low = 0;  // greatest value on the left, least on the right
        std::uint64_t split = 0;              // of this coordinate
    };
    std::vector<node> nodes;
    std::vector<double> low, high;                // the cell of the root: extremes of every coordinate
    std::vector<std::int64_t> sizes;              // objects per node
    std::vector<std::uint64_t> full;              // slots in use per leaf, as a mask
    // What a try starts from: the objects a search may find, per node and per leaf as a
    // mask. Every object unless the call leaves out those no other tube can hold.
    std::vector<std::uint32_t> start_unplaced;
    std::vector<std::uint64_t> start_live;

    // The leaves' values again as 16-bit codes (value_code, after code_leaves), laid out as
    // the blocks, a quarter of their size: a probe settles most leaves it reaches on the
    // codes of a coordinate or two, one cache line each, and reads the values only for
    // the slots whose codes lie within its tube's.
    leaf_codes codes;
    std::vector<double> code_low, code_scale;     // per coordinate
    std::vector<std::uint16_t> node_codes;        // per node: the codes of left_high and right_low

    // Objects per leaf.
    static constexpr std::size_t leaf_size = 32;
    const double* block(std::size_t leaf) const { return blocks.get() + leaf * wm * leaf_size; }
    const std::uint16_t* code_block(std::size_t leaf) const { return codes.get() + leaf * wm * leaf_size; }
    // Bytes held, for the benchmarks.
    std::size_t bytes() const;
};

// Builds the index over the n working rows of wm >= 1 coordinates (row after row at
// `work`). Adds to control->objects_placed, as it goes, `credit` objects in all (the
// progress of the build); returns false when the control asked for a stop on the way.
// Builds on up to `threads` threads; the index is the same for any number.
bool build_spatial_index(const double* work, std::size_t n, std::size_t wm, spatial_index& out,
                         clustering_control* control, std::int64_t credit, unsigned threads = 1);

// Fills index.codes from the built index, on up to `threads` threads; false when the
// control asked for a stop on the way.
bool code_leaves(spatial_index& index, clustering_control* control, unsigned threads = 1);

// What one thread keeps from try to try.
struct index_state {
    std::vector<std::uint32_t> unplaced;  // per node (fewer than 2^32 objects), kept small for the cache
    std::vector<std::uint64_t> live;     // per leaf: unplaced slots
    std::vector<double> low, high;       // the cell of the node a search is at
    std::vector<std::uint8_t> side;      // per coordinate: how the cell lies towards the tube
    std::vector<std::uint32_t> leaves;   // to be opened, gathered in one walk
};

// Every object unplaced.
void start_index_search(const spatial_index& index, index_state& s);

// Takes unplaced object `row` out of a try's search.
void take_from_index(const spatial_index& index, index_state& s, std::uint32_t row);

// Sets start_unplaced and start_live to the slots whose bit is set in `leaf_masks` (one
// mask per leaf, within full).
void set_index_start(spatial_index& index, std::vector<std::uint64_t> leaf_masks);

// What one thread keeps from probe to probe.
struct probe_state {
    std::vector<double> low, high;
    std::vector<std::uint8_t> side;
};

// The slots a probe may find: those of [first, end) but `self` whose bit is set in the
// mask of their leaf; a node whose count is 0 holds none of them.
struct probe_scope {
    const std::uint64_t* masks;   // per leaf
    const std::uint32_t* counts;  // per node
    std::size_t first = 0, end = 0, self = 0;
};

// Up to `cap` (at least 1) slots of `scope` whose objects lie in the tube of `limit`
// around `b` (the same test as a pass), into `out`; returns how many. Ends once it has
// `cap` of them, so `cap` found means that there may be more.
std::size_t probe_index(const spatial_index& index, probe_state& s, const double* b, const double* limit,
                        const probe_scope& scope, std::uint32_t* out, std::size_t cap);

// The probes of several objects of one leaf, made in one walk of the tree: it carries the
// mask of those whose tube may still reach the node, so that a node is fetched and its
// split looked up once for all of them, while each object is judged against it as in its
// own probe. Each finds exactly what probe_index finds for it, in the same order.
struct leaf_probe {
    const std::uint64_t* masks = nullptr;   // as probe_scope's, shared by the leaf's objects
    const std::uint32_t* counts = nullptr;
    std::uint64_t probing = 0;              // the leaf's slots that probe (bit k: its slot k)
    std::size_t first[spatial_index::leaf_size] = {}, end[spatial_index::leaf_size] = {};  // slot k's scope; itself never
    const double* limits = nullptr;         // slot k's tube at k * wm
    std::uint32_t* out = nullptr;           // room for slot k's finds at k * cap
    std::size_t cap = 1;
    std::size_t found[spatial_index::leaf_size] = {};
};

// What one thread keeps from leaf to leaf.
struct leaf_probe_state {
    std::vector<double> bases;   // the leaf's working rows, slot k's at k * wm
    std::vector<double> limits;  // the tubes of the slots that probe, slot k's on coordinate j at j * leaf_size + k
    // The codes of the values each tube holds, slot k's on coordinate j at j * leaf_size + k:
    // every value in the tube has a code from low to high.
    std::vector<std::uint16_t> code_low, code_high;
};

// Fills probe.found (and probe.out) for the slots of `leaf` set in probe.probing.
void probe_leaf(const spatial_index& index, leaf_probe_state& s, std::size_t leaf, leaf_probe& probe);

// Appends to `members` the unplaced objects in the tube of `limit` around the working row
// `b` of unplaced object `base`, the base itself in any case, in no particular order, and
// marks them placed. False when halted on the way.
bool index_members(const spatial_index& index, index_state& s, const double* b, const double* limit,
                   std::uint32_t base, std::vector<std::uint32_t>& members, const try_context& context);

}  // namespace tunnel::detail
