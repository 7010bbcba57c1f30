// A JSON file the mixer keeps replacing, shown in the terminal: read again and
// redrawn at a steady pace until SIGINT or SIGTERM, or read once. The meters and
// the senders views share it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "util/json.hpp"

namespace vantle::ctl {

struct LiveView {
  std::string file;
  std::string what;  // how messages name the file: "meters file"
  std::chrono::milliseconds refresh{1000};
  bool json = false;  // each reading as a JSON line instead of the rendered frame
  bool once = false;  // one reading, then end (status 1 when it cannot be shown)

  // Why a parsed reading cannot be shown ("not a meters object"); empty when it can.
  std::function<std::string(const json::Json&)> problem;
  // The JSON line of a reading (without its newline).
  std::function<std::string(const json::Json&)> line;
  // The frame of a reading, ending in a newline.
  std::function<std::string(const json::Json&)> frame;
};

// Reads and shows the file until a stop signal (or once). A file that is missing,
// unreadable or not what `problem` accepts ends a single reading with status 1; the
// live view says so once per cause and keeps trying. Returns the exit status.
int run_live_view(const LiveView& view);

}  // namespace vantle::ctl
