// The chart archive: the images drawn on every core, a few ahead of the one being sent, and streamed out as a zip.
#include "app/web/archive.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "app/web/chart_image.hpp"
#include "app/web/zip_stream.hpp"
#include "app/workspace/free_memory.hpp"
#include "app/workspace/pattern_members.hpp"
#include "app/workspace/pattern_range.hpp"
#include "app/workspace/progress.hpp"
#include "mathmodel/error.hpp"

namespace tunnel {

namespace {

std::string entry_name(pattern_number i) {
    char name[32];
    std::snprintf(name, sizeof name, "pattern_%02lld.png", static_cast<long long>(i));
    return name;
}

// Threads that draw archive images, started once and kept for the life of the process:
// threads started for every archive would each leave an allocator arena of their own
// behind. With the thread that asks, they use every core.
class drawing_pool {
public:
    static drawing_pool& shared() {
        static drawing_pool pool;
        return pool;
    }

    // Runs `work` once on every pool thread and once on the calling thread, and returns when
    // all of them have returned. `work` must not throw. One job at a time.
    void run_everywhere(const std::function<void()>& work) {
        std::scoped_lock one_job(job_lock_);
        {
            std::scoped_lock hold(lock_);
            work_ = &work;
            pending_ = threads_.size();
            ++generation_;
        }
        wake_.notify_all();
        work();
        std::unique_lock hold(lock_);
        done_.wait(hold, [this] { return pending_ == 0; });
        work_ = nullptr;
    }

    // The threads that take part in a job: the pool's and the caller.
    std::size_t threads() const { return threads_.size() + 1; }

    drawing_pool(const drawing_pool&) = delete;
    drawing_pool& operator=(const drawing_pool&) = delete;

private:
    drawing_pool() {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned t = 1; t < cores; ++t) threads_.emplace_back([this] { serve(); });
    }

    ~drawing_pool() {
        {
            std::scoped_lock hold(lock_);
            quit_ = true;
        }
        wake_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }

    void serve() {
        std::uint64_t seen = 0;
        for (;;) {
            const std::function<void()>* work = nullptr;
            {
                std::unique_lock hold(lock_);
                wake_.wait(hold, [&] { return quit_ || generation_ != seen; });
                if (quit_) return;
                seen = generation_;
                work = work_;
            }
            (*work)();
            std::scoped_lock hold(lock_);
            if (--pending_ == 0) done_.notify_all();
        }
    }

    std::mutex job_lock_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void()>* work_ = nullptr;
    std::size_t pending_ = 0;
    std::uint64_t generation_ = 0;
    bool quit_ = false;
    std::vector<std::thread> threads_;
};

// Draws the images of the groups' numbers 0..count-1 on the drawing pool and adds them to
// `zip` in this order as they are done. An image is drawn only while it is at most
// `window` ahead of the next one to go out, so that the images in flight stay few; the
// thread that finds the next one done sends it. Each image done counts as one try of one
// object on `control`; a stop asked there ends the drawing with "archive stopped", and a
// failure of the output ends it with that failure.
void draw_and_send(const chart_layout& layout, const pattern_members& groups, const matrix& data,
                   clustering_control* control, zip_stream& zip) {
    const std::size_t count = groups.count();
    const std::size_t threads = drawing_pool::shared().threads();
    const std::size_t window = archive_images_ahead * threads;
    std::vector<std::string> slots(window);
    std::vector<char> done(window, 0);
    std::size_t next_draw = 0;
    std::size_t next_send = 0;
    bool sending = false;
    bool failed = false;
    std::exception_ptr failure;
    std::mutex lock;
    std::condition_variable changed;

    const std::function<void()> work = [&] {
        std::unique_lock hold(lock);
        while (!failed && next_send < count) {
            try {
                if (!sending && done[next_send % window]) {
                    // This thread sends every image that is done, in order.
                    sending = true;
                    const std::size_t i = next_send;
                    std::string image = std::move(slots[i % window]);
                    hold.unlock();
                    zip.add_stored(entry_name(static_cast<pattern_number>(i)), std::move(image), std::time(nullptr));
                    image = std::string();
                    hold.lock();
                    done[i % window] = 0;
                    ++next_send;
                    sending = false;
                    changed.notify_all();
                    continue;
                }
                if (next_draw < count && next_draw < next_send + window) {
                    const std::size_t i = next_draw++;
                    hold.unlock();
                    if (control && control->stop.load(std::memory_order_relaxed)) throw error("archive stopped");
                    std::string image = draw_chart_png(layout, static_cast<pattern_number>(i), data, groups.of(i));
                    if (control) {
                        control->tries_done.fetch_add(1, std::memory_order_relaxed);
                        control->objects_placed.fetch_add(1, std::memory_order_relaxed);
                    }
                    hold.lock();
                    slots[i % window] = std::move(image);
                    done[i % window] = 1;
                    changed.notify_all();
                    continue;
                }
                changed.wait(hold);
            } catch (...) {
                if (!hold.owns_lock()) hold.lock();
                if (!failed) failure = std::current_exception();
                failed = true;
                sending = false;
                changed.notify_all();
            }
        }
    };
    if (count == 1 || threads == 1) {
        work();
    } else {
        drawing_pool::shared().run_everywhere(work);
    }
    if (failure) std::rethrow_exception(failure);
}

void check_inputs(const std::vector<pattern_number>& num_patterns, const matrix& data,
                  const std::vector<std::string>& indicators, std::size_t count) {
    if (count == 0) return;
    if (data.rows != num_patterns.size()) {
        throw error("chart archive: there are no value rows to draw (" + std::to_string(data.rows) + " rows for " +
                    std::to_string(num_patterns.size()) + " pattern numbers)");
    }
    if (data.cols != indicators.size() || data.values.size() != data.rows * data.cols) {
        throw error("chart archive: the value matrix does not match the indicator names");
    }
}

// One image per number up to the greatest, within the bound the workspace keeps to; none
// when every number is negative.
std::size_t checked_count(const std::vector<pattern_number>& num_patterns, const matrix& data,
                          const std::vector<std::string>& indicators) {
    if (num_patterns.empty()) throw error("chart archive: there are no pattern numbers (no objects loaded)");
    const std::size_t count = pattern_view_count(num_patterns, "chart archive");
    check_inputs(num_patterns, data, indicators, count);
    return count;
}

}  // namespace

