// Table files at the sizes an analyst may upload: reading a data file, decoding an upload,
// and the export link that every update rebuilds.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "app/workspace/labels.hpp"
#include "app/workspace/table_files.hpp"
#include "tests/support/data_url.hpp"

namespace {

// Builds synthetic CSV tables and labelled numberings in memory, then times one table-file
// operation on them per benchmark. Each input is prepared before its timed loop, so generation
// stays out of the measurement. The generator's seed is fixed, which keeps the values the same
// from run to run.
std::string data_text(std::size_t rows, std::size_t cols) {
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> value(0.0, 1.0);
    std::string text = "Object";
    for (std::size_t c = 0; c < cols; ++c) text += ",indicator " + std::to_string(c + 1);
    text += "\r\n";
    for (std::size_t r = 0; r < rows; ++r) {
        text += std::to_string(r + 1);
        for (std::size_t c = 0; c < cols; ++c) {
            text.push_back(',');
            text += tunnel::real_text(value(random));
        }
        text += "\r\n";
    }
    return text;
}

void read_data_file_rows_x16(benchmark::State& state) {
    const std::string text = data_text(static_cast<std::size_t>(state.range(0)), 16);
    for (auto _ : state) benchmark::DoNotOptimize(tunnel::read_data_file(text));
    // `text.size()` counts the header line and separators too, so the rate is in bytes of CSV
    // text.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(read_data_file_rows_x16)->Arg(100'000)->Unit(benchmark::kMillisecond);

void decode_upload_mib(benchmark::State& state) {
    std::string file = data_text(10'000, 16);
    // The argument is in MiB: 64 << 20 is 67,108,864 bytes.
    const std::size_t target = static_cast<std::size_t>(state.range(0)) << 20;
    while (file.size() < target) file += file;
    // Doubling overshoots the target, so the tail is cut, possibly inside a row; doubled copies
    // also repeat the header line.
    file.resize(target);
    const std::string content = tunnel::testing_support::data_url(file);
    for (auto _ : state) benchmark::DoNotOptimize(tunnel::decode_upload(content));
    // The rate counts the bytes of the encoded content, not those of `file`.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content.size()));
}
BENCHMARK(decode_upload_mib)->Arg(64)->Unit(benchmark::kMillisecond);

void export_link_objects(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    tunnel::label_list index;
    index.kind = tunnel::label_kind::text;
    std::vector<tunnel::pattern_number> numbers;
    // Labels and numbers grow together, one of each per object. The numbers cycle through 0 to 36,
    // so object 36 gets 36 and object 37 gets 0 again.
    for (std::size_t i = 0; i < n; ++i) {
        tunnel::push_text_label(index, "object " + std::to_string(i));
        numbers.push_back(static_cast<tunnel::pattern_number>(i % 37));
    }
    for (auto _ : state) benchmark::DoNotOptimize(tunnel::export_link(index, numbers));
}
BENCHMARK(export_link_objects)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
