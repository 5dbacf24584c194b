// The Python module tunnel_clustering._engine: the workspace's and mathmodel's own steps on
// NumPy arrays, with the GIL released while they run and Ctrl-C taken as "Stop".
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/workspace/eps_sweep.hpp"
#include "app/workspace/operations.hpp"
#include "app/workspace/renumbering.hpp"
#include "app/workspace/table_files.hpp"
#include "app/workspace/workspace_state.hpp"
#include "mathmodel/error.hpp"
#include "mathmodel/find_patterns.hpp"
#include "mathmodel/sweep.hpp"

namespace py = pybind11;

namespace tunnel::python {

namespace {

using float_array = py::array_t<double, py::array::c_style | py::array::forcecast>;
using number_array = py::array_t<std::int64_t, py::array::c_style>;

// The rows of a 2-D array of values. A C-contiguous, aligned float64 array (the layout the
// Python side gives) is read where it lies, not copied: the matrix borrows its memory, so
// `values` must outlive it. The binding holds a reference to every argument until the call
// returns, and no matrix made here outlives the call. Any other array is copied, converted.
matrix matrix_of(const py::array& values) {
    if (values.ndim() != 2) throw error("expected a 2-D array of values, got " + std::to_string(values.ndim()) + "-D");
    matrix rows;
    rows.rows = static_cast<std::size_t>(values.shape(0));
    rows.cols = static_cast<std::size_t>(values.shape(1));
    const auto address = reinterpret_cast<std::uintptr_t>(values.data());
    if (values.dtype().is(py::dtype::of<double>()) && (values.flags() & py::array::c_style) &&
        address % alignof(double) == 0) {
        rows.borrowed = static_cast<const double*>(values.data());
        return rows;
    }
    const auto converted = float_array::ensure(values);
    if (!converted) throw error("the values must be numbers");
    const double* data = converted.data();
    {
        py::gil_scoped_release released;
        rows.values.assign(data, data + rows.rows * rows.cols);
    }
    return rows;
}

std::vector<pattern_number> numbers_of(const py::array& labels, const char* what) {
    const auto numbers = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(labels);
    if (!numbers || numbers.ndim() != 1) throw error(std::string(what) + " must be a 1-D array of whole numbers");
    return {numbers.data(), numbers.data() + numbers.size()};
}

// An array over the elements of `items`, which it takes over rather than copies.
template <class T>
py::array_t<T, py::array::c_style> array_of(std::vector<T>&& items, std::vector<py::ssize_t> shape) {
    auto* kept = new std::vector<T>(std::move(items));
    py::capsule owner(kept, [](void* held) { delete static_cast<std::vector<T>*>(held); });
    return py::array_t<T, py::array::c_style>(std::move(shape), kept->data(), owner);
}

number_array array_of(std::vector<pattern_number>&& numbers) {
    const auto count = static_cast<py::ssize_t>(numbers.size());
    return array_of(std::move(numbers), {count});
}

// Runs `work` on a thread of its own with the GIL released, looking for Python's signals
// every 20 ms: a KeyboardInterrupt (or any exception a signal handler raises) stops the work
// through `control` and is raised once the work has ended, within a fraction of a second.
template <class Work>
void run_stoppable(clustering_control& control, Work&& work) {
    std::mutex lock;
    std::condition_variable ended;
    bool finished = false, interrupted = false;
    std::exception_ptr failure;
    {
        py::gil_scoped_release released;
        std::thread worker([&] {
            try {
                work();
            } catch (...) {
                failure = std::current_exception();
            }
            std::lock_guard hold(lock);
            finished = true;
            ended.notify_all();
        });
        for (;;) {
            {
                std::unique_lock waiting(lock);
                if (ended.wait_for(waiting, std::chrono::milliseconds(20), [&] { return finished; })) break;
            }
            if (interrupted) continue;
            // The error that a handler raises stays set on this thread until it is thrown below.
            py::gil_scoped_acquire held;
            if (PyErr_CheckSignals() != 0) {
                interrupted = true;
                control.stop = true;
            }
        }
        worker.join();
    }
    if (interrupted) throw py::error_already_set();
    if (failure) std::rethrow_exception(failure);
}

unsigned threads_of(int threads) { return threads > 0 ? static_cast<unsigned>(threads) : 0u; }

py::dict quality_dict(const division_quality& quality) {
    py::dict result;
    result["quality"] = quality.quality;
    result["centre_spread"] = quality.centre_spread;
    result["mean_scatter"] = quality.mean_scatter;
    result["patterns"] = quality.patterns;
    result["left_out"] = quality.left_out;
    const auto line = quality_line(quality);
    result["line"] = line ? py::cast(*line) : py::none();
    return result;
}

py::dict read_table(const py::bytes& content) {
    const std::string_view text = content;
    require_utf8(text, "data file");
    data_file file = read_data_file(text);
    py::list labels;
    for (std::size_t i = 0; i < file.index.size(); ++i) {
        const label one = label_at(file.index, i);
        if (const auto* integer = std::get_if<std::int64_t>(&one)) labels.append(*integer);
        else if (const auto* real = std::get_if<double>(&one)) labels.append(*real);
        else labels.append(std::get<std::string>(one));
    }
    const auto shape = std::vector<py::ssize_t>{static_cast<py::ssize_t>(file.data.rows),
                                                static_cast<py::ssize_t>(file.data.cols)};
    const auto values = array_of(std::move(file.data.values), shape);
    py::dict answer;
    answer["labels"] = labels;
    answer["label_kind"] = file.index.kind == label_kind::integer ? "integer"
                           : file.index.kind == label_kind::real  ? "real"
                                                                  : "text";
    answer["values"] = values;
    answer["names"] = file.indicators;
    return answer;
}

number_array merge(const py::array& labels, const std::string& groups) {
    const std::vector<pattern_number> numbers = numbers_of(labels, "labels");
    const auto segments = accept_union_text(groups, numbers);
    if (!segments) {
        throw error("the groups \"" + groups +
                    "\" are not accepted: they may hold only digits, spaces and semicolons, and no number above "
                    "the greatest pattern number");
    }
    return array_of(union_renumber(numbers, *segments));
}

// A Workspace of the rows and their pattern numbers (none: every object in pattern 0, as a
// data file loads), objects labelled 1, 2, ... in order. Indicators are named by `names`, or
// x0, x1, ... as scikit-learn names them. The rows may borrow the caller's array.
void load_arrays(Workspace& workspace, matrix rows, std::optional<std::vector<pattern_number>> numbers,
                 const std::vector<std::string>& names = {}) {
    if (numbers && numbers->size() != rows.rows) {
        throw error("the labels hold " + std::to_string(numbers->size()) + " numbers for " +
                    std::to_string(rows.rows) + " objects");
    }
    data_file file;
    file.index.integers.reserve(rows.rows);
    for (std::size_t i = 0; i < rows.rows; ++i) push_label(file.index, static_cast<std::int64_t>(i + 1));
    for (std::size_t j = 0; j < rows.cols; ++j) {
        file.indicators.push_back(names.size() == rows.cols ? names[j] : "x" + std::to_string(j));
    }
    file.data = std::move(rows);
    load_data(workspace, std::move(file));
    if (numbers) workspace.num_patterns = std::move(*numbers);
}

// The workbench's calculation of every object: the same steps as "Calculate patterns" and
// tunnel-cluster, so the same refusals (a missing value names its object and indicator).
// The workspace's calculation (of every object, or of the selected patterns) with the GIL
// released, and what it gave: the numbering, the best try and the quality of the division.
py::dict calculated(Workspace& workspace, double eps, double h, const std::string& tube, const std::string& kind,
                    std::int64_t tries, std::uint64_t seed, int threads) {
    clustering_control control;
    clustering_options options;
    options.threads = threads_of(threads);
    options.control = &control;
    clustering_result result;
    run_stoppable(control, [&] {
        calculate_patterns(workspace, [&](const matrix& rows) {
            result = cluster(rows, eps, h, tube, kind, tries, seed, options);
            return std::move(result.assignment);
        });
    });
    py::dict answer;
    answer["quality"] = quality_dict(quality_of_division(workspace.data, workspace.num_patterns));
    answer["best_try"] = result.best_try;
    answer["tries_completed"] = result.tries_completed;
    // Where the values that were clustered lie: the caller's own array when it was not copied.
    answer["values_at"] = reinterpret_cast<std::uintptr_t>(workspace.data.data());
    answer["labels"] = array_of(std::move(workspace.num_patterns));
    return answer;
}

py::dict cluster_array(const py::array& values, double eps, double h, const std::string& tube,
                       const std::string& kind, std::int64_t tries, std::uint64_t seed, int threads,
                       const std::vector<std::string>& names) {
    Workspace workspace;
    load_arrays(workspace, matrix_of(values), std::nullopt, names);
    return calculated(workspace, eps, h, tube, kind, tries, seed, threads);
}

py::dict recluster(const py::array& values, const py::array& labels, const std::string& patterns, double eps,
                   double h, const std::string& tube, const std::string& kind, std::int64_t tries,
                   std::uint64_t seed, int threads) {
    Workspace workspace;
    load_arrays(workspace, matrix_of(values), numbers_of(labels, "labels"));
    if (!apply_selection(workspace, patterns)) {
        throw error("the patterns \"" + patterns +
                    "\" are not accepted: they may hold only digits and spaces, and no number above the greatest "
                    "pattern number");
    }
    return calculated(workspace, eps, h, tube, kind, tries, seed, threads);
}

py::dict explore(const py::array& values, const std::string& from, const std::string& to, const std::string& steps,
                 double h, const std::string& tube, const std::string& kind, std::int64_t tries, std::uint64_t seed,
                 int threads) {
    const std::vector<double> eps_values = eps_sweep_values({from, to, steps});
    const matrix rows = matrix_of(values);
    clustering_control control;
    clustering_options options;
    options.threads = threads_of(threads);
    options.control = &control;
    std::vector<sweep_point> points;
    run_stoppable(control, [&] { points = sweep_eps(rows, eps_values, h, tube, kind, tries, seed, options); });
    py::dict columns;
    std::vector<double> eps, quality, agreement;
    std::vector<std::size_t> patterns, alone, two_or_more;
    for (const sweep_point& point : points) {
        eps.push_back(point.eps);
        patterns.push_back(point.patterns);
        alone.push_back(point.alone);
        quality.push_back(point.quality);
        two_or_more.push_back(point.patterns_of_two_or_more);
        agreement.push_back(point.agreement ? *point.agreement : std::numeric_limits<double>::quiet_NaN());
    }
    columns["eps"] = eps;
    columns["patterns"] = patterns;
    columns["objects_alone"] = alone;
    columns["best_quality"] = quality;
    columns["patterns_of_two_or_more"] = two_or_more;
    columns["agreement_with_previous"] = agreement;
    py::dict answer;
    answer["points"] = columns;
    answer["steps"] = eps_values.size();
    if (const auto still = stable_eps(points)) {
        py::dict suggestion;
        suggestion["eps"] = still->eps;
        suggestion["from_eps"] = points[still->first].eps;
        suggestion["to_eps"] = points[still->last].eps;
        suggestion["patterns_of_two_or_more"] = still->patterns_of_two_or_more;
        answer["suggestion"] = suggestion;
    } else {
        answer["suggestion"] = py::none();
    }
    return answer;
}

}  // namespace

}  // namespace tunnel::python

