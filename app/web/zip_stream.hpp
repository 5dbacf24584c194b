#pragma once
// A ZIP container written front to back: stored entries go out as they are added, the central directory at the close, Zip64 records where the counts or offsets need them.
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tunnel {

// Where the archive's bytes go, in order; it may throw to end the writing.
using zip_output = std::function<void(std::string&& bytes)>;

class zip_stream {
public:
    explicit zip_stream(zip_output out) : out_(std::move(out)) {}

    // Writes the local header and `data` of a stored entry named `name`, stamped with the
    // local time `when`. Names are at most 65 535 bytes.
    void add_stored(std::string_view name, std::string_view data, std::time_t when);
    // The same, `data` taken over: an entry of a mebibyte or more goes out as a piece of
    // its own after its header, without being copied.
    void add_stored(std::string_view name, std::string&& data, std::time_t when);
    // Writes the central directory and the end records; nothing can be added after it.
    void close();

    std::uint64_t bytes_written() const { return offset_; }

private:
    struct entry {
        std::string name;
        std::uint32_t crc = 0;
        std::uint32_t dos_time = 0;  // date in the high half, time in the low half
        std::uint64_t size = 0;
        std::uint64_t offset = 0;
    };

    void emit(std::string&& bytes);
    // The entry's local header and name, with room reserved for `extra` bytes after them.
    std::string local_header(std::string_view name, std::string_view data, std::time_t when, std::size_t extra);

    zip_output out_;
    std::vector<entry> entries_;
    std::uint64_t offset_ = 0;
    bool closed_ = false;
};

// The crc-32 of ZIP and PNG.
std::uint32_t zip_crc32(std::string_view data);

}  // namespace tunnel
