// The data-file reader on any text: it either refuses with tunnel::error or gives a
// table whose parts fit together.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "app/workspace/table_files.hpp"
#include "mathmodel/error.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tunnel::data_file file;
    try {
        file = tunnel::read_data_file(fuzz::text_of(data, size));
    } catch (const tunnel::error&) {
        return 0;
    }
    fuzz::expect(file.data.rows == file.index.size(), "one row of values per label");
    fuzz::expect(file.data.cols == file.indicators.size(), "one column of values per indicator");
    fuzz::expect(file.data.values.size() == file.data.rows * file.data.cols, "the matrix holds rows * cols values");

    const std::unordered_set<std::string> names(file.indicators.begin(), file.indicators.end());
    fuzz::expect(names.size() == file.indicators.size(), "indicator names are distinct");
    const auto& index = file.index;
    const std::size_t held = index.integers.size() + index.reals.size() + index.text_ends.size();
    fuzz::expect(held == index.size(), "the labels are held in the storage of their kind alone");
    // A value is a finite real, or NaN for a missing value; never an infinity.
    for (const double value : file.data.values) fuzz::expect(!std::isinf(value), "no infinite value");
    return 0;
}
