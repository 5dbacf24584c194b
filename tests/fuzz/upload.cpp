// The upload decoder, twice per input: on the input as an upload content, where anything
// it gives must be UTF-8; and on the input as a file's bytes in the data URL a browser
// makes of it, which must give back exactly those bytes when they are UTF-8 and be
// refused otherwise. nlohmann::json's strict UTF-8 check is the judge.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/workspace/table_files.hpp"
#include "mathmodel/error.hpp"
#include "tests/fuzz/fuzz_check.hpp"
#include "tests/support/data_url.hpp"

namespace {

bool is_utf8(std::string_view bytes) {
    try {
        (void)nlohmann::json(std::string(bytes)).dump();
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::text_of(data, size);

    try {
        const std::string text = tunnel::decode_upload(input);
        fuzz::expect(is_utf8(text), "a decoded upload is UTF-8");
        fuzz::expect(text.size() <= input.size() / 4 * 3, "a decoded upload is at most 3/4 of its content");
    } catch (const tunnel::error&) {
    }

    const bool utf8 = is_utf8(input);
    try {
        const std::string text = tunnel::decode_upload(tunnel::testing_support::data_url(input));
        fuzz::expect(utf8, "bytes that are not UTF-8 are refused");
        fuzz::expect(text == input, "a browser's data URL decodes to the file's bytes");
    } catch (const tunnel::error& e) {
        if (utf8) fuzz::fail(std::string("a data URL of UTF-8 bytes is refused: ") + e.what());
    }
    return 0;
}
