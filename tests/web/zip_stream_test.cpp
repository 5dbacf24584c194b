// The streamed zip container read back by standard readers: libzip and unzip.
#include "app/web/zip_stream.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace tunnel {
namespace {

std::string name_of(std::size_t i) {
    char name[32];
    std::snprintf(name, sizeof name, "pattern_%02zu.png", i);
    return name;
}

std::string content_of(std::size_t i) { return "image " + std::to_string(i * 7919 % 100'003); }

// An archive of `count` small stored entries, written out piece by piece.
std::string archive_of(std::size_t count) {
    std::string bytes;
    std::size_t pieces = 0;
    zip_stream zip([&](std::string&& piece) {
        bytes.append(piece);
        ++pieces;
    });
    for (std::size_t i = 0; i < count; ++i) zip.add_stored(name_of(i), content_of(i), 1'700'000'000);
    zip.close();
    EXPECT_GT(pieces, count) << "entries go out one by one, the directory after them";
    EXPECT_EQ(zip.bytes_written(), bytes.size());
    return bytes;
}

// Past 65 535 entries the counts only fit the Zip64 records; both readers must find every
// entry, in order, stored, with its content.
TEST(ZipStream, SeventyThousandEntriesReadBackInOrderWithZip64) {
    constexpr std::size_t count = 70'000;
    const std::string bytes = archive_of(count);
    EXPECT_NE(bytes.find(std::string("PK\x06\x06", 4)), std::string::npos) << "a Zip64 end record";

    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    ASSERT_NE(source, nullptr);
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    ASSERT_NE(archive, nullptr) << zip_error_strerror(&error);
    ASSERT_EQ(zip_get_num_entries(archive, 0), static_cast<zip_int64_t>(count));
    for (std::size_t i : {std::size_t{0}, std::size_t{9}, std::size_t{65'535}, std::size_t{65'536}, count - 1}) {
        zip_stat_t stat;
        ASSERT_EQ(zip_stat_index(archive, i, 0, &stat), 0);
        EXPECT_EQ(std::string(stat.name), name_of(i));
        EXPECT_EQ(stat.comp_method, ZIP_CM_STORE);
        std::string content(stat.size, '\0');
        zip_file_t* file = zip_fopen_index(archive, i, 0);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(zip_fread(file, content.data(), content.size()), static_cast<zip_int64_t>(content.size()));
        zip_fclose(file);
        EXPECT_EQ(content, content_of(i)) << name_of(i);
    }
    zip_discard(archive);

    ASSERT_EQ(access("/usr/bin/unzip", X_OK), 0) << "unzip is not installed (scripts/install_deps.sh installs it)";
    char path[] = "/tmp/zip_stream_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // unzip -t checks every entry's CRC; -q prints only the summary.
    const std::string command = std::string("/usr/bin/unzip -tq ") + path + " > /dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << "unzip -t fails";
    std::remove(path);
}

// Past 4 GiB the entries' offsets only fit the Zip64 extra fields. One block of zeros is
// every entry's content, taken over by the writer and handed back by the output; the
// archive goes into a sparse file where only the headers and the directory are written and
// the zeros are left as holes, so that libzip checks every local header against the
// directory, and reads back a small last entry (its checksum too), all at little cost.
TEST(ZipStream, EntriesPastFourGibibytesKeepTheirOffsets) {
    constexpr std::size_t entry_size = std::size_t{200} << 20;
    constexpr std::size_t count = 22;  // 4.3 GiB
    std::string zeros(entry_size, '\0');
    char path[] = "/tmp/zip_stream_large_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::uint64_t offset = 0;
    bool written = true;
    zip_stream zip([&](std::string&& piece) {
        const std::size_t size = piece.size();
        if (size == entry_size) {
            zeros = std::move(piece);  // an entry's content, a hole in the file
        } else {
            written = written && pwrite(fd, piece.data(), size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
        }
        offset += size;
    });
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(zeros.size(), entry_size) << "the content was copied, not taken over";
        zip.add_stored(name_of(i), std::move(zeros), 1'700'000'000);
    }
    zip.add_stored(name_of(count), content_of(count), 1'700'000'000);
    zip.close();
    written = written && ftruncate(fd, static_cast<off_t>(offset)) == 0;
    ::close(fd);
    ASSERT_TRUE(written);
    ASSERT_GT(offset, std::uint64_t{1} << 32);

    zip_error_t error;
    zip_error_init(&error);
    int code = 0;
    zip_t* archive = zip_open(path, ZIP_RDONLY | ZIP_CHECKCONS, &code);
    zip_error_init_with_code(&error, code);
    ASSERT_NE(archive, nullptr) << zip_error_strerror(&error);
    ASSERT_EQ(zip_get_num_entries(archive, 0), static_cast<zip_int64_t>(count + 1));
    for (std::size_t i = 0; i <= count; ++i) {
        zip_stat_t stat;
        ASSERT_EQ(zip_stat_index(archive, i, 0, &stat), 0);
        EXPECT_EQ(std::string(stat.name), name_of(i));
        EXPECT_EQ(stat.size, i < count ? entry_size : content_of(count).size());
        EXPECT_EQ(stat.comp_method, ZIP_CM_STORE);
    }
    zip_file_t* last = zip_fopen_index(archive, count, 0);
    ASSERT_NE(last, nullptr) << zip_strerror(archive);
    std::string content(64, 'x');
    const zip_int64_t read = zip_fread(last, content.data(), content.size());
    ASSERT_GE(read, 0) << zip_file_strerror(last);
    content.resize(static_cast<std::size_t>(read));
    EXPECT_EQ(content, content_of(count));
    zip_fclose(last);
    zip_discard(archive);
    zip_error_fini(&error);
    std::remove(path);
}

TEST(ZipStream, SmallAndEmptyArchivesKeepThePlainRecords) {
    EXPECT_EQ(archive_of(0), std::string("PK\x05\x06", 4) + std::string(18, '\0')) << "the end record alone";
    const std::string three = archive_of(3);
    EXPECT_EQ(three.find(std::string("PK\x06\x06", 4)), std::string::npos) << "no Zip64 where it is not needed";
}

}  // namespace
}  // namespace tunnel
