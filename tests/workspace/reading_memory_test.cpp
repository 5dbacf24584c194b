// What reading a table costs in memory, whatever the shape of the file: every allocation
// through operator new of this test program is counted, and the peak while a file is read
// must stay within 4 times the file's size plus 64 MiB.
#include <malloc.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "app/workspace/table_files.hpp"
#include "mathmodel/error.hpp"

namespace {

std::atomic<std::size_t> allocated{0};
std::atomic<std::size_t> peak{0};

void* counted(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    const std::size_t now = allocated += malloc_usable_size(block);
    std::size_t seen = peak.load(std::memory_order_relaxed);
    while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
    return block;
}

void uncounted(void* block) noexcept {
    if (block == nullptr) return;
    allocated -= malloc_usable_size(block);
    std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void operator delete(void* block) noexcept { uncounted(block); }
void operator delete[](void* block) noexcept { uncounted(block); }
void operator delete(void* block, std::size_t) noexcept { uncounted(block); }
void operator delete[](void* block, std::size_t) noexcept { uncounted(block); }
// The standard library asks for temporary buffers without exceptions: those go through the
// same count, so that every block is freed by the allocator that gave it.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return counted(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* block, const std::nothrow_t&) noexcept { uncounted(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { uncounted(block); }

namespace tunnel {
namespace {

struct reading {
    std::size_t peak_bytes = 0;  // above what was allocated before the read
    std::string failure;         // the message of a refused file
};

template <typename Read>
reading read_counted(Read read) {
    reading out;
    const std::size_t before = allocated.load();
    peak = before;
    try {
        read();
    } catch (const error& e) {
        out.failure = e.what();
    }
    out.peak_bytes = peak.load() - before;
    return out;
}

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

std::string names_header(std::size_t count) {
    std::string out = "id";
    for (std::size_t i = 0; i < count; ++i) out += ",n" + std::to_string(i);
    return out + "\n";
}

constexpr std::size_t mib = std::size_t{1} << 20;

TEST(ReadingMemory, PeakStaysWithinFourTimesTheFilePlus64MiB) {
    const std::string wide_row = "1" + repeated(",0.5", max_indicators) + "\n";
    constexpr std::size_t short_rows = 1'200'000;
    const struct {
        const char* shape;
        std::string file;
        bool pattern_numbers;
        const char* refused_with;  // a part of the message, or nullptr when the file loads
    } cases[] = {
        {"a header of a million empty cells", repeated(",", 1'000'000) + "\n", false, "at most 65536"},
        {"a header of a million names", names_header(1'000'000), false, "at most 65536"},
        {"eight million commas in one line", repeated(",", 8'000'000), false, "at most 65536"},
        {"a row of a million cells", "id,a\n1" + repeated(",0", 1'000'000) + "\n", false, "where the header has 2"},
        {"one huge cell", "id,a\n\"" + repeated("x", 16 * mib) + "\",0.5\n", false, nullptr},
        {"the most indicators, in long lines", names_header(max_indicators) + repeated(wide_row, 40), false, nullptr},
        {"pattern numbers with a million-cell header", "Object" + repeated(",P", 1'000'000) + "\n", true, "1000001 cells"},
        {"pattern numbers with one huge label", "Object,Pattern\n\"" + repeated("y", 16 * mib) + "\",3\n", true, nullptr},
        // Millions of very short rows: a label costs about what its row does.
        {"short rows of text labels", "id,a\n" + repeated("a,0\n", short_rows), false, nullptr},
        {"integer labels up to the last row", "id,a\n" + repeated("1,0\n", short_rows) + "x,0\n", false, nullptr},
        {"labels alone", "id\n" + repeated("a\n", short_rows), false, nullptr},
        {"pattern numbers in short rows", "Object,Pattern\n" + repeated("a,0\n", short_rows), true, nullptr},
    };
    for (const auto& c : cases) {
        const reading r = read_counted([&] {
            if (c.pattern_numbers) {
                read_pattern_number_file(c.file);
            } else {
                read_data_file(c.file);
            }
        });
        EXPECT_LE(r.peak_bytes, 4 * c.file.size() + 64 * mib)
            << c.shape << ": " << r.peak_bytes / mib << " MiB for " << c.file.size() / mib << " MiB";
        if (c.refused_with) {
            EXPECT_NE(r.failure.find(c.refused_with), std::string::npos) << c.shape << ": " << r.failure;
        } else {
            EXPECT_EQ(r.failure, "") << c.shape;
        }
    }
}

TEST(ReadingMemory, AHeaderAtTheBoundLoadsAndOneBeyondIsRefusedNamingIt) {
    const data_file file = read_data_file(names_header(max_indicators) + "1" + repeated(",0.25", max_indicators) + "\n");
    EXPECT_EQ(file.indicators.size(), max_indicators);
    EXPECT_EQ(file.data.values.size(), max_indicators);

    const reading beyond = read_counted([&] { read_data_file(names_header(max_indicators + 1) + "1\n"); });
    EXPECT_EQ(beyond.failure, "data file, line 1: the header names more than 65536 indicators; a data file may have at most 65536");
}

}  // namespace
}  // namespace tunnel
