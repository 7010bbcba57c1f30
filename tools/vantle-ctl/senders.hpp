// "vantle-ctl senders": the remote senders streaming into the mixer and how their
// jitter buffers fare, read from the diag.json the mixer rewrites in its sidecar
// directory several times a second (whole, by a rename).
#pragma once

#include <string>

#include "util/json.hpp"

namespace vantle::ctl {

struct SendersOptions {
  std::string file;   // the mixer's diag.json
  bool json = false;  // the "broadcasters" list as one JSON line, once
  bool once = false;  // one reading, then end (status 1 when the file cannot be read)
};

// diag.json in $VANTLE_SIDECAR_DIR, or in the mixer's own default directory when
// the variable is unset or empty, as the mixer picks it.
std::string default_diag_file();

// One row per sender: name, peer, channel, buffer fill against its target, clock
// drift, the buffer's counters, packets and the age of the last one. A member the
// file lacks (a mixer from before the jitter buffer) shows as "-", one of the wrong
// type as "?". `diag` must hold a "broadcasters" array.
std::string render_senders(const json::Json& diag);

// Reads and shows the file about once a second until SIGINT or SIGTERM (or once).
// Returns the exit status.
int run_senders(const SendersOptions& options);

}  // namespace vantle::ctl
