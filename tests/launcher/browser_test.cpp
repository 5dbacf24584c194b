// Asking the desktop to open the page: the URL goes to xdg-open as one argument, without a
// shell, and the access password stays out of the child's environment.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/launcher/browser.hpp"

namespace {

namespace fs = std::filesystem;

// Waits up to 10 s (1000 times 10 ms). If the file never comes, the result is an empty text and
// the caller's comparison fails instead of the test hanging.
std::string read_when_written(const fs::path& path) {
    // The child writes its record and then renames it into place.
    for (int i = 0; i < 1000 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Browser, url_goes_to_xdg_open_as_one_argument_without_the_password) {
    const fs::path dir = fs::temp_directory_path() / ("open-browser-test-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path fake = dir / "xdg-open";
    {
        std::ofstream script(fake);
        script << "#!/bin/sh\n"
                  "printf '%s\\n' \"$#\" \"$@\" > \"$0.args.tmp\"; mv \"$0.args.tmp\" \"$0.args\"\n"
                  "env > \"$0.env.tmp\"; mv \"$0.env.tmp\" \"$0.env\"\n";
    }
    fs::permissions(fake, fs::perms::owner_all);

    const char* old_path = std::getenv("PATH");
    // Copied because setenv may invalidate the pointer that getenv gave.
    const std::string saved_path = old_path ? old_path : "";
    ::setenv("PATH", (dir.string() + ":" + saved_path).c_str(), 1);
    ::setenv("ACCESS_PASSWORD", "do-not-pass-on", 1);
    // The characters ; $( ) and & would split the address or run a command if a shell ever read
    // it.
    const std::string url = "http://127.0.0.1:8050/?a=1;b=$(touch x)&c";
    const bool started = tunnel::open_browser(url.c_str());
    ::setenv("PATH", saved_path.c_str(), 1);
    ::unsetenv("ACCESS_PASSWORD");

    // Asserted only after the environment is restored, because a failing ASSERT leaves the test at
    // once.
    ASSERT_TRUE(started);
    EXPECT_EQ(read_when_written(fake.string() + ".args"), "1\n" + url + "\n");
    const std::string environment = read_when_written(fake.string() + ".env");
    // Finding PATH shows that the environment was really recorded; an empty record would pass the
    // next check for nothing.
    EXPECT_NE(environment.find("PATH="), std::string::npos);
    EXPECT_EQ(environment.find("ACCESS_PASSWORD"), std::string::npos);
    fs::remove_all(dir);
}

TEST(Browser, a_missing_opener_is_reported_not_fatal) {
    const char* old_path = std::getenv("PATH");
    const std::string saved_path = old_path ? old_path : "";
    ::setenv("PATH", "/nonexistent-directory", 1);
    // With no directory to find xdg-open in, the call must return false and leave the process
    // running.
    EXPECT_FALSE(tunnel::open_browser("http://127.0.0.1:8050/"));
    ::setenv("PATH", saved_path.c_str(), 1);
}

}  // namespace
