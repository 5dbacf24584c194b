// Chart archive build and the PNG compression of its images.
// - write_archive/uniform_10000x16/patterns: 100 images over 10 000 objects x 16 indicators;
// - write_archive/one_object_patterns: 2 000 patterns of one object each (what "Calculate
//   patterns" gives on 2 000 random objects at a small eps);
// - write_archive/patterns_x_1000_traces: 20 patterns of 1 000 objects each;
// - draw_chart_png/members/N: one image of a pattern of N members that lie within +-0.03
//   of a profile (how big patterns look), CPU time on one thread;
// - draw_chart_png/random_single_objects: the image of one random object, another one each
//   time (what most entries of an archive of random objects are), CPU time on one thread;
// - encode_png/zlib_level1, encode_png/libdeflate_level2 and encode_png/present: one chart
//   image's pixels (50 random traces) compressed the first way (zlib level 1, unfiltered
//   rows), the second (libdeflate level 2) and the present one (encode_png_rgb24).
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "app/web/archive.hpp"
#include "app/web/chart_image.hpp"
#include "app/web/png_image.hpp"
#include "tests/web/png_decode.hpp"

namespace {

// Times the building of the chart archive, the drawing of single charts and the compression of
// chart pixels. Tables of random values go to the archive writer as they are, while the encoder
// benchmarks get their input by drawing one chart and decoding its PNG back to pixels, so all
// three compress the same image. Each benchmark makes its input before its loop, which keeps that
// work out of the timing. Output sizes become counters once the loop has ended, and the
// registrations at the end set the names, arguments and units.
struct table {
    tunnel::matrix data;
    std::vector<std::string> names;
    std::vector<tunnel::pattern_number> numbers;
};

// The seed is fixed, so equal arguments give an equal table. Object i goes to pattern i %
// patterns, which spreads the objects evenly: 10 000 objects over 100 patterns give 100 members
// each. `patterns` must not be zero.
table uniform_table(std::size_t objects, std::size_t indicators, std::size_t patterns) {
    std::mt19937_64 random(20240611);
    std::uniform_real_distribution<double> value(0.0, 1.0);
    table t{tunnel::matrix{objects, indicators, {}}, {}, std::vector<tunnel::pattern_number>(objects)};
    t.data.values.resize(objects * indicators);
    for (double& v : t.data.values) v = value(random);
    for (std::size_t j = 0; j < indicators; ++j) t.names.push_back("indicator " + std::to_string(j + 1));
    for (std::size_t i = 0; i < objects; ++i) t.numbers[i] = static_cast<tunnel::pattern_number>(i % patterns);
    return t;
}

void write_archive_of(benchmark::State& state, std::size_t objects, std::size_t patterns) {
    const table t = uniform_table(objects, 16, patterns);
    // Called before the loop so that its cost does not fall on the first timed archive.
    tunnel::prepare_offscreen_renderer();
    std::string buffer;
    for (auto _ : state) {
        tunnel::write_archive(buffer, t.numbers, t.data, t.names);
        benchmark::DoNotOptimize(buffer.data());
    }
    // The library divides this total by the measured time. Three passes over 100 patterns count as
    // 300 images.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(patterns));  // images
    state.counters["archive_MB"] = static_cast<double>(buffer.size()) / 1e6;
}

// The number of patterns comes from the registered Arg: with 100 of them, every image shows 100
// objects.
void write_archive_uniform(benchmark::State& state) {
    write_archive_of(state, 10'000, static_cast<std::size_t>(state.range(0)));
}
// With as many patterns as objects, i % 2 000 is i itself, so no two objects share an image.
void write_archive_one_object_patterns(benchmark::State& state) { write_archive_of(state, 2'000, 2'000); }
void write_archive_patterns_x_1000_traces(benchmark::State& state) { write_archive_of(state, 20'000, 20); }

// The pixels of a chart of 50 random traces, as Cairo RGB24 words.
std::vector<std::uint32_t> chart_pixels() {
    // With one pattern, i % 1 gives every object the number 0, and the member list below names all
    // 50 rows.
    const table t = uniform_table(50, 16, 1);
    std::vector<std::size_t> members(50);
    for (std::size_t i = 0; i < members.size(); ++i) members[i] = i;
    // PNG is lossless, so decoding the drawn chart gives back the pixels that the encoder had
    // received.
    const std::string png = tunnel::draw_chart_png(tunnel::make_chart_layout(t.names), 0, t.data, members);
    return tunnel::testing_support::decode_with_cairo(png).pixels;
}

void encode_png_present(benchmark::State& state) {
    const std::vector<std::uint32_t> pixels = chart_pixels();
    std::size_t size = 0;
    for (auto _ : state) {
        // The stride is four bytes a pixel because the pixels are 32-bit words, although only
        // three of those bytes carry colour. The string is made anew in each pass, so its
        // allocation is timed too.
        const std::string png = tunnel::encode_png_rgb24(reinterpret_cast<const unsigned char*>(pixels.data()),
                                                         tunnel::chart_width, tunnel::chart_height,
                                                         tunnel::chart_width * 4);
        size = png.size();
        benchmark::DoNotOptimize(png.data());
    }
    state.counters["image_KB"] = static_cast<double>(size) / 1e3;
}

// The scanlines of `pixels`, unfiltered.
std::vector<unsigned char> scanlines(const std::vector<std::uint32_t>& pixels) {
    // Each row holds one filter byte and then three bytes a pixel: a width of 100 would take 301
    // bytes.
    const std::size_t line = 1 + 3 * static_cast<std::size_t>(tunnel::chart_width);
    std::vector<unsigned char> raw(line * tunnel::chart_height);
    for (int y = 0; y < tunnel::chart_height; ++y) {
        // A PNG row starts with its filter type, and 0 means that the bytes after it are stored as
        // they are.
        unsigned char* to = raw.data() + static_cast<std::size_t>(y) * line;
        *to++ = 0;
        for (int x = 0; x < tunnel::chart_width; ++x) {
            // RGB24 keeps red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7. The shifts
            // give that order on any byte order of the machine: 0x00336699 becomes 33, 66, 99.
            const std::uint32_t pixel = pixels[static_cast<std::size_t>(y) * tunnel::chart_width + x];
            *to++ = static_cast<unsigned char>(pixel >> 16);
            *to++ = static_cast<unsigned char>(pixel >> 8);
            *to++ = static_cast<unsigned char>(pixel);
        }
    }
    return raw;
}

// The second encoder's compression: the same scanlines through libdeflate at level 2.
void encode_png_libdeflate_level2(benchmark::State& state) {
    const std::vector<std::uint32_t> pixels = chart_pixels();
    std::size_t size = 0;
    // One compressor serves all passes, so its allocation is not timed. It must outlive the loop
    // and is freed after it.
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(2);
    std::vector<unsigned char> out;
    for (auto _ : state) {
        // The rows are rebuilt in every pass, so the time covers the conversion from pixels as
        // well as the compression.
        const std::vector<unsigned char> raw = scanlines(pixels);
        // The bound is the largest size the compressed data can take. With a smaller buffer the
        // call could return 0 instead of a size.
        out.resize(libdeflate_zlib_compress_bound(compressor, raw.size()));
        size = libdeflate_zlib_compress(compressor, raw.data(), raw.size(), out.data(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
    libdeflate_free_compressor(compressor);
    // The 57 bytes are the signature (8), the IHDR chunk (25), and the 12 bytes of length, type
    // and checksum around each of a single IDAT and the empty IEND.
    state.counters["image_KB"] = static_cast<double>(size + 57) / 1e3;  // with the chunks around it
}

// The first encoder's work: the same scanlines through zlib's deflate at level 1.
void encode_png_zlib(benchmark::State& state) {
    const std::vector<std::uint32_t> pixels = chart_pixels();
    const std::size_t line = 1 + 3 * static_cast<std::size_t>(tunnel::chart_width);
    std::vector<unsigned char> raw(line * tunnel::chart_height);
    std::size_t size = 0;
    for (auto _ : state) {
        for (int y = 0; y < tunnel::chart_height; ++y) {
            unsigned char* to = raw.data() + static_cast<std::size_t>(y) * line;
            *to++ = 0;
            for (int x = 0; x < tunnel::chart_width; ++x) {
                const std::uint32_t pixel = pixels[static_cast<std::size_t>(y) * tunnel::chart_width + x];
                *to++ = static_cast<unsigned char>(pixel >> 16);
                *to++ = static_cast<unsigned char>(pixel >> 8);
                *to++ = static_cast<unsigned char>(pixel);
            }
        }
        // Zeroing the stream leaves its allocator pointers null, which makes zlib use its own
        // defaults.
        z_stream stream{};
        deflateInit(&stream, 1);
        // The bound depends on the settings of the stream, so it is asked for after deflateInit. A
        // buffer of that size lets one deflate call with Z_FINISH write everything.
        std::vector<unsigned char> out(deflateBound(&stream, static_cast<uLong>(raw.size())));
        stream.next_in = raw.data();
        stream.avail_in = static_cast<uInt>(raw.size());
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        deflate(&stream, Z_FINISH);
        size = stream.total_out;
        // Frees the state that deflateInit allocated in this pass; without it every pass would
        // leak one. The total is read before this call.
        deflateEnd(&stream);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["image_KB"] = static_cast<double>(size + 57) / 1e3;  // with the chunks around it
}

void draw_big_pattern(benchmark::State& state) {
    const auto members = static_cast<std::size_t>(state.range(0));
    std::mt19937_64 random(20261217);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> profile(16);
    // Profile values lie between 0.1 and 0.9, so the scatter added below keeps every value within
    // 0.07 to 0.93 and no clamping is needed.
    for (double& v : profile) v = 0.1 + 0.8 * unit(random);
    tunnel::matrix data{members, 16, std::vector<double>(members * 16)};
    for (std::size_t i = 0; i < members; ++i) {
        // Maps a draw from 0 to 1 onto -0.03 to 0.03: 0 gives -0.03, 0.5 gives 0 and 0.75 gives
        // 0.015.
        for (std::size_t j = 0; j < 16; ++j) data.values[i * 16 + j] = profile[j] + 0.03 * (2 * unit(random) - 1);
    }
    std::vector<std::string> names;
    for (std::size_t j = 0; j < 16; ++j) names.push_back("indicator " + std::to_string(j + 1));
    const tunnel::chart_layout layout = tunnel::make_chart_layout(names);
    std::vector<std::size_t> rows(members);
    for (std::size_t i = 0; i < members; ++i) rows[i] = i;
    // The layout and the row list are reused, so only the drawing and encoding of the image are
    // timed.
    for (auto _ : state) benchmark::DoNotOptimize(tunnel::draw_chart_png(layout, 0, data, rows).data());
}

void draw_random_singles(benchmark::State& state) {
    const table t = uniform_table(4'096, 16, 1);
    const tunnel::chart_layout layout = tunnel::make_chart_layout(t.names);
    std::size_t row = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        // The span points at `row` itself, a member list of length one, so `row` may change only
        // after the image is drawn.
        const std::string png = tunnel::draw_chart_png(layout, static_cast<tunnel::pattern_number>(row + 20), t.data,
                                                       std::span<const std::size_t>(&row, 1));
        bytes += png.size();
        // Goes back to row 0 after row 4 095, so long runs repeat the same objects instead of
        // reading past the table.
        row = (row + 1) % t.data.rows;
    }
    // Image sizes differ from row to row, so this is the mean over all passes and not the size of
    // the last image.
    state.counters["image_KB"] = static_cast<double>(bytes) / 1e3 / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(draw_random_singles)->Name("draw_chart_png/random_single_objects")->Unit(benchmark::kMillisecond);
// The three arguments are member counts, which show how the time of one image grows with its
// traces.
BENCHMARK(draw_big_pattern)
    ->Name("draw_chart_png/members")
    ->Arg(1)
    ->Arg(1'000)
    ->Arg(50'000)
    ->Unit(benchmark::kMillisecond);
// The pass count is fixed, so the library does not search for one by running the archive build
// repeatedly. The rate of images is taken over wall clock time.
BENCHMARK(write_archive_uniform)
    ->Name("write_archive/uniform_10000x16/patterns")
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(write_archive_one_object_patterns)
    ->Name("write_archive/one_object_patterns_2000")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK(write_archive_patterns_x_1000_traces)
    ->Name("write_archive/20_patterns_x_1000_traces")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK(encode_png_zlib)->Name("encode_png/zlib_level1")->Unit(benchmark::kMillisecond);
BENCHMARK(encode_png_libdeflate_level2)->Name("encode_png/libdeflate_level2")->Unit(benchmark::kMillisecond);
BENCHMARK(encode_png_present)->Name("encode_png/present")->Unit(benchmark::kMillisecond);
