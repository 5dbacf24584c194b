#pragma once
// The tube around a base: its half-widths by tube kind and its per-coordinate limits.
//
// The limits fold in the second condition (coordinate j also held to the half-width of
// j - 1), so that an object lies in the tube exactly when |b_j - x_j| <= limit_j for
// every j.
#include "mathmodel/detail/call_setup.hpp"
#include "mathmodel/detail/tube_scan.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace tunnel::detail {

// The smaller of two half-widths, NaN when either is NaN: |x| <= tighter(a, b) holds
// exactly when |x| <= a and |x| <= b both hold.
inline double tighter(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return not_a_number;
    return std::min(a, b);
}

// Per-coordinate limits: limit_0 = d_0, limit_j = min(d_j, d_{j-1}).
inline void limits_from_half_widths(const double* d, std::size_t cols, double* limit) {
    for (std::size_t j = 0; j < cols; ++j) limit[j] = j == 0 ? d[0] : tighter(d[j], d[j - 1]);
}

inline void half_widths(tube_kind tube, const double* base, std::size_t cols, double eps, double h,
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

}  // namespace tunnel::detail
