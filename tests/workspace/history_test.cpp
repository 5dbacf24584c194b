// Undo, redo and the history of the division through the page's update, and the store that
// keeps it: sequences of steps, restores, failed writes, damaged records, one-object patterns.
#include "app/workspace/history.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "app/workspace/renumbering.hpp"
#include "app/workspace/session_store.hpp"
#include "app/workspace/update.hpp"
#include "mathmodel/error.hpp"
#include "tests/workspace/update_fixture.hpp"

namespace tunnel {
namespace {

using namespace update_testing;
namespace fs = std::filesystem;

// Three tight groups of four objects; with three far-off objects, three one-object patterns.
constexpr const char* groups_csv =
    "Object,i1,i2,i3,i4\n"
    "A1,0.10,0.12,0.11,0.10\nA2,0.11,0.13,0.12,0.11\nA3,0.12,0.11,0.10,0.12\nA4,0.10,0.10,0.12,0.13\n"
    "B1,0.50,0.52,0.51,0.50\nB2,0.51,0.53,0.52,0.51\nB3,0.52,0.51,0.50,0.52\nB4,0.50,0.50,0.52,0.53\n"
    "C1,0.90,0.88,0.89,0.90\nC2,0.89,0.87,0.88,0.89\nC3,0.88,0.89,0.90,0.88\nC4,0.90,0.90,0.88,0.87\n";
// Fifteen objects against the twelve of groups_csv, so the object count tells which of the two
// tables is loaded.
const std::string noisy_csv = std::string(groups_csv) +
                              "N1,0.30,0.95,0.05,0.70\nN2,0.95,0.05,0.60,0.20\nN3,0.05,0.70,0.95,0.40\n";
// Cuts across the groups on purpose: A is split in two and C4 stands alone, so this division
// differs from one pattern for each group.
constexpr const char* numbers_csv =
    "Object,Pattern\nA1,0\nA2,0\nA3,1\nA4,1\nB1,2\nB2,2\nB3,2\nB4,2\nC1,3\nC2,3\nC3,3\nC4,4\n";

// What the page shows of a division: the list, the export link, the quality line and the
// status (which names the selection), byte for byte.
struct shown {
    std::vector<std::string> list;
    // All attributes of the link node in their order, so a change of any of them, not just of the
    // href, makes two views unequal.
    std::vector<std::pair<std::string, std::string>> link;
    std::optional<std::string> quality;
    std::string status;
    // Member by member, so one comparison covers all four parts.
    friend bool operator==(const shown&, const shown&) = default;
};

// Collects the comparable part of an answer. The history is left out, since an undo shows the same
// division at another position of the history; tests compare the history lines separately. Should
// there be several link nodes, the last one counts.
shown shown_by(const update_answer& answer) {
    shown view{answer.wrapper_list, {}, answer.quality, status_text(answer)};
    for (const auto& node : answer.wrapper_content) {
        if (node.kind == content_node::node_kind::link) view.link = node.attributes;
    }
    return view;
}

struct temporary_directory {
    // The process id separates test processes running side by side, and the object's address
    // separates directories alive at once in one process.
    fs::path path = fs::temp_directory_path() / ("history-test-" + std::to_string(::getpid()) + "-" +
                                                 std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    temporary_directory() { fs::create_directories(path); }
    ~temporary_directory() { fs::remove_all(path); }
};

// Plays the page against one workspace. A request starts from the page's defaults each time, so
// uploads, unions and moves are sent once, while the two click counts are carried from one request
// to the next as the page's buttons would.
class History : public ::testing::Test {
public:
    // An update with the page's fields as they stand, after `change` set what it sends.
    update_answer send(const std::function<void(update_request&)>& change = {}) {
        update_request request = page_request();
        request.calculate = calculate;
        request.button_entire_sample = entire_sample;
        if (change) change(request);
        // Stored before the update runs, so a click counts even when pattern_func throws, and the
        // next request does not fall back to an older count.
        calculate = request.calculate;
        entire_sample = request.button_entire_sample;
        return pattern_func(workspace, request);
    }
    update_answer upload(const std::string& csv) {
        return send([&](update_request& r) {
            r.load_data = data_url(csv);
            r.load_data_name = "table.csv";
        });
    }
    // A calculation is asked for by a click count one higher than in the last request, not by a
    // flag.
    update_answer calculate_now() { return send([](update_request& r) { ++r.calculate; }); }
    update_answer move(const char* history) { return send([&](update_request& r) { r.history = history; }); }

