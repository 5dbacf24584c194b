// The ZIP records written little-endian, one entry after another, and the directory that lists them at the end.
#include "app/web/zip_stream.hpp"

#include <libdeflate.h>

#include <limits>
#include <utility>

#include "mathmodel/error.hpp"

namespace tunnel {

namespace {

// put32 writes the low byte first, so 0x04034b50 lands in the archive as the bytes 50 4b 03 04,
// "PK" and then 3 and 4.
constexpr std::uint32_t local_signature = 0x04034b50;
constexpr std::uint32_t central_signature = 0x02014b50;
constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint32_t zip64_end_signature = 0x06064b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;
constexpr std::uint16_t zip64_extra_id = 0x0001;

constexpr std::uint16_t version_plain = 20;  // 2.0: stored entries
constexpr std::uint16_t version_zip64 = 45;  // 4.5: Zip64 records
// The high byte names the system, and 3 means Unix: readers then take the upper half of the
// external attributes as a file mode.
constexpr std::uint16_t made_by_unix = 3 << 8;

// All ones in a 16-bit or 32-bit field means "look in the Zip64 record", so a value equal to the
// maximum counts as too large and the tests below use >=.
constexpr std::uint64_t max_u16 = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t max_u32 = std::numeric_limits<std::uint32_t>::max();

// Higher bits are dropped silently, so range checks belong to the callers.
void put16(std::string& out, std::uint64_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void put32(std::string& out, std::uint64_t value) {
    put16(out, value & 0xFFFF);
    put16(out, (value >> 16) & 0xFFFF);
}

void put64(std::string& out, std::uint64_t value) {
    put32(out, value & 0xFFFFFFFF);
    put32(out, value >> 32);
}

// MS-DOS date and time of the local time `when`, to two seconds; 1980 at the earliest.
std::uint32_t dos_time_of(std::time_t when) {
    std::tm local{};
    // The fallback is month 1, day 1 of year 0 at midnight, 0x00210000: a zero month or day would
    // be no valid date.
    if (localtime_r(&when, &local) == nullptr || local.tm_year < 80) return (1u << 5 | 1u) << 16;
    const auto date = static_cast<std::uint32_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
    // Seconds are halved to fit five bits: 59 is stored as 29 and reads back as 58.
    const auto time = static_cast<std::uint32_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
    return date << 16 | time;
}

}  // namespace

std::uint32_t zip_crc32(std::string_view data) {
    return static_cast<std::uint32_t>(libdeflate_crc32(0, data.data(), data.size()));
}

// Every byte of the archive has to pass through here, since offset_ is the source of all positions
// in the directory. The size is added before the move empties the text.
void zip_stream::emit(std::string&& bytes) {
    offset_ += bytes.size();
    out_(std::move(bytes));
}

// Records the entry at the current offset_ and returns its header unsent, so the caller must emit
// it before anything else. A refused entry leaves no record. `extra` only reserves room for data
// appended behind the header.
std::string zip_stream::local_header(std::string_view name, std::string_view data, std::time_t when, std::size_t extra) {
    if (closed_) throw error("zip archive: an entry added after the close");
    if (name.empty() || name.size() > max_u16) throw error("zip archive: bad entry name length");
    // Entries are single images: a size past 4 GiB would need Zip64 sizes in the local
    // header too, which nothing here writes.
    if (data.size() >= max_u32) throw error("zip archive: an entry of 4 GiB or more");
    entry e{std::string(name), zip_crc32(data), dos_time_of(when), data.size(), offset_};

    std::string bytes;
    bytes.reserve(30 + name.size() + extra);
    put32(bytes, local_signature);
    put16(bytes, version_plain);
    put16(bytes, 0);  // flags
    put16(bytes, 0);  // stored
    put32(bytes, e.dos_time);
    put32(bytes, e.crc);
    put32(bytes, e.size);  // compressed size
    put32(bytes, e.size);
    put16(bytes, name.size());
    put16(bytes, 0);  // no extra field
    bytes.append(name);
    entries_.push_back(std::move(e));
    return bytes;
}

void zip_stream::add_stored(std::string_view name, std::string_view data, std::time_t when) {
    std::string bytes = local_header(name, data, when, data.size());
    bytes.append(data);
    emit(std::move(bytes));
}

// From 1 MiB on, the data goes out as a piece of its own and is not copied; smaller data is joined
// to its header in one piece.
void zip_stream::add_stored(std::string_view name, std::string&& data, std::time_t when) {
    constexpr std::size_t own_piece = std::size_t{1} << 20;
    if (data.size() < own_piece) {
        add_stored(name, std::string_view(data), when);
        return;
    }
    std::string taken = std::move(data);
    // The checksum is taken from `taken` here, so this has to come before the move below.
    emit(local_header(name, taken, when, 0));
    emit(std::move(taken));
}

void zip_stream::close() {
    if (closed_) return;
    closed_ = true;
    const std::uint64_t directory_offset = offset_;
    constexpr std::size_t piece = std::size_t{1} << 20;  // the directory goes out in pieces
    std::string bytes;
    for (const entry& e : entries_) {
        // An offset of exactly 0xFFFFFFFF would fit, but reads as the Zip64 marker, so it moves to
        // the extra field too.
        const bool far = e.offset >= max_u32;
        put32(bytes, central_signature);
        put16(bytes, made_by_unix | version_zip64);
        put16(bytes, far ? version_zip64 : version_plain);
        put16(bytes, 0);
        put16(bytes, 0);
        put32(bytes, e.dos_time);
        put32(bytes, e.crc);
        put32(bytes, e.size);
        put32(bytes, e.size);
        put16(bytes, e.name.size());
        // 12 bytes: 2 for the id, 2 for the length and 8 for the offset.
        put16(bytes, far ? 12 : 0);  // extra field: the Zip64 offset
        put16(bytes, 0);             // comment
        put16(bytes, 0);             // disk
        put16(bytes, 0);             // internal attributes
        put32(bytes, 0100644u << 16);  // a regular file, rw-r--r--
        put32(bytes, far ? max_u32 : e.offset);
        bytes.append(e.name);
        if (far) {
            put16(bytes, zip64_extra_id);
            put16(bytes, 8);
            put64(bytes, e.offset);
        }
        if (bytes.size() >= piece) emit(std::exchange(bytes, std::string()));
    }
    // Part of the directory may be out already and the rest still waits in `bytes`: with 1,048,600
    // bytes sent and 500 waiting, the size is 1,049,100. It must be taken before the end records
    // are appended.
    const std::uint64_t directory_size = offset_ + bytes.size() - directory_offset;
    const std::uint64_t count = entries_.size();
    entries_ = std::vector<entry>();

    const bool zip64 = count >= max_u16 || directory_size >= max_u32 || directory_offset >= max_u32;
    if (zip64) {
        const std::uint64_t record_offset = offset_ + bytes.size();
        put32(bytes, zip64_end_signature);
        // The 56-byte record less its signature and this size field, 12 bytes together.
        put64(bytes, 44);  // the size of the rest of this record
        put16(bytes, made_by_unix | version_zip64);
        put16(bytes, version_zip64);
        put32(bytes, 0);  // this disk
        put32(bytes, 0);  // the directory's disk
        put64(bytes, count);
        put64(bytes, count);
        put64(bytes, directory_size);
        put64(bytes, directory_offset);
        put32(bytes, zip64_locator_signature);
        put32(bytes, 0);
        put64(bytes, record_offset);
        put32(bytes, 1);  // disks in all
    }
    put32(bytes, end_signature);
    put16(bytes, 0);
    put16(bytes, 0);
    // One value over its limit puts the marker in all four fields: 70,000 small entries also give
    // up their 32-bit size and offset here, and readers take them from the Zip64 record. Without
    // entries, this 22-byte record is the whole archive.
    put16(bytes, zip64 ? max_u16 : count);
    put16(bytes, zip64 ? max_u16 : count);
    put32(bytes, zip64 ? max_u32 : directory_size);
    put32(bytes, zip64 ? max_u32 : directory_offset);
    put16(bytes, 0);  // no comment
    emit(std::move(bytes));
}

}  // namespace tunnel
