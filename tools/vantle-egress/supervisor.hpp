// Keeping the encoder running for as long as the wrapper runs: start it, wire it to the
// bus, carry its stream to Icecast (or publish its SDP), and when anything in that
// chain ends, start it all again after a pause that grows while failures repeat.
#pragma once

#include <chrono>
#include <string>

#include "encoder.hpp"

namespace vantle::egress {

// The pause before the next start: 1 s after a first failure, doubling to at most
// 10 s; a run that lasted 30 s or more counts as healthy and starts the count again.
class RestartDelay {
 public:
  std::chrono::milliseconds after_run(std::chrono::milliseconds ran);

 private:
  std::chrono::milliseconds next_{1000};
};

class Supervisor {
 public:
  Supervisor(Settings settings, bool quiet);

  // Until a stop signal: 0, or 1 when the encoder program cannot be run at all.
  int run();

 private:
  struct Outcome {
    std::string reason;      // why this run ended, for the log
    bool fatal = false;      // nothing a restart can mend
  };
  Outcome run_once();

  Settings settings_;
  bool quiet_;
  std::string raw_sdp_;  // where ffmpeg writes its description (RTP)
};

}  // namespace vantle::egress
