#include "live_view.hpp"

#include <unistd.h>

#include <iostream>

#include "common/program.hpp"
#include "common/stop.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace vantle::ctl {

int run_live_view(const LiveView& view) {
  tools::install_stop_signals();
  // Only a terminal is cleared for each frame; piped output gets the frames one
  // after another, a blank line between them.
  const bool terminal = !view.json && !view.once && ::isatty(STDOUT_FILENO) == 1;
  std::string last_problem;
  for (auto next = tools::Clock::now(); !tools::stopping(); next += view.refresh) {
    json::Json reading;
    std::string problem;
    try {
      reading = json::parse(files::read_text(view.file));
      problem = view.problem(reading);
    } catch (const Error& e) {
      problem = e.joined();
    }
    if (!problem.empty()) {
      if (view.once) return tools::failure("cannot read the " + view.what + " " + view.file + ": " + problem);
      // Said once per cause, not at every refresh.
      if (problem != last_problem) {
        tools::warn("waiting for the %s %s: %s", view.what.c_str(), view.file.c_str(), problem.c_str());
      }
    } else if (view.json) {
      std::cout << view.line(reading) << "\n" << std::flush;
    } else {
      std::cout << (terminal ? "\x1b[H\x1b[2J" : "") << view.frame(reading) << (terminal || view.once ? "" : "\n")
                << std::flush;
    }
    last_problem = problem;
    if (view.once) return 0;
    tools::sleep_until(next + view.refresh);
  }
  return 0;
}

}  // namespace vantle::ctl
