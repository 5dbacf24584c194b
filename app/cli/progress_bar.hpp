#pragma once
// A progress bar on standard error while a calculation runs, drawn only where standard
// error is a terminal: tries done, the time elapsed and an estimate of the time left.
#include <atomic>
#include <string>
#include <thread>

#include "app/workspace/progress.hpp"

namespace tunnel::cli {

// "[########............]  37/100 tries  0:12 elapsed  about 0:20 left", fitted to `width`
// columns. The estimate comes from the share of objects placed over all tries.
std::string progress_line(const progress_report& report, std::size_t width);

class progress_bar {
public:
    // Redraws the line a few times a second while `progress` runs; draws nothing when
    // `shown` is false.
    progress_bar(const calculation_progress& progress, bool shown);
    // Stops drawing and clears the line.
    ~progress_bar();
    progress_bar(const progress_bar&) = delete;
    progress_bar& operator=(const progress_bar&) = delete;

private:
    std::atomic<bool> done_{false};
    std::thread drawer_;
};

}  // namespace tunnel::cli