    // Opens the store on the test's own directory. A store still open there has to be released
    // first, because a second one on the same directory is refused.
    void open_store() { workspace.history.store = open_session_store(state.path.string()).store; }

    // With the store refusing every write: a union, an upload and an undo all fail, naming the
    // store and `reason`, and the workspace still shows what `calculated` showed.
    void expect_steps_refused(const update_answer& calculated, const std::string& reason) {
        // A copy taken before the failing step; comparing with it shows that the union did not
        // touch the numbers in memory before the write failed.
        const auto numbers = workspace.num_patterns;
        try {
            send([](update_request& r) { r.input1 = "1 2"; });
            ADD_FAILURE() << "the union went through";
        } catch (const error& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find("could not be kept in the session store, so nothing changed"), std::string::npos)
                << message;
            EXPECT_NE(message.find(reason), std::string::npos) << message;
        }
        EXPECT_EQ(workspace.num_patterns, numbers);
        EXPECT_THROW(upload(noisy_csv), error);
        // 12 objects belong to groups_csv; had the upload gone through there would be 15.
        EXPECT_EQ(workspace.index.size(), 12u) << "the table before the failed upload stays";
        EXPECT_THROW(move("undo"), error);
        // An update that asks for nothing shows the state as the workspace holds it after the
        // three failures.
        const update_answer after = send();
        EXPECT_EQ(shown_by(after), shown_by(calculated));
        EXPECT_EQ(after.history->lines, calculated.history->lines);
    }