PYBIND11_MODULE(_engine, module) {
    using namespace tunnel::python;
    module.doc() = "The tunnel clustering engine and the workbench's steps on arrays.";
    // Refusals are the workbench's messages, as ValueError.
    py::register_exception_translator([](std::exception_ptr failure) {
        try {
            if (failure) std::rethrow_exception(failure);
        } catch (const tunnel::error& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        }
    });
    module.def("cluster", &cluster_array, py::arg("values"), py::arg("eps"), py::arg("h"), py::arg("tube"),
               py::arg("kind"), py::arg("tries"), py::arg("seed"), py::arg("threads"),
               py::arg("names") = std::vector<std::string>{});
    module.def("read_table", &read_table, py::arg("content"));
    module.def("merge", &merge, py::arg("labels"), py::arg("groups"));
    module.def("recluster", &recluster, py::arg("values"), py::arg("labels"), py::arg("patterns"), py::arg("eps"),
               py::arg("h"), py::arg("tube"), py::arg("kind"), py::arg("tries"), py::arg("seed"),
               py::arg("threads"));
    module.def("explore", &explore, py::arg("values"), py::arg("eps_from"), py::arg("eps_to"), py::arg("steps"),
               py::arg("h"), py::arg("tube"), py::arg("kind"), py::arg("tries"), py::arg("seed"),
               py::arg("threads"));
}
