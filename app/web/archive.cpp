// The chart archive: the images drawn on every core and stored in a zip built in memory.
#include "app/web/archive.hpp"

#include <zip.h>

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

#include "app/web/chart_image.hpp"
#include "app/workspace/free_memory.hpp"
#include "app/workspace/pattern_members.hpp"
#include "app/workspace/pattern_range.hpp"
#include "app/workspace/progress.hpp"
#include "mathmodel/error.hpp"

namespace tunnel {

namespace {

struct source_deleter {
    void operator()(zip_source_t* source) const { zip_source_free(source); }
};
struct archive_deleter {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using source_ptr = std::unique_ptr<zip_source_t, source_deleter>;
using archive_ptr = std::unique_ptr<zip_t, archive_deleter>;

[[noreturn]] void fail(const std::string& what, zip_error_t* cause) {
    throw error("chart archive: " + what + ": " + zip_error_strerror(cause));
}

[[noreturn]] void fail(const std::string& what, zip_t* archive) { fail(what, zip_get_error(archive)); }

std::string entry_name(pattern_number i) {
    char name[32];
    std::snprintf(name, sizeof name, "pattern_%02lld.png", static_cast<long long>(i));
    return name;
}

// The archive reads the entry's data only when it is closed: `bytes` must live until then.
void add_stored_entry(zip_t* archive, const std::string& name, const std::string& bytes) {
    zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    if (source == nullptr) fail("cannot hold the data of " + name, archive);
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, 0);
    if (index < 0) {
        zip_source_free(source);
        fail("cannot add " + name, archive);
    }
    const auto entry = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive, entry, ZIP_CM_STORE, 0) != 0) fail("cannot store " + name, archive);
    if (zip_file_set_mtime(archive, entry, std::time(nullptr), 0) != 0) {
        fail("cannot set the time of " + name, archive);
    }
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

// The PNG images of the groups' numbers 0..count-1, in this order, drawn on the drawing
// pool (each image on its own Cairo surface). Each image done counts as one try of one
// object on `control`; a stop asked there ends the drawing with "archive stopped".
std::vector<std::string> draw_images(const chart_layout& layout, const pattern_members& groups, const matrix& data,
                                     clustering_control* control) {
    const std::size_t count = groups.count();
    std::vector<std::string> images(count);
    std::atomic<std::size_t> next{0};
    std::mutex failure_lock;
    std::exception_ptr failure;
    const std::function<void()> draw_some = [&] {
        try {
            for (std::size_t i = next++; i < count; i = next++) {
                if (control && control->stop.load(std::memory_order_relaxed)) throw error("archive stopped");
                const auto number = static_cast<pattern_number>(i);
                images[i] = draw_chart_png(layout, number, data, groups.of(i));
                if (control) {
                    control->tries_done.fetch_add(1, std::memory_order_relaxed);
                    control->objects_placed.fetch_add(1, std::memory_order_relaxed);
                }
            }
        } catch (...) {
            next = count;  // the other threads stop after their current image
            std::scoped_lock hold(failure_lock);
            if (!failure) failure = std::current_exception();
        }
    };
    if (count == 1) {
        draw_some();
    } else {
        drawing_pool::shared().run_everywhere(draw_some);
    }
    if (failure) std::rethrow_exception(failure);
    return images;
}

// Copies the whole content of a closed in-memory archive into `out`.
void read_source(zip_source_t* source, std::string& out) {
    if (zip_source_open(source) != 0) fail("cannot reopen the archive buffer", zip_source_error(source));
    struct closer {
        zip_source_t* source;
        ~closer() { zip_source_close(source); }
    } close_at_end{source};
    if (zip_source_seek(source, 0, SEEK_END) != 0) fail("cannot size the archive", zip_source_error(source));
    const zip_int64_t size = zip_source_tell(source);
    if (size < 0) fail("cannot size the archive", zip_source_error(source));
    if (zip_source_seek(source, 0, SEEK_SET) != 0) fail("cannot rewind the archive", zip_source_error(source));
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const zip_int64_t got = zip_source_read(source, bytes.data() + done, bytes.size() - done);
        if (got < 0) fail("cannot read the archive", zip_source_error(source));
        if (got == 0) throw error("chart archive: the archive buffer ended early");
        done += static_cast<std::size_t>(got);
    }
    out = std::move(bytes);
}

