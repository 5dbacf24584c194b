#pragma once
// The progress of the work under way (a calculation, a chart archive, a run over eps) and
// its Stop: counters and a stop flag that a page or a progress bar reads and sets from
// another thread, without the workspace lock that the work holds.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>

#include "mathmodel/find_patterns.hpp"

namespace tunnel {

// What the progress record follows: a calculation (tries over objects) or a chart archive
// (images, counted as tries of one object each).
enum class work_kind { calculation, archive };

// What the running calculation has come to. Read and stopped without the workspace lock.
struct calculation_progress {
    clustering_control control;
    std::atomic<work_kind> kind{work_kind::calculation};
    std::atomic<bool> running{false};
    std::atomic<std::int64_t> try_times{0};
    std::atomic<std::int64_t> objects{0};
    std::atomic<std::int64_t> started_ns{0};  // steady clock
    // Held while a piece of work starts or ends and while a Stop looks at it, so that a
    // Stop meant for one piece of work never reaches the next.
    std::mutex turn;
};

// A calculation under way, for a page that shows its progress.
struct progress_report {
    bool running = false;
    std::int64_t tries_done = 0;
    std::int64_t try_times = 0;
    double fraction = 0.0;  // of the whole calculation: objects placed over all tries
    double elapsed = 0.0;   // seconds
    std::string kind = "calculation";  // or "archive"
};
progress_report report_of(const calculation_progress& progress);

// Marks a calculation as running for those who watch it, with fresh counters, and as ended
// when it goes out of scope.
class running_calculation {
public:
    running_calculation(calculation_progress& progress, std::int64_t try_times, std::size_t objects,
                        work_kind kind = work_kind::calculation);
    ~running_calculation();
    running_calculation(const running_calculation&) = delete;
    running_calculation& operator=(const running_calculation&) = delete;

private:
    calculation_progress& progress_;
};

// The steady clock's count, as started_ns holds it.
std::int64_t steady_ns_now();

// Asks the work running when a Stop arrived (at `arrived_ns`, steady clock) to stop:
// returns whether such work is still running. Work that started after the Stop arrived
// goes on.
bool request_stop(calculation_progress& progress,
                  std::int64_t arrived_ns = std::numeric_limits<std::int64_t>::max());

}  // namespace tunnel
