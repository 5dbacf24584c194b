#include "app/web/archive.hpp"

#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "app/web/chart_image.hpp"
#include "app/workspace/pattern_members.hpp"
#include "app/workspace/pattern_range.hpp"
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

constexpr std::size_t max_drawing_threads = 4;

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

// The PNG images of the groups' numbers 0..count-1, in this order, drawn on up to
// max_drawing_threads threads at once (each image on its own Cairo surface).
std::vector<std::string> draw_images(const chart_layout& layout, const pattern_members& groups, const matrix& data) {
    const std::size_t count = groups.count();
    std::vector<std::string> images(count);
    std::atomic<std::size_t> next{0};
    std::mutex failure_lock;
    std::exception_ptr failure;
    auto draw_some = [&] {
        try {
            for (std::size_t i = next++; i < count; i = next++) {
                const auto number = static_cast<pattern_number>(i);
                images[i] = draw_chart_png(layout, number, data, groups.of(i));
            }
        } catch (...) {
            next = count;  // the other threads stop after their current image
            std::scoped_lock hold(failure_lock);
            if (!failure) failure = std::current_exception();
        }
    };
    const std::size_t threads =
        std::min<std::size_t>({count, std::max(1u, std::thread::hardware_concurrency()), max_drawing_threads});
    {
        std::vector<std::jthread> helpers;
        for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(draw_some);
        draw_some();
    }  // the helpers are joined here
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
                   const std::vector<std::string>& indicators) {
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

    const pattern_members groups = group_members(num_patterns, count);
    const chart_layout layout = make_chart_layout(indicators);
    const std::vector<std::string> images = draw_images(layout, groups, data);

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
    std::scoped_lock hold(workspace.lock);
    std::string bytes;
    write_archive(bytes, workspace.num_patterns, workspace.data, workspace.indicators);
    return bytes;
}

}  // namespace tunnel
