// Runs over eps: the fields read, the values copied under the workspace lock, one run at a time.
#include "app/workspace/eps_sweep.hpp"

#include <algorithm>
#include <cmath>

#include "app/workspace/csv_reader.hpp"
#include "app/workspace/operations.hpp"
#include "mathmodel/error.hpp"

namespace tunnel {

namespace {

// Clusters a private copy of the loaded values at a series of eps values and reports where the
// result is stable. A run reads its fields, copies its input under the workspace lock, then
// publishes a progress record as current_ and marks the previous one to stop. The sweep itself
// holds neither lock; progress() and stop() reach it through that shared record, which lock_
// guards only while the pointer is read or replaced.
double eps_bound(const std::optional<std::string>& text, const char* name) {
    double value = 0.0;
    // The character check is narrower than read_real: signs, exponents and spaces are refused, so
    // "1e3" fails here. A value that reads as zero fails the test above zero.
    if (!text || text->empty() || text->find_first_not_of("1234567890.") != std::string::npos ||
        csv::read_real(*text, value) != csv::number_status::ok || !(value > 0) || !std::isfinite(value)) {
        throw error(std::string("explore eps: ") + name + " " + csv::quoted_for_message(text.value_or("")) +
                    " must be a decimal number above zero");
    }
    return value;
}

std::size_t step_count(const std::optional<std::string>& text) {
    std::int64_t value = 0;
    // An empty text passes the character check but is refused by read_integer, which needs at
    // least one digit.
    if (!text || text->find_first_not_of("1234567890") != std::string::npos ||
        csv::read_integer(*text, value) != csv::number_status::ok || value < 1 || value > eps_sweep_steps_max) {
        throw error("explore eps: steps " + csv::quoted_for_message(text.value_or("")) + " must be a whole number from 1 to " +
                    std::to_string(eps_sweep_steps_max));
    }
    return static_cast<std::size_t>(value);
}

// What a run needs of the Workspace, copied under its lock.
struct sweep_input {
    matrix data;
    double h = 0.0;
    std::int64_t try_times = 0;
    std::string tube_type;
    std::string type_of_clasterisation;
    std::uint64_t seed = 0;  // the run's one draw from the process source
};

// Checking and copying under one hold of the lock ensures that the values checked are the values
// copied.
sweep_input copy_input(Workspace& workspace) {
    std::scoped_lock hold(workspace.lock);
    require_explorable(workspace);
    // The process source is drawn from under the workspace lock only, as the calculation does.
    return {workspace.data, workspace.h, workspace.try_times, workspace.tube_type, workspace.type_of_clasterisation,
            process_random_source()()};
}

}  // namespace

std::vector<double> eps_sweep_values(const eps_sweep_request& request) {
    const double from = eps_bound(request.from, "from");
    const double to = eps_bound(request.to, "to");
    return log_spaced(from, to, step_count(request.steps));
}

// Takes no lock itself, so the caller must hold workspace.lock if others may change the Workspace,
// as copy_input does.
void require_explorable(const Workspace& workspace) {
    if (workspace.clustering_style != shown_style() || workspace.data.rows == 0 ||
        workspace.data.rows != workspace.num_patterns.size()) {
        throw error("explore eps: load a data file first");
    }
    for (std::size_t object = 0; object < workspace.data.rows; ++object) require_values(workspace, object);
    if (workspace.try_times < 1) {
        throw error("explore eps: the number of tries t is " + std::to_string(workspace.try_times) + "; it must be at least 1");
    }
}

eps_sweep_answer eps_sweeps::run(Workspace& workspace, const eps_sweep_request& request,
                                 const std::function<void()>& copied) {
    // Fields and input are checked before current_ is touched, so a request that throws here
    // leaves the run under way undisturbed.
    const std::vector<double> eps_values = eps_sweep_values(request);
    const std::size_t steps = eps_values.size();
    const sweep_input input = copy_input(workspace);
    if (copied) copied();

    auto state = std::make_shared<calculation_progress>();
    // Over the whole run: every step makes try_times tries.
    running_calculation running(*state, input.try_times * static_cast<std::int64_t>(steps), input.data.rows);
    {
        std::lock_guard guard(lock_);
        // Stopping the old run and publishing the new one under one hold of lock_ means that, of
        // two runs starting together, the later one always finds and stops the earlier.
        if (current_) current_->control.stop = true;  // replaced by this run
        current_ = state;
    }
    eps_sweep_answer answer;
    answer.steps = steps;
    clustering_options options;
    options.control = &state->control;
    answer.points = sweep_eps(input.data, eps_values, input.h, input.tube_type, input.type_of_clasterisation,
                              input.try_times, input.seed, options);
    answer.stopped = answer.points.size() < steps;
    // The points completed come first in eps order, so their count is the index of the unfinished
    // step: 4 points of 10 steps give eps_values[4], the fifth.
    if (answer.stopped) answer.stopped_at = eps_values[answer.points.size()];
    answer.suggestion = stable_eps(answer.points);
    return answer;
}

progress_report eps_sweeps::progress() const {
    std::shared_ptr<calculation_progress> state;
    {
        std::lock_guard guard(lock_);
        // The copied pointer keeps the record alive after the lock is released, even if a new run
        // replaces current_ meanwhile.
        state = current_;
    }
    return state ? report_of(*state) : progress_report{};
}

// Holds lock_ throughout, so the run cannot be replaced between the test and the request. Returns
// false when no run has been started yet.
bool eps_sweeps::stop(std::int64_t arrived_ns) {
    std::lock_guard guard(lock_);
    return current_ && request_stop(*current_, arrived_ns);
}

}  // namespace tunnel
