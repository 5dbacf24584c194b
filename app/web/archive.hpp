#pragma once
// The chart archive "charts.zip": one 640x480 PNG per pattern number, drawn off-screen.
#include <string>
#include <vector>

#include "app/workspace/workspace_state.hpp"
#include "mathmodel/find_patterns.hpp"

namespace tunnel {

// Start-up step: makes sure the off-screen renderer can draw (font found). Throws if not.
void prepare_offscreen_renderer();

// Writes the whole archive into `buffer`: stored entries "pattern_{:02d}.png" for
// i = 0..G (G the greatest pattern number), nothing else. Throws tunnel::error when there
// are no pattern numbers or when the rows to draw are missing (numbers-only mode).
// The images are drawn on every core. With a `control`, each image done adds one to its
// tries_done and objects_placed, and a stop asked there ends the build with the error
// "archive stopped".
void write_archive(std::string& buffer, const std::vector<pattern_number>& num_patterns,
                   const matrix& data, const std::vector<std::string>& indicators,
                   clustering_control* control = nullptr);

// The chart archive reaction: holds the workspace lock for the whole build and returns
// the archive's bytes. While it builds, the workspace's progress record follows it as
// an archive (one try per image) and stop_calculation stops it; afterwards the memory it
// freed goes back to the system.
std::string func(Workspace& workspace);

}  // namespace tunnel
