#pragma once
// What each object's own tube holds: worked out once per call, shared by every try.
//
// The tube of a pass depends on nothing but its base's working row and the call's
// parameters, so the objects that lie in an object's tube (placed or not) are the same
// whenever that object is drawn as a base, in every try. Where there are few of them they
// are listed once, and such a pass takes as members the base and the unplaced objects of
// its list, without a search: the same members as the search, so the draws, the patterns
// and the sums are unchanged. Objects whose tube holds more keep the search.
//
// A lone object, whose tube holds no other object, forms a pattern alone. For the fixed
// tube the test is symmetric (|b - x| and |x - b| are the same double, and every
// half-width is eps), so a lone object also lies in no other object's tube: it is left out
// of the index the tries search, and the searches of the other passes never meet it. The
// adaptive and combined tubes have no such symmetry: their lone objects stay in the index.
//
// Everything is found by probes of the index, on the call's threads, leaf after leaf in
// tree order: the objects of a leaf probe together in one walk (probe_leaf), which judges
// each of them at every node as its own probe would. First the lone objects, with probes that end at
// the first other object they find; for the fixed tube each looks only at the objects
// after its own in tree order, then the objects that found none look back among those
// known to share a tube (an object with an earlier partner t lies in t's tube, so t's
// probe found someone). Then the lists of the others, with probes that end once the list
// would be too long. A sample of probes first tells whether this pays over the call's
// tries: where few tubes hold little (tight groups) and the tries are few, nothing is
// worked out and every pass searches; where few of
// the objects that are not alone have short lists, only the lone ones are marked.
#include "mathmodel/detail/call_setup.hpp"

#include <cstddef>
#include <cstdint>

namespace tunnel::detail {

// Objects listed at most in a tube's list; a tube that holds more is searched.
inline constexpr std::size_t near_limit = 16;

// Sets p.listed, p.near_start, p.near_rows and, for the fixed tube, leaves the lone
// objects out of the index's start (p.lone_hidden), or leaves them all empty where the
// sample says that it does not pay over the call's `tries`. Counts `credit` objects into
// control's objects_placed as it goes; false when the control asked for a stop on the way.
bool find_tube_contents(call_setup& p, std::int64_t tries, unsigned threads, clustering_control* control,
                        std::int64_t credit);

}  // namespace tunnel::detail
