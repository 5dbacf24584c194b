#pragma once
// Objects alone in their own tube: worked out once per call, shared by every try.
//
// The tube of a pass depends on nothing but its base's working row and the call's
// parameters, so an object whose tube holds no other object, placed or not, forms a
// pattern alone whenever it is drawn as a base, in every try: its pass needs no search.
// Nothing else changes: the draw, the members and the sums are those of the search.
//
// For the fixed tube the test is symmetric (|b - x| and |x - b| are the same double, and
// every half-width is eps), so such an object also lies in no other object's tube: it is
// left out of the index a try searches, and the searches of the other passes never meet
// it. The adaptive and combined tubes have no such symmetry: their lone objects stay in
// the index, and only their own passes are spared.
//
// Finding them costs a probe of the index per object, on the call's threads, in tree
// order so that neighbouring probes walk the same nodes; a probe ends at the first other
// object it finds. For the fixed tube each probe looks only at the objects after its own
// in tree order, then the objects that found none look back among those known to share a
// tube: an object with an earlier partner t is in t's tube, so t's probe found someone.
// Internal to mathmodel.
#include "mathmodel/clustering_call.hpp"

#include <cstdint>

namespace tunnel::detail {

// Sets p.alone (one bit per object) and, for the fixed tube, leaves the lone objects out
// of the index's start (p.alone_hidden). Counts `credit` objects into control's
// objects_placed as it goes; false when the control asked for a stop on the way.
bool mark_lone_objects(problem& p, unsigned threads, clustering_control* control, std::int64_t credit);

}  // namespace tunnel::detail