void prepare_offscreen_renderer() { check_chart_text(); }

void check_archive_inputs(const std::vector<pattern_number>& num_patterns, const matrix& data,
                          const std::vector<std::string>& indicators) {
    checked_count(num_patterns, data, indicators);
}

void write_archive(const archive_output& out, const std::vector<pattern_number>& num_patterns, const matrix& data,
                   const std::vector<std::string>& indicators, clustering_control* control) {
    const std::size_t count = checked_count(num_patterns, data, indicators);
    // The bytes go out in pieces of about send_piece rather than an entry at a time: a
    // browser that receives the archive then wakes and hands the bytes on once a piece.
    std::string waiting;
    zip_stream zip([&](std::string&& bytes) {
        if (waiting.empty() && bytes.size() >= send_piece) return out(std::move(bytes));
        waiting.append(bytes);
        if (waiting.size() >= send_piece) out(std::exchange(waiting, {}));
    });
    if (count > 0) {
        const chart_layout layout = make_chart_layout(indicators);
        const pattern_members groups = group_members(num_patterns, count);
        draw_and_send(layout, groups, data, control, zip);
    }
    zip.close();
    if (!waiting.empty()) out(std::move(waiting));
}

void write_archive(std::string& buffer, const std::vector<pattern_number>& num_patterns, const matrix& data,
                   const std::vector<std::string>& indicators, clustering_control* control) {
    std::string bytes;
    write_archive([&](std::string&& piece) { bytes.append(piece); }, num_patterns, data, indicators, control);
    buffer = std::move(bytes);
}

void check_archive_inputs(Workspace& workspace) {
    std::scoped_lock hold(workspace.lock);
    check_archive_inputs(workspace.num_patterns, workspace.data, workspace.indicators);
}

void func(Workspace& workspace, const archive_output& out) {
    {
        std::scoped_lock hold(workspace.lock);
        // Followed and stopped as a calculation is: one try of one object per image.
        const auto images = static_cast<std::int64_t>(pattern_view_count(workspace.num_patterns, "chart archive"));
        running_calculation running(workspace.calculation, images, 1, work_kind::archive);
        write_archive(out, workspace.num_patterns, workspace.data, workspace.indicators,
                      &workspace.calculation.control);
    }
    release_free_memory();
}

std::string func(Workspace& workspace) {
    std::string bytes;
    func(workspace, [&](std::string&& piece) { bytes.append(piece); });
    return bytes;
}

}  // namespace tunnel
