#pragma once
// The column scan: how a pass finds its members in a layout sorted by coordinate 0.
//
// The layout holds the working rows column by column, sorted by coordinate 0.
// |b - x| is monotone in x on either side of b, so the objects whose coordinate 0 passes
// the test form one run of that order, found by two binary searches; only that run is
// scanned, with wide vector compares (tube_scan.cpp), and most of its objects drop out on
// their next coordinates. A placed object keeps its slot, marked by a NaN that no test
// passes; the marked slots are squeezed out with vector compress stores, keeping the
// order, once scanning them has cost about as much as a squeeze or once they outnumber
// the unplaced objects, so a pass neither rescans nor moves the whole layout.
//
// Every slot the test can pass is scanned, with the same comparison as the row-by-row
// form, so the members are the same objects.
#include "mathmodel/detail/try_context.hpp"

#include <hwy/aligned_allocator.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tunnel::detail {

// Arrays of doubles laid out column by column: `arrays` columns of `capacity` slots, each
// a whole number of scan blocks starting on a 64-byte boundary, and one id per slot.
struct layout_buffer {
    std::size_t capacity = 0;
    hwy::AlignedFreeUniquePtr<double[]> values;
    std::vector<std::uint32_t> ids;

    void allocate(std::size_t arrays, std::size_t slots);
    double* array(std::size_t a) const { return values.get() + a * capacity; }
};

// The working rows column by column, in slots sorted by working coordinate 0: slot s
// holds object ids[s], its coordinate j at column(j)[s] and its coordinate 0 once more at
// keys()[s], which stays sorted. A placed object keeps its slot until the layout is
// squeezed, marked by a NaN in column `mark`: 1 where there are two working coordinates
// or more (so that a scan knowing coordinate 0 to pass can start at column 1), else 0.
// The slots past the end hold NaN everywhere and never pass. Built once per call, shared
// by every try.
struct column_layout {
    layout_buffer layout;  // wm columns, then the keys
    std::size_t mark = 0;
};

// Lays out the n working rows of wm >= 1 coordinates (row after row at `work`); false when
// `control` asked for a stop on the way.
bool build_column_layout(const double* work, std::size_t n, std::size_t wm, column_layout& out,
                         const clustering_control* control);

// What one thread keeps from try to try. A try starts on the shared layout with a column
// of marks of its own; the first squeeze copies the layout into the thread's buffer, the
// next ones squeeze the buffer in place.
struct column_scan_state {
    layout_buffer buffer;
    std::vector<const double*> columns;  // wm columns, then the keys
    const std::uint32_t* ids = nullptr;
    double* marks = nullptr;
    std::size_t length = 0;  // slots in use, placed ones among them
    std::size_t dead = 0;    // placed objects still holding a slot
    double wasted = 0;       // slots of placed objects scanned since the last squeeze
    std::vector<std::uint32_t> hits;
    std::vector<const double*> from;
    std::vector<double*> to;
};

// Every object unplaced.
void start_column_scan(const column_layout& shared, std::size_t n, std::size_t wm,
                       column_scan_state& s);

// Appends to `members` the unplaced objects in the tube of `limit` around the working row
// `b` of unplaced object `base`, the base itself in any case, in no particular order, and
// marks them placed. False when halted on the way.
bool column_scan_members(const column_layout& shared, std::size_t wm, column_scan_state& s,
                         const double* b, const double* limit, std::uint32_t base,
                         std::vector<std::uint32_t>& members, const try_context& context);

// After a pass, with `live` objects still unplaced: squeezes the layout when that pays.
// False when halted on the way, which leaves the layout unusable.
bool column_scan_after_pass(const column_layout& shared, std::size_t wm, column_scan_state& s,
                            std::size_t live, const try_context& context);

}  // namespace tunnel::detail