    // Declared before the workspace and therefore destroyed after it: the store is let go before
    // its directory is removed.
    temporary_directory state;
    Workspace workspace;
    std::int64_t calculate = 0;
    std::int64_t entire_sample = 0;
};

// One action of a sequence: a new step (its view becomes the next snapshot), or a move that
// must show snapshot `expect` with step `position` of the history in force.
struct action {
    // Takes the fixture as an argument, so the table of cases can be built apart from running it.
    std::function<update_answer(History&)> run;
    int expect = -1;  // -1: a new step
    // Differs from `expect` once a new step has dropped others: snapshots go on counting,
    // positions in the history do not.
    int position = -1;
};

TEST_F(History, SequencesOfStepsAndMovesShowExactlyWhatEachStepShowed) {
    const auto step = [](std::function<update_answer(History&)> run) { return action{std::move(run), -1, -1}; };
    // Without a position of its own the step is expected at the index of its snapshot, which holds
    // as long as no step has been dropped.
    const auto moved = [](const char* history, int expect, int position = -1) {
        return action{[history](History& h) { return h.move(history); }, expect, position < 0 ? expect : position};
    };
    const auto calc = step([](History& h) { return h.calculate_now(); });
    // Both inner lambdas copy the two texts, because they run long after this call has returned
    // and its parameters are gone.
    const auto field = [&](const char* union_text, const char* selection) {
        return step([=](History& h) {
            return h.send([=](update_request& r) {
                r.input1 = union_text;
                r.input2 = selection;
            });
        });
    };
    const auto numbers = step([](History& h) {
        return h.send([](update_request& r) { r.load_patterns = data_url(numbers_csv); });
    });
    const auto entire = step([](History& h) { return h.send([](update_request& r) { ++r.button_entire_sample; }); });

    // In the third case the upload is snapshot 0, the calculation 1, the numbers 2 and the union
    // 3. The union is made after an undo to 1 and drops the numbers from the history, so the redo
    // shows snapshot 3 at position 2.
    const std::vector<std::pair<const char*, std::vector<action>>> cases = {
        {"union, undone twice and redone",
         {calc, field("1 2", ""), moved("undo", 1), moved("undo", 0), moved("redo", 1), moved("redo", 2)}},
        {"selection and partial calculation",
         {calc, field("0 1", "0"), calc, moved("undo", 2), moved("undo", 1), moved("step 3", 3), entire, moved("undo", 3)}},
        {"undo across a numbers upload, then a new step drops the redo",
         {calc, numbers, moved("undo", 1), field("0 1", ""), moved("undo", 1), moved("redo", 3, 2)}},
        {"a jump to the start and back", {calc, field("0 1", ""), moved("step 0", 0), moved("step 2", 2)}},
    };
    for (const auto& [name, actions] : cases) {
        SCOPED_TRACE(name);
        // Each case as on a fresh server: a history of its own and buttons never clicked.
        Workspace fresh;
        // Hands the previous case's history to `fresh`, which is destroyed at the end of the
        // round. The old table stays in the workspace until the upload below replaces it.
        std::swap(workspace.history, fresh.history);
        // The page's counts and the workspace's record of them go back together; resetting only
        // one side would leave them disagreeing about the clicks already made.
        calculate = entire_sample = workspace.prev_calculate = workspace.prev_button_entire_sample = 0;
        const update_answer uploaded = upload(groups_csv);
        // Snapshot 0 is the upload itself, so that a move can go back to the state before the
        // first calculation.
        std::vector<shown> snapshots{shown_by(uploaded)};
        // A move back to a step names its numbering as the step did: a page that holds
        // that step's export link is sent none.
        std::vector<std::uint64_t> numberings{uploaded.numbering};
        for (const auto& a : actions) {
            const update_answer answer = a.run(*this);
            if (a.expect < 0) {
                snapshots.push_back(shown_by(answer));
                numberings.push_back(answer.numbering);
            } else {
                EXPECT_EQ(shown_by(answer), snapshots[static_cast<std::size_t>(a.expect)]);
                EXPECT_EQ(answer.numbering, numberings[static_cast<std::size_t>(a.expect)]);
                // Positions count from 0, the upload being step 0.
                EXPECT_EQ(answer.history->current, static_cast<std::size_t>(a.position));
            }
        }
    }
}

TEST_F(History, MovesThatHaveNowhereToGoFailAndChangeNothing) {
    upload(groups_csv);
    const shown before = shown_by(calculate_now());
    // The upload is step 0 and the calculation step 1, so there is nothing to redo, step 2 is the
    // first position past the end and step 99 lies far beyond it.
    for (const char* history : {"redo", "step 2", "step 99"}) {
        EXPECT_THROW(move(history), error) << history;
    }
    move("undo");
    EXPECT_THROW(move("undo"), error);
    // The redo after the refused undo shows that the refusal lost neither the position nor the
    // steps ahead.
    EXPECT_EQ(shown_by(move("redo")), before);
    // An unknown word is answered with bad_request, unlike a known move that has nowhere to go.
    EXPECT_THROW(move("sideways"), bad_request);
    // A new table starts a new history, which undo does not cross.
    const auto answer = upload(noisy_csv);
    // A single line: the upload and the calculation of the first table are gone from the history.
    EXPECT_EQ(answer.history->lines, std::vector<std::string>{"data uploaded from table.csv \xE2\x86\x92 1 pattern"});
    EXPECT_THROW(move("undo"), error);
}

TEST_F(History, GatheringMergesTheOneObjectPatternsAsTheUnionFieldWouldAndIsUndone) {
    upload(noisy_csv);
    const update_answer calculated = calculate_now();
    ASSERT_EQ(calculated.history->one_object_patterns, 3u);
    const auto before = workspace.num_patterns;
    std::vector<pattern_number> alone;
    // The list has one entry for each pattern, so its size bounds the numbers; those counted
    // exactly once are the patterns to gather.
    for (pattern_number n = 0; n < static_cast<pattern_number>(calculated.wrapper_list.size()); ++n) {
        if (std::count(before.begin(), before.end(), n) == 1) alone.push_back(n);
    }
    const update_answer gathered = move("gather");
    // The numbers found form one union of three patterns. The six patterns before, three groups
    // and three single objects, become four, with the gathered one as pattern 0.
    EXPECT_EQ(workspace.num_patterns, union_renumber(before, {alone}));
    EXPECT_EQ(gathered.history_note, "gathered 3 one-object patterns into pattern 0");
    EXPECT_EQ(gathered.history->one_object_patterns, 0u);
    EXPECT_EQ(gathered.history->lines.back(), "gathered 3 one-object patterns \xE2\x86\x92 4 patterns");
    EXPECT_EQ(shown_by(move("undo")), shown_by(calculated));
    // With fewer than two there is nothing to gather, and no step.
    move("redo");
    const update_answer again = move("gather");
    // The three lines are the upload, the calculation and the first gathering; the second attempt
    // added none.
    EXPECT_EQ(again.history->lines.size(), 3u);
    EXPECT_EQ(again.history_note, "there are not two one-object patterns to gather");
}

TEST_F(History, TheStoreKeepsEveryStepAndARestoreBringsBackTheTableDivisionAndHistory) {
    // Opened before the upload, so that the session is in the store from its first step.
    open_store();
    upload(groups_csv);
    calculate_now();
    send([](update_request& r) { r.input2 = "0 2"; });
    const update_answer before = send([](update_request& r) { r.input1 = "1 2"; });
    // Only the store is released. The workspace keeps its values in memory, to be compared with
    // the restored ones below.
    workspace.history.store.reset();  // the server ends

    Workspace restarted;
    restarted.history.store = open_session_store(state.path.string()).store;
    // Reads the kept sessions from the store; offered_sessions below returns what was found.
    refresh_offers(restarted);
    const session_offers offers = offered_sessions(restarted);
    EXPECT_FALSE(offers.current);
    ASSERT_EQ(offers.sessions.size(), 1u);
    EXPECT_NE(offers.sessions[0].second.find(": table.csv, 12 objects, "), std::string::npos);
    update_request request = page_request();
    // A session is named by its number in the store, not by its place in the list of offers.
    request.history = "restore " + std::to_string(offers.sessions[0].first);
    const update_answer restored = pattern_func(restarted, request);
    EXPECT_EQ(shown_by(restored), shown_by(before));
    EXPECT_EQ(restored.history->lines, before.history->lines);
    EXPECT_EQ(restored.numbering, before.numbering) << "a page that holds its export link is sent none";
    // The fourth step: upload, calculation, selection and union have positions 0 to 3.
    EXPECT_EQ(restored.history->current, 3u);
    // Compared with the first workspace directly, since the page's view does not show these
    // values.
    EXPECT_EQ(restarted.groups_calc, workspace.groups_calc);
    EXPECT_EQ(restarted.data.values, workspace.data.values);
}

TEST_F(History, AStepThatCannotBeWrittenFailsTheUpdateAndChangesNothing) {
    open_store();
    upload(groups_csv);
    const update_answer calculated = calculate_now();

    // Another connection holds the store: every write of the server fails.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((state.path / "sessions.sqlite3").c_str(), &other), SQLITE_OK);
    // An exclusive transaction holds the lock on the database until it ends, so the server's
    // connection cannot write in the meantime.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    expect_steps_refused(calculated, "");
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    // The same union goes through once the lock is released. Three lines, for the upload, the
    // calculation and this union, show that the refused steps left no trace in the history.
    EXPECT_EQ(send([](update_request& r) { r.input1 = "1 2"; }).history->lines.size(), 3u);
}

// The state directory on a file system of its own, 1 MiB in memory, in a mount namespace of
// this test's process: root only. Unmounted (lazily: the store may still hold it) when it goes.
struct small_file_system {
    // A reference, so the path given must outlive this object; the fixture's directory does.
    const fs::path& path;
    std::string refused;  // why it could not be made; empty when it is mounted
    // Root is checked first, then the mount namespace is split off, then its mounts are made
    // private, and only then is the small file system mounted: without the private step the mount
    // could spread to the namespace it came from. Failure is recorded in `refused` instead of
    // thrown, so a test can skip itself. The destructor undoes the mount but not the new
    // namespace.
    explicit small_file_system(const fs::path& at) : path(at) {
        if (geteuid() != 0) refused = "it needs root";
        else if (unshare(CLONE_NEWNS) != 0) refused = std::string("no mount namespace: ") + std::strerror(errno);
        else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 mount("history-test", at.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
            refused = std::string("no file system of its own: ") + std::strerror(errno);
        }
    }
    ~small_file_system() {
        // Nothing is unmounted when nothing was mounted. The lazy form detaches the directory at
        // once and lets go of the file system when its last open file is closed.
        if (refused.empty()) umount2(path.c_str(), MNT_DETACH);
    }
    // Writes a file until the file system has no byte left.
    void fill(const fs::path& file) const {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::string block(4096, 'x');
        // Whole blocks go quickly but may stop with less than a block left; the single bytes after
        // them use up that remainder.
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        while (::write(fd, block.data(), 1) > 0) {
        }
        // Checked before the close, which could overwrite errno. Any other error would mean that
        // writing stopped for a reason other than a full disk.
        EXPECT_EQ(errno, ENOSPC);
        ::close(fd);
    }
};

TEST_F(History, AStepOnAFullDiskFailsTheUpdateAndChangesNothingUntilThereIsRoomAgain) {
    // Mounted before the store is opened, so that the database is created on the small file system
    // and not in the directory underneath.
    const small_file_system disk(state.path);
    if (!disk.refused.empty()) GTEST_SKIP() << "a full disk is not made here: " << disk.refused;
    open_store();
    upload(groups_csv);
    const update_answer calculated = calculate_now();
    // Filled only now, because the upload and the calculation need room to be kept.
    disk.fill(state.path / "filler");

    // SQLite's own message for this failure says that the database or disk is full, and it has to
    // reach the user.
    expect_steps_refused(calculated, "full");

    fs::remove(state.path / "filler");
    // The store is not reopened in between: the connection that met the full disk has to go on
    // working.
    const update_answer joined = send([](update_request& r) { r.input1 = "1 2"; });
    EXPECT_EQ(joined.history->lines.size(), 3u);
    workspace.history.store.reset();
    Workspace restarted;
    restarted.history.store = open_session_store(state.path.string()).store;
    update_request request = page_request();
    // The session number stays in the history after its store is released.
    request.history = "restore " + std::to_string(workspace.history.session);
    EXPECT_EQ(shown_by(pattern_func(restarted, request)), shown_by(joined)) << "what was kept holds together";
}

TEST_F(History, ADamagedRecordIsRefusedOnRestoreAndChangesNothing) {
    open_store();
    upload(groups_csv);
    calculate_now();
    // Released before another connection changes the file behind its back.
    workspace.history.store.reset();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((state.path / "sessions.sqlite3").c_str(), &other), SQLITE_OK);
    // Puts two bytes in place of the calculation's whole packed numbering. Positions in the table
    // count from 0, so position 1 is the step the error message below calls step 2.
    ASSERT_EQ(sqlite3_exec(other, "UPDATE steps SET numbering = x'0410' WHERE position = 1", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);

    Workspace restarted;
    restarted.history.store = open_session_store(state.path.string()).store;
    refresh_offers(restarted);
    update_request request = page_request();
    // The damaged session is still offered: its records are unpacked on the restore, where the
    // damage comes to light.
    request.history = "restore " + std::to_string(offered_sessions(restarted).sessions.at(0).first);
    try {
        pattern_func(restarted, request);
        ADD_FAILURE() << "the damaged session was restored";
    } catch (const error& e) {
        EXPECT_NE(std::string(e.what()).find("step 2: a kept record is cut short"), std::string::npos) << e.what();
    }
    // The first step is intact, so an empty table shows that the restore did not stop halfway with
    // part of the session loaded.
    EXPECT_EQ(restarted.index.size(), 0u);
    EXPECT_FALSE(view_of_history(restarted));
}

TEST_F(History, ASecondStoreOnTheSameDirectoryIsRefusedNamingIt) {
    open_store();
    try {
        // The fixture's store is still open at this point, which is what makes the second one
        // fail.
        open_session_store(state.path.string());
        ADD_FAILURE() << "a second store opened";
    } catch (const error& e) {
        EXPECT_NE(std::string(e.what()).find(state.path.string()), std::string::npos) << e.what();
    }
}

TEST_F(History, AStoreOfTheFirstVersionIsBroughtUpToDateAndItsSessionsRestored) {
    open_store();
    upload(groups_csv);
    calculate_now();
    const update_answer before = send([](update_request& r) { r.input1 = "1 2"; });
    const std::int64_t session = workspace.history.session;
    workspace.history.store.reset();

    // The same session as the first version kept it: the table's text in the session's row.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((state.path / "sessions.sqlite3").c_str(), &other), SQLITE_OK);
    // The order matters: the column has to exist before the text is copied into it, and the copy
    // has to be made before its source table is dropped. The version number is what marks the
    // store as one of the first version. The numbering records keep their present packing here;
    // PackedNumbering below reads the older form.
    for (const char* sql : {"ALTER TABLE sessions ADD COLUMN table_text BLOB NOT NULL DEFAULT x''",
                            "UPDATE sessions SET table_text = (SELECT table_text FROM tables WHERE session = id)",
                            "DROP TABLE tables", "ALTER TABLE steps DROP COLUMN numbering_id",
                            "PRAGMA user_version=1"}) {
        ASSERT_EQ(sqlite3_exec(other, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(other);
    }
    sqlite3_close(other);

    const opened_store reopened = open_session_store(state.path.string());
    EXPECT_EQ(reopened.note, "") << "the store was not moved aside";
    Workspace restarted;
    restarted.history.store = reopened.store;
    update_request request = page_request();
    request.history = "restore " + std::to_string(session);
    const update_answer restored = pattern_func(restarted, request);
    EXPECT_EQ(shown_by(restored), shown_by(before));
    EXPECT_EQ(restored.history->lines, before.history->lines);
    // The restored history stands at its third step, position 2, so one undo leads to position 1
    // and has to write that move to the store.
    request.history = "undo";
    EXPECT_EQ(pattern_func(restarted, request).history->current, 1u) << "a move is kept in the store brought up to date";
}

// A record as stores of the first version wrote it: its form, its unpacked size, deflated.
std::string first_version_record(char form, const std::string& bytes) {
    // The form byte comes first; in the cases below it is 4 or 8 for numbers of that many bytes
    // and 1 for text.
    std::string out(1, form);
    // The size before packing, as eight bytes with the lowest first: a text of 8 bytes gives one
    // byte 8 and seven zeros.
    for (int i = 0; i < 8; ++i) out += static_cast<char>((bytes.size() >> (8 * i)) & 0xff);
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(1);
    // The bound is the largest size the packed bytes can have, so the compression cannot run out
    // of room; the string is then cut to the size actually used.
    std::string body(libdeflate_deflate_compress_bound(compressor, bytes.size()), '\0');
    body.resize(libdeflate_deflate_compress(compressor, bytes.data(), bytes.size(), body.data(), body.size()));
    libdeflate_free_compressor(compressor);
    return out + body;
}

TEST(PackedNumbering, ComesBackAsItWentAndRefusesOtherBytes) {
    constexpr auto least = std::numeric_limits<pattern_number>::min();
    constexpr auto most = std::numeric_limits<pattern_number>::max();
    std::vector<pattern_number> wide_spread(70000);
    // 7919 and 70001 share no factor, so the 70000 values are all different, between -3 and 69997,
    // and jump about: 0 gives -3, 1 gives 7916, 9 gives 1267.
    for (std::size_t i = 0; i < wide_spread.size(); ++i) wide_spread[i] = static_cast<pattern_number>((i * 7919) % 70001) - 3;
    // The cases cross the limits of number widths: 70000 does not fit 16 bits, 2147483647 is the
    // greatest signed 32-bit number, and the distance from `least` to `most` overflows signed
    // 64-bit arithmetic. An empty numbering has to come back too.
    const std::vector<std::vector<pattern_number>> cases = {
        {}, {0, 0, 0}, {-1, -1}, {0, 1, 2, 70000}, {-5, 3, 2147483647},
        {std::int64_t{1} << 40, -1, -(std::int64_t{1} << 50)}, {least, most, 0}, wide_spread,
        std::vector<pattern_number>(1'000'000, 5)};  // packs to almost nothing: still within the bound on sizes
    for (const auto& numbers : cases) {
        // Once with the expected count given and once with the count taken from the record itself.
        EXPECT_EQ(unpack_numbering(pack_numbering(numbers), numbers.size()), numbers);
        EXPECT_EQ(unpack_numbers(pack_numbering(numbers)), numbers);
    }
    const std::string packed = pack_numbering({1, 2, 3});
    // An intact record with the wrong count is refused as well, so a numbering cannot be joined to
    // a table of another size.
    EXPECT_THROW(unpack_numbering(packed, 4), error);
    EXPECT_THROW(unpack_numbering(packed.substr(0, packed.size() - 1), 3), error);
    std::string flipped = packed;
    flipped[0] = static_cast<char>(flipped[0] + 1);  // read as numbers one byte wider
    EXPECT_THROW(unpack_numbering(flipped, 3), error);
    EXPECT_THROW(unpack_bytes(packed), error) << "a numbering is no text";
    EXPECT_EQ(unpack_bytes(pack_bytes("a,b\n1,2\n")), "a,b\n1,2\n");
    EXPECT_THROW(unpack_numbers(pack_bytes("a,b\n")), error) << "a text is no numbering";

    // The records of stores of the first version still read.
    EXPECT_EQ(unpack_bytes(first_version_record(1, "a,b\n1,2\n")), "a,b\n1,2\n");
    // The length is given because the bytes contain zeros, at which a plain literal would end.
    // Lowest byte first, the two four-byte numbers are 5 and, with all bits set, -1.
    EXPECT_EQ(unpack_numbering(first_version_record(4, std::string("\x05\0\0\0\xff\xff\xff\xff", 8)), 2),
              (std::vector<pattern_number>{5, -1}));
    // Eight bytes with 7 in the lowest and only the sign bit set in the highest: the least number
    // plus 7.
    EXPECT_EQ(unpack_numbers(first_version_record(8, std::string("\x07\0\0\0\0\0\0\x80", 8))),
              (std::vector<pattern_number>{least + 7}));
}

}  // namespace
}  // namespace tunnel
