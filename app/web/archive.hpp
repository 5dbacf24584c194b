#pragma once
// The chart archive "charts.zip": one 640x480 PNG per pattern number, drawn off-screen.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "app/workspace/workspace_state.hpp"
#include "mathmodel/find_patterns.hpp"

namespace tunnel {

// Start-up step: makes sure the off-screen renderer can draw (font found). Throws if not.
void prepare_offscreen_renderer();

// Where a streamed archive's bytes go, in order. It may throw (its client has gone, say):
// the build then ends at once with that error.
using archive_output = std::function<void(std::string&& bytes)>;

// Images drawn ahead of the one being sent, at most, on each drawing thread.
inline constexpr std::size_t archive_images_ahead = 4;

// A streamed archive goes to its output in pieces of at least this many bytes (but for the
// last): at 50 000 images of 14 KB, an entry at a time cost the browser that received it
// about twice the CPU time.
inline constexpr std::size_t send_piece = std::size_t{256} << 10;

// Checks what write_archive checks before it draws: throws tunnel::error when there are
// no pattern numbers or when the rows to draw are missing (numbers-only mode).
void check_archive_inputs(const std::vector<pattern_number>& num_patterns, const matrix& data,
                          const std::vector<std::string>& indicators);

// Writes the archive to `out` as it is drawn: stored entries "pattern_{:02d}.png" for
// i = 0..G (G the greatest pattern number), in this order, then the central directory
// (Zip64 past 65 535 entries or 4 GiB); nothing else. Fails as check_archive_inputs
// before anything is written. The images are drawn on every core, a few ahead of the one
// being sent. With a `control`, each image done adds one to its tries_done and
// objects_placed, and a stop asked there ends the build with the error "archive stopped".
void write_archive(const archive_output& out, const std::vector<pattern_number>& num_patterns,
                   const matrix& data, const std::vector<std::string>& indicators,
                   clustering_control* control = nullptr);

// The same archive whole in `buffer`, which is left as it was on a failure.
void write_archive(std::string& buffer, const std::vector<pattern_number>& num_patterns,
                   const matrix& data, const std::vector<std::string>& indicators,
                   clustering_control* control = nullptr);

// Checks the workspace's inputs under its lock, as a look before a streamed build.
void check_archive_inputs(Workspace& workspace);

// The chart archive reaction: holds the workspace lock for the whole build and sends the
// archive to `out` as it goes. While it builds, the workspace's progress record follows
// it as an archive (one try per image) and stop_calculation stops it; afterwards the
// memory it freed goes back to the system.
void func(Workspace& workspace, const archive_output& out);
// The same, the archive's bytes returned whole.
std::string func(Workspace& workspace);

}  // namespace tunnel
