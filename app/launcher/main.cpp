// tunnel-clustering: serves the workbench page on port 8050 of every interface.
#include <malloc.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string_view>

#include "app/launcher/browser.hpp"
#include "app/launcher/hosts.hpp"
#include "app/launcher/http_server.hpp"
#include "app/web/archive.hpp"
#include "app/workspace/history.hpp"
#include "app/workspace/session_store.hpp"

namespace {

// Every connection takes a file descriptor: allow as many as the system lets this process have.
void raise_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

int main() {
    using namespace tunnel;
    std::signal(SIGPIPE, SIG_IGN);
    // Uploads, decoded files and answers come in blocks of many megabytes. Fixing the size
    // from which blocks are mapped one by one gives each back to the system when it is
    // freed; left to adapt, the allocator would keep the largest freed ones for ever.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    raise_file_limit();
    try {
        prepare_offscreen_renderer();
    } catch (const std::exception& e) {
        std::cerr << "cannot prepare the chart renderer: " << e.what() << "\n";
        return 1;
    }

    Workspace workspace;
    // The sessions kept on disk; STATE_DIR=off keeps everything in memory.
    try {
        if (const auto directory = state_directory_from_environment()) {
            opened_store opened = open_session_store(*directory);
            if (!opened.note.empty()) std::cerr << opened.note << "\n";
            workspace.history.store = std::move(opened.store);
            refresh_offers(workspace, opened.note);
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }

    server_settings settings;
    if (const char* password = std::getenv("ACCESS_PASSWORD"); password && *password) {
        settings.access_password = password;
    } else {
        std::cerr << "ACCESS_PASSWORD is not set: nobody can pass the access gate\n";
    }
    settings.font_service_url = environment("FONT_SERVICE_URL");
    settings.allowed_hosts = host_list(environment("ALLOWED_HOSTS"));
    settings.tls_cert = environment("TLS_CERT");
    settings.tls_key = environment("TLS_KEY");
    const bool https = !settings.tls_cert.empty();

    server_state state(workspace, settings);

    const char* open = std::getenv("OPEN_BROWSER");
    if (!open || std::string_view(open) != "0") {
        const char* page = https ? "https://127.0.0.1:8050/" : "http://127.0.0.1:8050/";
        if (!open_browser(page)) std::cerr << "could not start xdg-open; open " << page << " by hand\n";
    }

    try {
        http_server server(state, listen_address, listen_port);
        std::cerr << "serving on " << (https ? "https" : "http") << "://" << listen_address << ":" << listen_port << "/\n";
        server.wait();
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
