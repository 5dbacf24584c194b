// Session ids, the session cookie and the registry of issued and admitted sessions.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "app/launcher/sessions.hpp"

namespace {

// regex_match has to match the whole string, so an id of 31 or 33 digits fails as surely as an
// upper-case one. The set drops repeats: a single duplicate among the 1000 draws leaves 999.
TEST(Sessions, ids_are_fresh_lower_case_hex) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = tunnel::random_session_id();
        ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(Sessions, cookie_header_is_read_for_the_session_value) {
    struct row {
        std::string header;
        std::optional<std::string> session;
    };
    // A missing cookie (nullopt) is kept apart from one that is there but empty (""): "session"
    // without an equals sign counts as missing, "session=" as empty. Spaces around name and value
    // are dropped, and the name must match whole, so "mysession" is not taken.
    const std::vector<row> rows = {
        {"", std::nullopt},
        {"session=abc", "abc"},
        {"theme=dark; session=abc; x=1", "abc"},
        {"  session = abc  ;x=1", "abc"},
        {"mysession=abc", std::nullopt},
        {"session", std::nullopt},
        {"session=", ""},
    };
    for (const auto& r : rows) EXPECT_EQ(tunnel::session_cookie(r.header), r.session) << r.header;
}

TEST(Sessions, only_issued_ids_are_valid_and_can_be_admitted) {
    tunnel::session_registry registry;
    const std::string id = registry.issue();
    EXPECT_TRUE(registry.valid(id));
    EXPECT_FALSE(registry.accepted(id));
    EXPECT_TRUE(registry.accept(id));
    EXPECT_TRUE(registry.accepted(id));
    EXPECT_TRUE(registry.valid(id));
    EXPECT_TRUE(registry.accept(id)) << "admitting twice is harmless";

    // This id was issued, so only its changed case can make it a stranger: lookup compares letters
    // exactly.
    std::string upper = registry.issue();
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& stranger : {tunnel::random_session_id(), upper, std::string("abc"), std::string()}) {
        EXPECT_FALSE(registry.valid(stranger)) << stranger;
        EXPECT_FALSE(registry.accept(stranger)) << stranger;
        EXPECT_FALSE(registry.accepted(stranger)) << stranger;
    }
    // Issued with true, a session is admitted from the start and needs no accept.
    EXPECT_TRUE(registry.accepted(registry.issue(true)));
}

TEST(Sessions, registry_forgets_the_oldest_beyond_its_limit) {
    tunnel::session_registry registry(2);
    const std::string admitted = registry.issue();
    ASSERT_TRUE(registry.accept(admitted));
    const std::string a = registry.issue();
    const std::string b = registry.issue();
    // Waiting and admitted sessions are counted apart. With a limit of 2, a and b fill the waiting
    // places and c pushes out a, while the older admitted one stays.
    const std::string c = registry.issue();
    EXPECT_FALSE(registry.valid(a)) << "the oldest waiting session is forgotten";
    EXPECT_TRUE(registry.valid(b));
    EXPECT_TRUE(registry.valid(c));
    EXPECT_TRUE(registry.accepted(admitted)) << "waiting sessions never push out admitted ones";

    for (int i = 0; i < 100; ++i) registry.issue();
    EXPECT_TRUE(registry.accepted(admitted));
    // Two more admissions make three against the limit of 2, so the first admitted session goes.
    ASSERT_TRUE(registry.accept(registry.issue()));
    ASSERT_TRUE(registry.accept(registry.issue()));
    EXPECT_FALSE(registry.accepted(admitted)) << "admitted sessions are bounded too";
}

}  // namespace
