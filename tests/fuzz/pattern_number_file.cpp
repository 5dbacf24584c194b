// The pattern-number reader on any text, and the export round trip: whatever it reads,
// written as the export file and read back, gives the same labels (of the same kind) and
// the same numbers, and writing those again gives the same text. With real labels the
// numbers are written as reals with their own digits, so this holds beyond 2^53 too.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/workspace/table_files.hpp"
#include "mathmodel/error.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tunnel::pattern_number_file file;
    try {
        file = tunnel::read_pattern_number_file(fuzz::text_of(data, size));
    } catch (const tunnel::error&) {
        return 0;
    }
    fuzz::expect(file.index.size() == file.num_patterns.size(), "one pattern number per label");

    const std::string exported = tunnel::export_csv(file.index, file.num_patterns);
    tunnel::pattern_number_file again;
    try {
        again = tunnel::read_pattern_number_file(exported);
    } catch (const tunnel::error& e) {
        fuzz::fail(std::string("the export file does not read back: ") + e.what());
    }
    fuzz::expect(tunnel::label_lists_equal(file.index, again.index), "the labels read back equal");
    fuzz::expect(file.index.empty() || file.index.kind == again.index.kind, "the labels read back keep their kind");
    fuzz::expect(file.num_patterns == again.num_patterns, "the pattern numbers read back equal");
    fuzz::expect(tunnel::export_csv(again.index, again.num_patterns) == exported, "the export is stable");
    return 0;
}
