// Opening a page with xdg-open, without the access password in its environment.
#include "app/launcher/browser.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

// Starts the desktop's opener as a child process with a filtered environment. open_browser
// collects pointers to the current entries, leaving out the password's, spawns the program with
// them, and hands the child to a detached thread.
extern char** environ;

namespace tunnel {

bool open_browser(const char* url) {
    std::vector<char*> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        if (!std::string_view(*entry).starts_with("ACCESS_PASSWORD=")) environment.push_back(*entry);
    }
    environment.push_back(nullptr);

    char program[] = "xdg-open";
    std::vector<char> address(url, url + std::strlen(url) + 1);
    char* arguments[] = {program, address.data(), nullptr};
    pid_t child = 0;
    if (posix_spawnp(&child, program, nullptr, nullptr, arguments, environment.data()) != 0) return false;
    // Without a wait the ended child would stay a zombie; the thread captures only the pid, by
    // value.
    std::thread([child] {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

}  // namespace tunnel