// An archive without entries: only the end-of-central-directory record. (libzip writes
// nothing at all for an archive that ends up empty.)
std::string empty_archive() {
    std::string bytes(22, '\0');
    bytes[0] = 'P';
    bytes[1] = 'K';
    bytes[2] = 5;
    bytes[3] = 6;
    return bytes;
}

}  // namespace

void prepare_offscreen_renderer() { check_chart_text(); }

void write_archive(std::string& buffer, const std::vector<pattern_number>& num_patterns, const matrix& data,
                   const std::vector<std::string>& indicators, clustering_control* control) {
    if (num_patterns.empty()) throw error("chart archive: there are no pattern numbers (no objects loaded)");
    // One image per number up to the greatest, within the bound the workspace keeps to;
    // none when every number is negative.
    const std::size_t count = pattern_view_count(num_patterns, "chart archive");
    if (count == 0) {
        buffer = empty_archive();
        return;
    }
    if (data.rows != num_patterns.size()) {
        throw error("chart archive: there are no value rows to draw (" + std::to_string(data.rows) + " rows for " +
                    std::to_string(num_patterns.size()) + " pattern numbers)");
    }
    if (data.cols != indicators.size() || data.values.size() != data.rows * data.cols) {
        throw error("chart archive: the value matrix does not match the indicator names");
    }

    const chart_layout layout = make_chart_layout(indicators);
    const std::vector<std::string> images = [&] {
        const pattern_members groups = group_members(num_patterns, count);
        return draw_images(layout, groups, data, control);
    }();

    zip_error_t open_error;
    zip_error_init(&open_error);
    zip_source_t* raw_source = zip_source_buffer_create(nullptr, 0, 0, &open_error);
    if (raw_source == nullptr) {
        std::string message = zip_error_strerror(&open_error);
        zip_error_fini(&open_error);
        throw error("chart archive: cannot create the archive buffer: " + message);
    }
    zip_t* raw_archive = zip_open_from_source(raw_source, ZIP_TRUNCATE, &open_error);
    if (raw_archive == nullptr) {
        zip_source_free(raw_source);
        std::string message = zip_error_strerror(&open_error);
        zip_error_fini(&open_error);
        throw error("chart archive: cannot open the archive buffer: " + message);
    }
    zip_error_fini(&open_error);
    // The archive owns one reference; this one keeps the buffer readable after closing.
    zip_source_keep(raw_source);
    source_ptr source(raw_source);
    archive_ptr archive(raw_archive);

    for (std::size_t i = 0; i < count; ++i) {
        add_stored_entry(archive.get(), entry_name(static_cast<pattern_number>(i)), images[i]);
    }

    if (zip_close(archive.get()) != 0) fail("cannot write the archive", archive.get());
    archive.release();  // closed and freed by zip_close
    read_source(source.get(), buffer);
}

std::string func(Workspace& workspace) {
    std::string bytes;
    {
        std::scoped_lock hold(workspace.lock);
        // Followed and stopped as a calculation is: one try of one object per image.
        const auto images = static_cast<std::int64_t>(pattern_view_count(workspace.num_patterns, "chart archive"));
        running_calculation running(workspace.calculation, images, 1, work_kind::archive);
        write_archive(bytes, workspace.num_patterns, workspace.data, workspace.indicators,
                      &workspace.calculation.control);
    }
    release_free_memory();
    return bytes;
}

}  // namespace tunnel
