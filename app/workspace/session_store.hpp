#pragma once
// The sessions kept on disk: one SQLite file in the state directory, holding each table
// uploaded and every step of its division, and the compact forms the steps are kept in.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mathmodel/find_patterns.hpp"

struct sqlite3;

namespace tunnel {

// ---- compact forms -------------------------------------------------------------------------

// A numbering as a few bytes: its numbers in as few bytes each as their span needs, laid
// out byte by byte, compressed with zstd.
std::string pack_numbering(const std::vector<pattern_number>& numbers);
// The numbering packed by pack_numbering; throws tunnel::error when the bytes are not one
// of `count` numbers.
std::vector<pattern_number> unpack_numbering(std::string_view packed, std::size_t count);
// The same for a list of numbers of any length (a selection).
std::vector<pattern_number> unpack_numbers(std::string_view packed);
// Bytes compressed, and back; unpack_bytes throws tunnel::error on bytes it did not make.
std::string pack_bytes(std::string_view bytes);
std::string unpack_bytes(std::string_view packed);

// ---- records -------------------------------------------------------------------------------

// One step as kept: what it did, its numbering and selection packed, its patterns and
// quality line as the answer gave them.
struct stored_step {
    std::string description;
    std::int64_t patterns = 0;
    std::optional<std::string> quality;
    std::string selection;  // packed
    std::string numbering;  // packed
    std::uint64_t numbering_id = 0;  // the workspace's name of the numbering (0: none kept)
};

struct session_summary {
    std::int64_t id = 0;
    std::int64_t started = 0;  // seconds since 1970
    std::string file_name;
    std::int64_t objects = 0;
    std::int64_t patterns = 0;  // at the step in force
};

struct stored_session {
    session_summary summary;
    std::string table;  // the data file's text, unpacked
    std::vector<stored_step> steps;
    std::size_t position = 0;  // the step in force
};

// ---- the store -----------------------------------------------------------------------------

struct opened_store;

// One open store. Every call is one transaction; a call that fails throws tunnel::error
// and leaves what was kept before it as it was. Not safe for concurrent calls: the
// workspace lock orders them.
class session_store {
public:
    ~session_store();
    session_store(const session_store&) = delete;
    session_store& operator=(const session_store&) = delete;

    const std::string& directory() const { return directory_; }
    const std::string& file() const { return file_; }

    // A new session with its first step; its id. `packed_table`, when not empty, is
    // pack_bytes(table_text) worked out already.
    std::int64_t begin_session(std::string_view file_name, std::int64_t objects, std::string_view table_text,
                               const stored_step& first, std::string packed_table = {});
    // The step at `position`, replacing it and every later step; it becomes the one in force.
    void write_step(std::int64_t session, std::size_t position, const stored_step& step);
    // Another step of the session is in force.
    void set_position(std::int64_t session, std::size_t position);
    // The latest `count` sessions, newest first.
    std::vector<session_summary> recent(std::size_t count);
    // A whole session, checked as any outside input: throws tunnel::error when it is
    // missing or its records do not hold together.
    stored_session load(std::int64_t session);

private:
    friend struct store_opening;
    friend opened_store open_session_store(const std::string& directory);
    session_store() = default;
    sqlite3* db_ = nullptr;
    int lock_fd_ = -1;
    std::string directory_;
    std::string file_;
};

// A store opened at start-up, and what the analyst must hear of its opening (a store
// that could not be read and was moved aside), or "" when nothing.
struct opened_store {
    std::shared_ptr<session_store> store;
    std::string note;
};

// Opens (and makes, owner-only) the state directory and its store. A second server on the
// same directory is refused with tunnel::error naming it; a store that cannot be read is
// moved aside, never deleted, and a fresh one started.
opened_store open_session_store(const std::string& directory);

// The state directory by the environment: STATE_DIR, else $XDG_STATE_HOME/tunnel-clustering,
// else ~/.local/state/tunnel-clustering; none for STATE_DIR=off (everything in memory).
std::optional<std::string> state_directory_from_environment();

}  // namespace tunnel
