// The progress line and the thread that redraws it on a terminal.
#include "app/cli/progress_bar.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace tunnel::cli {

namespace {

// Cuts fractions of a second off and shows negative times as 0:00. Hours appear only from 3600
// seconds: 65 gives 1:05 and 3725 gives 1:02:05.
std::string clock_text(double seconds) {
    const auto whole = static_cast<long long>(std::max(0.0, seconds));
    char text[32];
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    }
    return text;
}

// Asked again at each redraw, so the line follows a resized window; 80 stands in when the width is
// unknown or reported as 0.
std::size_t terminal_width() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

}  // namespace

std::string progress_line(const progress_report& report, std::size_t width) {
    std::string figures = "  " + std::to_string(report.tries_done) + "/" + std::to_string(report.try_times) +
                          " tries  " + clock_text(report.elapsed) + " elapsed";
    if (report.fraction > 0.0 && report.fraction < 1.0) {
        // Assumes the pace so far holds: a quarter done after 30 seconds gives 30 * 0.75 / 0.25 =
        // 90, shown as 1:30. The condition keeps out a division by zero.
        figures += "  about " + clock_text(report.elapsed * (1.0 - report.fraction) / report.fraction) + " left";
    }
    // The bar takes what the figures leave, at most 30 columns; none on a narrow terminal.
    const std::size_t room = width > figures.size() + 1 ? width - figures.size() - 1 : 0;
    const std::size_t bar = std::min<std::size_t>(30, room);
    // Drops the two spaces that would separate the figures from a bar, and leaves the last column
    // free.
    if (bar < 5) return figures.substr(2, width > 1 ? width - 1 : 0);
    const std::size_t inner = bar - 2;
    // The clamp keeps filled within inner, so the unsigned subtraction below cannot wrap. With 28
    // inner columns, half done fills 14.
    const auto filled = static_cast<std::size_t>(std::floor(std::clamp(report.fraction, 0.0, 1.0) * inner));
    return "[" + std::string(filled, '#') + std::string(inner - filled, '.') + "]" + figures;
}

progress_bar::progress_bar(const calculation_progress& progress, bool shown) {
    // No thread is started here, which is why the destructor tests joinable.
    if (!shown || !isatty(STDERR_FILENO)) return;
    drawer_ = std::thread([this, &progress] {
        std::size_t drawn = 0;
        while (!done_.load()) {
            const progress_report report = report_of(progress);
            if (report.running) {
                const std::string line = progress_line(report, terminal_width());
                // Spaces cover the tail of a longer previous line.
                std::fprintf(stderr, "\r%s%s", line.c_str(),
                             std::string(drawn > line.size() ? drawn - line.size() : 0, ' ').c_str());
                std::fflush(stderr);
                drawn = line.size();
            }
            // Redraws about every 200 ms, but looks at done_ every 50 ms so the destructor waits
            // only briefly.
            for (int i = 0; i < 4 && !done_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (drawn > 0) {
            // Erase the whole line, also what the terminal echoed after the bar (a ^C).
            std::fputs("\r\x1b[K", stderr);
            std::fflush(stderr);
        }
    });
}

progress_bar::~progress_bar() {
    // Set before the join, or the drawing loop would never end.
    done_ = true;
    if (drawer_.joinable()) drawer_.join();
}

}  // namespace tunnel::cli
