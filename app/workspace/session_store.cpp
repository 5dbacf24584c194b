// The sessions kept on disk in SQLite (WAL, prepared statements only), and their compact forms.
#include "app/workspace/session_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libdeflate.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>

#include "mathmodel/error.hpp"

namespace tunnel {

namespace {

// ---- compact forms -------------------------------------------------------------------------

// A packed record: its form (one byte), the size of its unpacked bytes (8 bytes), then those
// bytes compressed. Written now:
//   text_form       a text, by zstd;
//   planes_form + w numbers as their distance above the least of them (the unpacked bytes
//                   begin with that least, 8 bytes), in w bytes each, laid out in planes (the
//                   lowest byte of every number, then the next byte of every number, ...), by
//                   zstd: the planes keep what varies little apart from what varies much.
// Read too, as stores of the first version wrote them: 1 a text, 4 and 8 numbers of that
// width one after another, by deflate.
constexpr char text_form = 2;
// The width 1 to 8 is added to this, giving 0x21 to 0x28, which cannot be confused with the text
// forms or with the older forms 4 and 8.
constexpr char planes_form = 0x20;
constexpr char deflated_text_form = 1;
constexpr int zstd_level = 1;  // a step's write stays short: zstd's fastest level with full gain
constexpr std::size_t head_size = 9;

// Writes the lowest byte first whatever the machine's own byte order, so 0x0102 is stored as 02 01
// followed by six zero bytes. `out` must have room for 8 bytes.
void put_u64(char* out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

std::uint64_t get_u64(std::string_view in) {
    std::uint64_t value = 0;
    // Goes from the highest byte down. The cast to unsigned char keeps bytes of 0x80 and above
    // from being sign-extended over the bits already gathered. The caller must supply at least 8
    // bytes.
    for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(in[i]);
    return value;
}

std::string compressed(char form, std::string_view bytes) {
    // The bound covers the worst case for this input length, so incompressible bytes still fit;
    // the surplus is cut off once the real size is known.
    const std::size_t bound = ZSTD_compressBound(bytes.size());
    std::string out(head_size + bound, '\0');
    out[0] = form;
    put_u64(out.data() + 1, bytes.size());
    const std::size_t size = ZSTD_compress(out.data() + head_size, bound, bytes.data(), bytes.size(), zstd_level);
    if (ZSTD_isError(size)) throw error(std::string("cannot compress a step: ") + ZSTD_getErrorName(size));
    out.resize(head_size + size);
    return out;
}

// The unpacked bytes of a record, and its form.
std::string unpacked(std::string_view packed, char& form) {
    // Everything below reads the nine-byte head, so a shorter record has to be refused first.
    if (packed.size() < head_size) throw error("a kept record is cut short");
    form = packed[0];
    const std::uint64_t size = get_u64(packed.substr(1));
    const std::string_view body = packed.substr(head_size);
    const bool deflated = form == deflated_text_form || form == 4 || form == 8;
    // Deflate cannot expand bytes more than about 1032 times, zstd about 32 768 times.
    const std::uint64_t most = (body.size() + 1) * (deflated ? 1100 : 40000);
    // Checked before the allocation, so that a damaged head cannot ask for a huge buffer. A zstd
    // body of 10 bytes may claim at most 11 * 40000 = 440000 bytes, and no record may claim more
    // than 2^40.
    if (size > most || size > (std::uint64_t{1} << 40)) throw error("a kept record names an impossible size");
    std::string out(size, '\0');
    if (deflated) {
        // Owned by a unique_ptr so that the decompressor is freed on the throwing path as well as
        // on return.
        std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> decompressor(
            libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
        if (!decompressor) throw error("cannot allocate a decompressor");
        // With a null pointer for the actual size, libdeflate reports success only if the output
        // is filled exactly, so a body that unpacks to fewer bytes than the head names is refused
        // too.
        if (libdeflate_deflate_decompress(decompressor.get(), body.data(), body.size(), out.data(), out.size(),
                                          nullptr) != LIBDEFLATE_SUCCESS) {
            throw error("a kept record is damaged");
        }
        return out;
    }
    const std::size_t got = ZSTD_decompress(out.data(), out.size(), body.data(), body.size());
    // A body can decompress without an error and still yield fewer bytes than the head names;
    // comparing the sizes catches that.
    if (ZSTD_isError(got) || got != size) throw error("a kept record is damaged");
    return out;
}

}  // namespace

// Traced for 5, 300, 5: the least is 5 and the span 295, which needs two bytes. The distances 0,
// 295, 0 are laid out as the low bytes 00 27 00 and then the high bytes 00 01 00, after the 8
// bytes of the least.
std::string pack_numbering(const std::vector<pattern_number>& numbers) {
    // For an empty list both iterators are the end and must not be dereferenced, which is why the
    // two lines below test for it.
    const auto [least_at, most_at] = std::minmax_element(numbers.begin(), numbers.end());
    const std::uint64_t least = numbers.empty() ? 0 : static_cast<std::uint64_t>(*least_at);
    // Unsigned arithmetic wraps, so negative numbers work as well: for -1 and 3 the span is 4.
    const std::uint64_t span = numbers.empty() ? 0 : static_cast<std::uint64_t>(*most_at) - least;
    // At least one byte even if all numbers are equal, because the reader divides by the width.
    // The limit of 8 also stops the loop before it would shift by 64 bits, which is undefined.
    std::size_t width = 1;
    while (width < 8 && (span >> (8 * width)) != 0) ++width;
    const std::size_t count = numbers.size();
    std::string bytes(8 + count * width, '\0');
    put_u64(bytes.data(), least);
    for (std::size_t plane = 0; plane < width; ++plane) {
        char* at = bytes.data() + 8 + plane * count;
        const unsigned shift = static_cast<unsigned>(8 * plane);
        // Each pass writes one plane, the same byte of every number's distance, so number i sits
        // at offset i within each plane.
        for (std::size_t i = 0; i < count; ++i) {
            at[i] = static_cast<char>(((static_cast<std::uint64_t>(numbers[i]) - least) >> shift) & 0xff);
        }
    }
    return compressed(static_cast<char>(planes_form + width), bytes);
}

namespace {

// Decodes the unpacked bytes according to the record's form. With `expected` given, any other
// count is refused; without it, every count that fits the width is taken.
std::vector<pattern_number> numbers_of(const std::string& bytes, char form, std::optional<std::size_t> expected) {
    // Builds the error without throwing it, so that the failing checks below share one wording.
    const auto refused = [&] {
        return error(expected ? "a kept numbering does not hold " + std::to_string(*expected) + " numbers"
                              : std::string("a kept list of numbers is damaged"));
    };
    if (form == 4 || form == 8) {
        // One after another, little-endian, as the first version wrote them.
        const auto width = static_cast<std::size_t>(form);
        // The length must be a whole number of entries, and exactly the expected count if one is
        // given.
        if (bytes.size() % width != 0 || (expected && bytes.size() != *expected * width)) throw refused();
        const std::size_t count = bytes.size() / width;
        std::vector<pattern_number> numbers(count);
        const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
        for (std::size_t k = 0; k < count; ++k) {
            std::uint64_t bits = 0;
            for (std::size_t i = width; i-- > 0;) bits = (bits << 8) | at[i];
            at += width;
            // Four-byte numbers pass through a signed 32-bit type so that their sign survives the
            // widening: FF FF FF FF reads as -1, not as 4294967295.
            numbers[k] = width == 4 ? static_cast<std::int32_t>(static_cast<std::uint32_t>(bits))
                                    : static_cast<pattern_number>(bits);
        }
        return numbers;
    }
    // The form byte carries the width. A text record handed in by mistake gives a width below 1
    // and is refused in the next check.
    const int width = form - planes_form;
    // The order of the tests matters: the width is known to be 1 to 8 before it is used as a
    // divisor, and the 8 bytes of the least are known to be there before they are subtracted.
    if (width < 1 || width > 8 || bytes.size() < 8 || (bytes.size() - 8) % static_cast<std::size_t>(width) != 0) {
        throw refused();
    }
    const std::size_t count = (bytes.size() - 8) / static_cast<std::size_t>(width);
    if (expected && count != *expected) throw refused();
    const std::uint64_t least = get_u64(bytes);
    const auto* planes = reinterpret_cast<const unsigned char*>(bytes.data() + 8);
    std::vector<pattern_number> numbers(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t value = 0;
        // Collects number i from the highest plane down to the lowest. In the example of
        // pack_numbering the second number reads 01, then 27, which is 295.
        for (int plane = width - 1; plane >= 0; --plane) value = (value << 8) | planes[static_cast<std::size_t>(plane) * count + i];
        // Adding the least wraps in the same way as the subtraction did when packing, so negative
        // numbers come back unchanged.
        numbers[i] = static_cast<pattern_number>(value + least);
    }
    return numbers;
}

}  // namespace

std::vector<pattern_number> unpack_numbering(std::string_view packed, std::size_t count) {
    char form = 0;
    const std::string bytes = unpacked(packed, form);
    // Passing the count makes a record that is intact but belongs to another number of objects
    // fail here, not later in an index.
    return numbers_of(bytes, form, count);
}

std::vector<pattern_number> unpack_numbers(std::string_view packed) {
    char form = 0;
    const std::string bytes = unpacked(packed, form);
    // Here the length is not known beforehand, so only the record's own consistency is checked.
    return numbers_of(bytes, form, std::nullopt);
}

std::string pack_bytes(std::string_view bytes) { return compressed(text_form, bytes); }

std::string unpack_bytes(std::string_view packed) {
    char form = 0;
    std::string bytes = unpacked(packed, form);
    // Tested after unpacking, because the form is known only then; a packed numbering is refused
    // instead of being returned as text.
    if (form != text_form && form != deflated_text_form) throw error("a kept text is not a text");
    return bytes;
}

// ---- the store -----------------------------------------------------------------------------

namespace {

constexpr const char* store_name = "sessions.sqlite3";
constexpr int store_application_id = 0x54434c53;  // "TCLS"
// 2: the table's text in a table of its own, so that a step's write or a move, which
// rewrites its session's row, no longer copies the table with it (1 kept it in that row);
// each step keeps the workspace's name of its numbering.
constexpr int store_version = 2;

// A prepared statement, finalized when it goes.
class statement {
public:
    // When preparing fails, SQLite leaves stmt_ null, so nothing is lost although the destructor
    // does not run for an object whose constructor throws.
    statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) fail("prepare");
    }
    ~statement() { sqlite3_finalize(stmt_); }
    statement(const statement&) = delete;
    statement& operator=(const statement&) = delete;

    // Parameters are counted from 1, while the columns read below are counted from 0. Each bind
    // returns the statement so that calls can be chained.
    statement& bind(int at, std::int64_t value) {
        check(sqlite3_bind_int64(stmt_, at, value));
        return *this;
    }
    statement& bind_text(int at, std::string_view text) {
        // SQLITE_TRANSIENT makes SQLite take its own copy, so the text may go away right after the
        // call.
        check(sqlite3_bind_text64(stmt_, at, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
        return *this;
    }
    statement& bind_blob(int at, std::string_view bytes) {
        // SQLITE_STATIC makes no copy, which spares one for large blobs; the bytes must therefore
        // stay alive and unchanged until the statement has run.
        check(sqlite3_bind_blob64(stmt_, at, bytes.data(), bytes.size(), SQLITE_STATIC));
        return *this;
    }
    statement& bind_null(int at) {
        check(sqlite3_bind_null(stmt_, at));
        return *this;
    }
    // True while there is a row.
    bool step() {
        // Every code other than a row or the end becomes an exception, including a lock that was
        // not released within the busy timeout.
        const int code = sqlite3_step(stmt_);
        if (code == SQLITE_ROW) return true;
        if (code == SQLITE_DONE) return false;
        fail("step");
    }
    void run() {
        // Steps to the end and discards any rows; an INSERT, UPDATE or DELETE takes effect through
        // this call.
        while (step()) {
        }
    }
    std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    bool is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
    std::string text(int column) const {
        // The pointer is valid only until the next step, so the bytes are copied out. Reading as a
        // blob with an explicit size keeps zero bytes inside packed data. NULL and an empty blob
        // both give a null pointer and end as an empty string; is_null tells NULL apart.
        const auto* at = reinterpret_cast<const char*>(sqlite3_column_blob(stmt_, column));
        const int size = sqlite3_column_bytes(stmt_, column);
        return at ? std::string(at, static_cast<std::size_t>(size)) : std::string();
    }

private:
    void check(int code) {
        if (code != SQLITE_OK) fail("bind");
    }
    [[noreturn]] void fail(const char* what) {
        throw error(std::string("the session store failed to ") + what + ": " + sqlite3_errmsg(db_));
    }
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

void execute(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        // The message is allocated by SQLite and may be null. It is copied before being freed,
        // since the throw below would otherwise leak it.
        std::string text = message ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        throw error(std::string("the session store failed: ") + text);
    }
}

// One transaction: committed by commit(), else rolled back when it goes.
class transaction {
public:
    // IMMEDIATE takes the write lock at once, so a busy database shows up here and not halfway
    // through the writes.
    explicit transaction(sqlite3* db) : db_(db) { execute(db, "BEGIN IMMEDIATE"); }
    ~transaction() {
        // The result is ignored because a destructor must not throw, least of all while another
        // exception is under way.
        if (db_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit() {
        execute(db_, "COMMIT");
        // Cleared only after COMMIT has succeeded; if it throws, db_ is still set and the
        // destructor rolls back.
        db_ = nullptr;
    }

private:
    sqlite3* db_;
};

constexpr const char* schema =
    "CREATE TABLE IF NOT EXISTS sessions("
    " id INTEGER PRIMARY KEY, started INTEGER NOT NULL, file_name TEXT NOT NULL,"
    " objects INTEGER NOT NULL, position INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS tables("
    " session INTEGER PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE, table_text BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS steps("
    " session INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE, position INTEGER NOT NULL,"
    " description TEXT NOT NULL, patterns INTEGER NOT NULL, quality TEXT,"
    " selection BLOB NOT NULL, numbering BLOB NOT NULL, numbering_id INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY(session, position));";

// A store of version 1 brought to this version in one transaction: the tables' texts move
// out of the sessions' rows.
constexpr const char* from_version_1 =
    "BEGIN IMMEDIATE;"
    "CREATE TABLE tables("
    " session INTEGER PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE, table_text BLOB NOT NULL);"
    "INSERT INTO tables(session, table_text) SELECT id, table_text FROM sessions;"
    "ALTER TABLE sessions DROP COLUMN table_text;"
    "ALTER TABLE steps ADD COLUMN numbering_id INTEGER NOT NULL DEFAULT 0;"
    "PRAGMA user_version=2;"
    "COMMIT;";

void insert_step(sqlite3* db, std::int64_t session, std::size_t position, const stored_step& step) {
    statement insert(db,
                     "INSERT INTO steps(session, position, description, patterns, quality, selection, numbering,"
                     " numbering_id) VALUES(?, ?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, session).bind(2, static_cast<std::int64_t>(position)).bind_text(3, step.description);
    insert.bind(4, step.patterns);
    // A step without a quality line is stored as NULL, so that load can tell it from an empty
    // text.
    if (step.quality) insert.bind_text(5, *step.quality);
    else insert.bind_null(5);
    // The blobs are bound without a copy; `step` outlives the run on the next line, which makes
    // this valid.
    insert.bind_blob(6, step.selection).bind_blob(7, step.numbering);
    insert.bind(8, static_cast<std::int64_t>(step.numbering_id)).run();
}

void update_position(sqlite3* db, std::int64_t session, std::size_t position) {
    statement update(db, "UPDATE sessions SET position = ? WHERE id = ?");
    update.bind(1, static_cast<std::int64_t>(position)).bind(2, session).run();
    // An UPDATE that matches no row is no error to SQLite, so an unknown session has to be noticed
    // by the count. The callers hold a transaction, which this throw rolls back.
    if (sqlite3_changes(db) != 1) throw error("the session store holds no session " + std::to_string(session));
}

std::string system_message(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

session_store::~session_store() {
    // The database is closed before the lock file, whose closing releases the lock, so another
    // process cannot take over the directory while this connection is still open.
    if (db_) sqlite3_close_v2(db_);
    if (lock_fd_ >= 0) close(lock_fd_);
}

std::int64_t session_store::begin_session(std::string_view file_name, std::int64_t objects,
                                          std::string_view table_text, const stored_step& first,
                                          std::string packed_table) {
    // A caller that already has the packed table passes it in, and table_text is then not read.
    // Packing happens before the transaction begins, so the write lock is not held while
    // compressing.
    const std::string packed = packed_table.empty() ? pack_bytes(table_text) : std::move(packed_table);
    transaction work(db_);
    statement insert(db_, "INSERT INTO sessions(started, file_name, objects, position) VALUES(?, ?, ?, 0)");
    insert.bind(1, static_cast<std::int64_t>(std::time(nullptr))).bind_text(2, file_name).bind(3, objects).run();
    // Read straight after the session's insert, because later inserts on the same connection set
    // this value anew.
    const std::int64_t id = sqlite3_last_insert_rowid(db_);
    statement table(db_, "INSERT INTO tables(session, table_text) VALUES(?, ?)");
    table.bind(1, id).bind_blob(2, packed).run();
    // Step 0 is written in the same transaction as the session, whose position is 0, so a
    // committed session has a step in force from the start.
    insert_step(db_, id, 0, first);
    work.commit();
    return id;
}

void session_store::write_step(std::int64_t session, std::size_t position, const stored_step& step) {
    transaction work(db_);
    // Writing a step after going back discards the steps that followed: with steps 0 to 4 kept, a
    // write at position 2 leaves 0, 1 and the new 2. The position should be at most the number of
    // steps kept, since load refuses a gap.
    statement drop(db_, "DELETE FROM steps WHERE session = ? AND position >= ?");
    drop.bind(1, session).bind(2, static_cast<std::int64_t>(position)).run();
    insert_step(db_, session, position, step);
    // Delete, insert and the new position are committed together, so a failure in between leaves
    // the former steps and position in place.
    update_position(db_, session, position);
    work.commit();
}

void session_store::set_position(std::int64_t session, std::size_t position) {
    transaction work(db_);
    // Moves only the marker of the step in force; the steps after it stay until write_step
    // replaces them.
    update_position(db_, session, position);
    work.commit();
}

std::vector<session_summary> session_store::recent(std::size_t count) {
    // The join picks the step in force, so the pattern count is the one at the session's current
    // position, not at its last step. Higher ids come first, and a session whose position matches
    // no step is left out.
    statement select(db_,
                     "SELECT s.id, s.started, s.file_name, s.objects, st.patterns FROM sessions s"
                     " JOIN steps st ON st.session = s.id AND st.position = s.position"
                     " ORDER BY s.id DESC LIMIT ?");
    select.bind(1, static_cast<std::int64_t>(count));
    std::vector<session_summary> found;
    while (select.step()) {
        found.push_back({select.integer(0), select.integer(1), select.text(2), select.integer(3), select.integer(4)});
    }
    return found;
}

stored_session session_store::load(std::int64_t session) {
    const std::string where = "session " + std::to_string(session) + " in " + file_ + ": ";
    stored_session found;
    // The left join separates two failures: no row means no such session, while a row with a NULL
    // table means that only the table is missing.
    statement head(db_,
                   "SELECT s.id, s.started, s.file_name, s.objects, s.position, t.table_text FROM sessions s"
                   " LEFT JOIN tables t ON t.session = s.id WHERE s.id = ?");
    head.bind(1, session);
    if (!head.step()) throw error(where + "there is no such session");
    // The pattern count is not known yet; the 0 is replaced at the end by that of the step in
    // force.
    found.summary = {head.integer(0), head.integer(1), head.text(2), head.integer(3), 0};
    const std::int64_t position = head.integer(4);
    if (head.is_null(5)) throw error(where + "its table is missing");
    try {
        found.table = unpack_bytes(head.text(5));
    } catch (const error& e) {
        // Thrown again with the session and the file in front, since the unpacking knows neither.
        throw error(where + "the table: " + e.what());
    }
    statement steps(db_,
                    "SELECT position, description, patterns, quality, selection, numbering, numbering_id FROM steps"
                    " WHERE session = ? ORDER BY position");
    steps.bind(1, session);
    while (steps.step()) {
        // Rows arrive in ascending position, so each must equal the number of steps read so far.
        // Positions 0, 1, 3 fail at the third row; this guarantees that a position can be used as
        // an index into `steps`.
        if (steps.integer(0) != static_cast<std::int64_t>(found.steps.size())) {
            throw error(where + "its steps are not numbered one after another");
        }
        stored_step step;
        step.description = steps.text(1);
        step.patterns = steps.integer(2);
        if (!steps.is_null(3)) step.quality = steps.text(3);
        // Selection and numbering are handed on still packed, so damage inside them shows only
        // when they are unpacked.
        step.selection = steps.text(4);
        step.numbering = steps.text(5);
        step.numbering_id = static_cast<std::uint64_t>(steps.integer(6));
        found.steps.push_back(std::move(step));
    }
    if (found.steps.empty()) throw error(where + "it has no step");
    // Compared while still signed, so a negative position is caught before the conversion to
    // std::size_t would turn it into a huge index.
    if (position < 0 || position >= static_cast<std::int64_t>(found.steps.size())) {
        throw error(where + "the step in force is not one of its steps");
    }
    if (found.summary.objects < 0) throw error(where + "it names a negative count of objects");
    found.position = static_cast<std::size_t>(position);
    found.summary.patterns = found.steps[found.position].patterns;
    return found;
}

struct store_opening {
    // Opens the file as a store of this kind, or throws: a file that is no store of ours.
    static void open(session_store& store) {
        {
            // The file is created here with owner-only rights because SQLite is opened below
            // without its create flag; fchmod also narrows the rights of a file that already
            // existed.
            const int fd = ::open(store.file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0) throw error(system_message("cannot open the session store " + store.file_));
            fchmod(fd, 0600);
            close(fd);
        }
        // NOMUTEX turns off SQLite's own locking of the connection, so calls on one store must not
        // overlap between threads. Even on failure SQLite usually sets db_, which then supplies
        // the message and still has to be closed.
        if (sqlite3_open_v2(store.file_.c_str(), &store.db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK) {
            throw error("cannot open the session store " + store.file_ + ": " + sqlite3_errmsg(store.db_));
        }
        // Waits up to one second for a lock held elsewhere before a call fails as busy.
        sqlite3_busy_timeout(store.db_, 1000);
        sqlite3_extended_result_codes(store.db_, 1);
        // Foreign keys are off by default and are set per connection; without this the ON DELETE
        // CASCADE clauses of the schema would do nothing.
        execute(store.db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
        {
            statement check(store.db_, "PRAGMA quick_check");
            // A sound database answers with the single row "ok"; anything else describes damage.
            // The block ends the statement before the tables may be changed.
            if (!check.step() || check.text(0) != "ok") throw error("the store fails its integrity check");
        }
        std::int64_t application = 0, version = 0;
        {
            statement id(store.db_, "PRAGMA application_id");
            if (id.step()) application = id.integer(0);
            statement user(store.db_, "PRAGMA user_version");
            if (user.step()) version = user.integer(0);
        }
        // SQLite gives both values as 0 in a new file, but also in a file whose program never set
        // them, so the count of existing schema entries decides between the two.
        if (application == 0 && version == 0) {
            statement count(store.db_, "SELECT count(*) FROM sqlite_schema");
            if (count.step() && count.integer(0) != 0) throw error("the file holds tables of another program");
            execute(store.db_, schema);
            execute(store.db_, ("PRAGMA application_id=" + std::to_string(store_application_id) +
                                "; PRAGMA user_version=" + std::to_string(store_version) + ";").c_str());
        } else if (application == store_application_id && version == 1) {
            execute(store.db_, from_version_1);
        } else if (application != store_application_id || version != store_version) {
            // Reached by a foreign application id and by a version this code does not know, a
            // later one included. On the first attempt open_session_store answers by moving the
            // file aside.
            throw error("the file is not a session store of this version");
        }
        // The files SQLite makes beside the store are the owner's alone too.
        for (const char* suffix : {"-wal", "-shm"}) chmod((store.file_ + suffix).c_str(), 0600);
    }

    static void close_db(session_store& store) {
        if (store.db_) sqlite3_close_v2(store.db_);
        // Set to null so that a second open starts afresh and the destructor does not close the
        // same handle again.
        store.db_ = nullptr;
    }
};

// Prepares the directory, takes its lock and opens the store, strictly in that order. A store that
// cannot be opened is set aside and replaced by a new one, which the returned note reports; only
// failures that leave no usable store are thrown.
opened_store open_session_store(const std::string& directory) {
    namespace fs = std::filesystem;
    std::error_code failure;
    fs::create_directories(directory, failure);
    if (failure) throw error("cannot make the state directory " + directory + ": " + failure.message());
    // Applied to a directory that already existed too, since create_directories leaves its rights
    // alone.
    if (chmod(directory.c_str(), 0700) != 0) {
        throw error(system_message("cannot make the state directory " + directory + " the owner's alone"));
    }
    // Owned from the start, so that every throw below closes the database and releases the lock
    // through the destructor.
    auto store = std::shared_ptr<session_store>(new session_store());
    store->directory_ = directory;
    store->file_ = (fs::path(directory) / store_name).string();
    const std::string lock_path = (fs::path(directory) / "lock").string();
    store->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (store->lock_fd_ < 0) throw error(system_message("cannot open the lock file " + lock_path));
    // The lock comes before the store is touched, so that two processes never open, convert or
    // move the same file. It does not wait, and the system drops it when the process ends, so a
    // lock file left behind by a crash blocks nobody.
    if (flock(store->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        throw error("another tunnel-clustering server uses the state directory " + directory +
                    "; stop it, or start this one with another STATE_DIR");
    }
    opened_store opened;
    try {
        store_opening::open(*store);
    } catch (const error& e) {
        // Closed before the renames, so that the connection does not go on using the files under
        // their new names.
        store_opening::close_db(*store);
        char stamp[32];
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
        const std::string aside = store->file_ + ".unreadable-" + stamp;
        // The two side files move along with the store, because a write-ahead log left behind
        // would lie next to the fresh database of the same name. They may not exist, so only a
        // failure on the main file is fatal.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            fs::rename(store->file_ + suffix, aside + suffix, failure);
            if (failure && suffix[0] == '\0') {
                throw error("the session store " + store->file_ + " cannot be read (" + e.what() +
                            ") nor moved aside: " + failure.message());
            }
        }
        opened.note = "the session store " + store->file_ + " could not be read (" + e.what() + "); it was moved to " +
                      aside + " and a fresh one started";
        // The old file is gone from this path, so this attempt creates an empty store; if it fails
        // too, the error goes to the caller.
        store_opening::open(*store);
    }
    opened.store = std::move(store);
    return opened;
}

std::optional<std::string> state_directory_from_environment() {
    // STATE_DIR is used as given and wins over the rest; the other two get subdirectories added. A
    // variable set to an empty text counts as unset, and the exact value "off" yields no directory
    // at all.
    const char* given = std::getenv("STATE_DIR");
    if (given && *given) {
        if (std::string_view(given) == "off") return std::nullopt;
        return std::string(given);
    }
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state) {
        return (std::filesystem::path(state) / "tunnel-clustering").string();
    }
    const char* home = std::getenv("HOME");
    if (!home || !*home) throw error("neither STATE_DIR, XDG_STATE_HOME nor HOME is set: set STATE_DIR (or off)");
    // With HOME as /home/u this gives /home/u/.local/state/tunnel-clustering.
    return (std::filesystem::path(home) / ".local" / "state" / "tunnel-clustering").string();
}

}  // namespace tunnel
