#pragma once
// The clock the server reads for session idle times and password slow-downs; tests pass
// one they can move forward.
#include <chrono>
#include <functional>

namespace tunnel {

using steady_time = std::chrono::steady_clock::time_point;
using clock_function = std::function<steady_time()>;

inline steady_time steady_now() { return std::chrono::steady_clock::now(); }

}  // namespace tunnel
