// "vantle-ctl meters": the level meters in the terminal, read from the meters file the
// mixer rewrites ten times a second (whole, by a rename, so every read is one frame).
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "util/json.hpp"

namespace vantle::ctl {

struct MetersOptions {
  std::string file;   // the mixer's meters_file
  bool json = false;  // one JSON object per line instead of bars
  bool once = false;  // one reading, then end (status 1 when the file cannot be read)
};

// The highest level of each meter over the last seconds, by meter name.
class PeakHold {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kHold{2000};

  // The held level in dBFS for `name` after a reading of `db` at `now`.
  double update(const std::string& name, double db, Clock::time_point now);

 private:
  struct Held {
    double db;
    Clock::time_point since;
  };
  std::map<std::string, Held> held_;
};

// One frame: a row per channel (the input level, the louder side) and per bus (its
// output), each a bar from -60 to 0 dBFS with its held peak and the level in figures.
std::string render_meters(const json::Json& meters, PeakHold& hold, PeakHold::Clock::time_point now);

// Reads and shows the file until SIGINT or SIGTERM (or once). Returns the exit status.
int run_meters(const MetersOptions& options);

}  // namespace vantle::ctl
