// tunnel-clustering: serves the workbench page on port 8050 of every interface.
#include <malloc.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <string_view>

#include "app/launcher/browser.hpp"
#include "app/launcher/server.hpp"
#include "app/web/archive.hpp"

int main() {
    using namespace tunnel;
    std::signal(SIGPIPE, SIG_IGN);
    // Uploads, decoded files and answers come in blocks of many megabytes. Fixing the size
    // from which blocks are mapped one by one gives each back to the system when it is
    // freed; left to adapt, the allocator would keep the largest freed ones for ever.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    try {
        prepare_offscreen_renderer();
    } catch (const std::exception& e) {
        std::cerr << "cannot prepare the chart renderer: " << e.what() << "\n";
        return 1;
    }

    Workspace workspace;

    server_settings settings;
    if (const char* password = std::getenv("ACCESS_PASSWORD"); password && *password) {
        settings.access_password = password;
    } else {
        std::cerr << "ACCESS_PASSWORD is not set: nobody can pass the access gate\n";
    }
    if (const char* fonts = std::getenv("FONT_SERVICE_URL")) settings.font_service_url = fonts;

    server_state state(workspace, settings);
    httplib::Server http;
    set_up_server(http, state);

    const char* open = std::getenv("OPEN_BROWSER");
    if (!open || std::string_view(open) != "0") {
        if (!open_browser("http://127.0.0.1:8050/")) {
            std::cerr << "could not start xdg-open; open http://127.0.0.1:8050/ by hand\n";
        }
    }

    errno = 0;
    if (!http.bind_to_port(listen_address, listen_port)) {
        std::cerr << "cannot listen on " << listen_address << ":" << listen_port << ": "
                  << (errno ? std::strerror(errno) : "the port is taken or not available")
                  << " (is another program using it?)\n";
        return 1;
    }
    std::cerr << "serving on http://" << listen_address << ":" << listen_port << "/\n";
    return http.listen_after_bind() ? 0 : 1;
}
