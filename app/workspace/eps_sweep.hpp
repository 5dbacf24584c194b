#pragma once
// Exploring eps: the loaded values clustered at a range of eps with the other parameters in
// force, to see where the division settles. A run works on its own copy of the values and
// changes nothing in the Workspace.
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/workspace/progress.hpp"
#include "app/workspace/workspace_state.hpp"
#include "mathmodel/sweep.hpp"

namespace tunnel {

// The page's fields: from, to (decimal texts above zero) and the number of steps.
struct eps_sweep_request {
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::optional<std::string> steps;
};

inline constexpr std::int64_t eps_sweep_steps_max = 200;

struct eps_sweep_answer {
    std::vector<sweep_point> points;  // one per step completed, in order of eps
    std::size_t steps = 0;            // asked for
    bool stopped = false;             // fewer points than steps: stopped or replaced
    std::optional<double> stopped_at; // the eps of the step under way when it stopped
    std::optional<stable_run> suggestion;  // of the points completed (stable_eps)
};

// The eps values of a run: `steps` values from `from` to `to` on a log scale. Throws
// tunnel::error on a field the run cannot use, naming it.
std::vector<double> eps_sweep_values(const eps_sweep_request& request);

// Throws tunnel::error unless the Workspace holds values to explore: loaded, none missing,
// and at least one try.
void require_explorable(const Workspace& workspace);

// One run at a time: a new run stops the one under way, whose answer then holds the points
// it completed. Runs take the workspace lock only to copy the values and parameters.
class eps_sweeps {
public:
    // `copied` is called once the values are copied, when the run no longer needs the
    // Workspace.
    eps_sweep_answer run(Workspace& workspace, const eps_sweep_request& request,
                         const std::function<void()>& copied = {});
    progress_report progress() const;
    // Stops the run under way when the Stop arrived (request_stop).
    bool stop(std::int64_t arrived_ns = std::numeric_limits<std::int64_t>::max());

private:
    mutable std::mutex lock_;
    std::shared_ptr<calculation_progress> current_;  // of the latest run
};

}  // namespace tunnel
