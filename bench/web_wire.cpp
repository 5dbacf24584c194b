// Wire encoding of the main update: answers carrying many chart traces, requests carrying
// a large upload.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/web/answer_bodies.hpp"
#include "app/web/request_reader.hpp"
#include "app/workspace/charts.hpp"
#include "app/workspace/table_files.hpp"

namespace {

// `objects` random rows labelled "object <i>", object i in pattern i % patterns, drawn.
std::shared_ptr<const tunnel::chart_set> drawn_charts(int objects, int patterns, int indicators) {
    // The fixed seed gives the same values in every run, so body sizes can be compared between
    // runs.
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> value(0.0, 1.0);
    std::vector<std::string> categories;
    for (int j = 0; j < indicators; ++j) categories.push_back("indicator " + std::to_string(j));
    tunnel::matrix data;
    data.rows = static_cast<std::size_t>(objects);
    data.cols = static_cast<std::size_t>(indicators);
    data.values.resize(data.rows * data.cols);
    for (double& v : data.values) v = value(random);
    tunnel::label_list labels;
    labels.kind = tunnel::label_kind::text;
    std::vector<tunnel::pattern_number> numbers;
    for (int i = 0; i < objects; ++i) {
        tunnel::push_text_label(labels, "object " + std::to_string(i));
        // Deals the objects out in turn: with 100 patterns, 10 000 objects give 100 traces a chart
        // and 100 000 give 1 000.
        numbers.push_back(i % patterns);
    }
    // The charts are drawn once here and shared as const, so the benchmarks can put them into many
    // answers without drawing or copying them again.
    return std::make_shared<const tunnel::chart_set>(tunnel::draw_func(numbers, data, labels, categories));
}

// Fills an answer with visible panels, a status text and one list entry for each chart. The charts
// themselves are only pointed to, so building an answer stays cheap beside encoding it.
tunnel::update_answer answer_with(std::shared_ptr<const tunnel::chart_set> charts) {
    tunnel::update_answer answer;
    answer.union_div = answer.params_div = answer.input5_div = answer.input6_div = tunnel::shown_style();
    answer.calculate = answer.patternlist_button = answer.draw = answer.draw_save = answer.wrapper = tunnel::shown_style();
    answer.wrapper_content = {{tunnel::content_node::node_kind::text, "status", {}}};
    for (std::size_t p = 0; p < charts->size(); ++p) {
        answer.wrapper_list.push_back("Patern number " + std::to_string(p) + ": number of paterns 100");
    }
    // Must come after the loop above, which reads the size through `charts`; the move leaves that
    // pointer null.
    answer.wrapper_charts = std::move(charts);
    return answer;
}

// The answer right after a draw: the cards are new and encoded for the first time.
void encode_update_answer_after_draw(benchmark::State& state) {
    const auto charts = drawn_charts(static_cast<int>(state.range(0)), 100, 16);
    for (auto _ : state) {
        // A new cache in each pass means that no card text from the pass before can be reused. The
        // building of the answer is timed along with its encoding.
        tunnel::chart_json_cache cache;
        benchmark::DoNotOptimize(tunnel::encode_update_answer(answer_with(charts), cache));
    }
}
BENCHMARK(encode_update_answer_after_draw)->Name("encode_update_answer/after_draw/10000x16")->Arg(10000)->Unit(benchmark::kMillisecond);

// Every later answer carries the same cards, whose text is kept.
void encode_update_answer_same_cards(benchmark::State& state) {
    const auto charts = drawn_charts(static_cast<int>(state.range(0)), 100, 16);
    // The cache lives across all passes, and the call before the loop fills it, so the loop
    // measures only answers whose cards are already known.
    tunnel::chart_json_cache cache;
    const auto answer = answer_with(charts);
    const auto body_size = tunnel::encode_update_answer(answer, cache).size();  // encodes the cards once
    for (auto _ : state) benchmark::DoNotOptimize(tunnel::encode_update_answer(answer, cache));
    state.counters["body_MB"] = static_cast<double>(body_size) / 1e6;
}
BENCHMARK(encode_update_answer_same_cards)->Name("encode_update_answer/same_cards/10000x16")->Arg(10000)->Unit(benchmark::kMillisecond);
// Still 100 cards but ten times the traces in each, which shows how the cost of an answer with
// kept text depends on the length of that text.
BENCHMARK(encode_update_answer_same_cards)->Name("encode_update_answer/same_cards/100000x16")->Arg(100000)->Unit(benchmark::kMillisecond);

// A request carrying a 64 MiB file as a data URL.
void decode_update_request_large_upload(benchmark::State& state) {
    // The 64 MiB are base64 characters. Four of them carry three bytes, so they stand for 48 MiB
    // of data, and as their number is a multiple of four no padding is needed.
    const std::string upload = "data:text/csv;base64," + std::string(std::size_t{64} << 20, 'A');
    // The data URL holds no quote or backslash, so it can be put into the JSON string without
    // escaping.
    const std::string body = R"({"inputs":[")" + upload + R"(",null,null,null,0,"0.1","0.0","100","abs","fixed",0,0]})";
    for (auto _ : state) benchmark::DoNotOptimize(tunnel::decode_update_request(body));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(decode_update_request_large_upload)->Name("decode_update_request/upload_64MiB")->Unit(benchmark::kMillisecond);

// The largest update body the server takes, 768 MiB: a CSV file as a data URL, read as the
// server reads it: the body (range 0), then also the upload's payload decoded and checked
// as UTF-8 (range 1).
void decode_update_body_768MiB(benchmark::State& state) {
    constexpr std::size_t body_max = std::size_t{768} << 20;
    const std::string head = R"({"inputs":["data:text/csv;base64,)";
    const std::string tail = R"(",null,null,null,0,"0.1","0.0","100","abs","fixed",0,0]})";
    std::string row;
    // Builds a label and 16 values from 0.100000 to 0.154255, all with six digits; with the line
    // break a row is 153 characters.
    for (int j = 0; j < 16; ++j) row += (j ? ",0." : "P0000001,0.") + std::to_string(100000 + j * 3617);
    row += '\n';
    // Rounded down to a multiple of four, so the base64 text needs no padding and the body ends at
    // most three bytes under the limit.
    const std::size_t payload_chars = (body_max - head.size() - tail.size()) / 4 * 4;
    std::string csv;
    while (csv.size() < payload_chars / 4 * 3) csv += row;
    // Cuts the text to exactly three bytes for every four characters, perhaps in the middle of a
    // row. The length is then a multiple of three, so the loop below can read csv[i + 2] without a
    // check.
    csv.resize(payload_chars / 4 * 3);
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    auto body = std::make_shared<std::string>(head);
    // Reserving the full size at once avoids regrowing the string, which would hold two large
    // copies for a time.
    body->reserve(body_max);
    for (std::size_t i = 0; i < csv.size(); i += 3) {
        // Packs three bytes into 24 bits and cuts them into four groups of six. The first three
        // characters, P00, give 0x503030, the groups 20, 3, 0 and 48, and so the text UDAw.
        const auto v = static_cast<std::uint32_t>(static_cast<unsigned char>(csv[i])) << 16 |
                       static_cast<std::uint32_t>(static_cast<unsigned char>(csv[i + 1])) << 8 |
                       static_cast<unsigned char>(csv[i + 2]);
        const char quad[] = {alphabet[v >> 18], alphabet[v >> 12 & 63], alphabet[v >> 6 & 63], alphabet[v & 63]};
        body->append(quad, 4);
    }
    *body += tail;
    csv = std::string();
    const std::shared_ptr<const std::string> sent = std::move(body);
    for (auto _ : state) {
        const auto call = tunnel::decode_update_call(sent);
        // Takes the upload's text out of the call just decoded. The pointer is set because the
        // first input of the body is a string and not null.
        if (state.range(0) == 1) benchmark::DoNotOptimize(tunnel::decode_upload(call.request.load_data->text));
        benchmark::DoNotOptimize(call);
    }
    // Both variants count the bytes of the whole body, so their rates can be compared directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(sent->size()));
}
BENCHMARK(decode_update_body_768MiB)->Name("decode_update_body/data_url_768MiB/body")->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);
// The time of this case less that of the one above is the cost of decoding and checking the
// payload.
BENCHMARK(decode_update_body_768MiB)->Name("decode_update_body/data_url_768MiB/body_and_payload")->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
