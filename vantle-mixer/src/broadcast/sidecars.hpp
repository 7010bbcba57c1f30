// The status files for dashboards: sessions.json (everything listening to or
// feeding the mixer) and diag.json (engine timing, traffic, ingest drops), written
// by the broadcast thread five times a second.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "broadcast/server.hpp"
#include "config/config.hpp"
#include "handoff/engine_stats.hpp"
#include "handoff/local_sinks.hpp"
#include "ingest/ingest.hpp"
#include "util/error.hpp"

namespace vantle::broadcast {

// What the sidecars show, as the broadcast thread holds it at one instant.
struct SidecarView {
  const std::map<std::uint32_t, RelaySession>& relays;
  const std::vector<config::LocalRelaySinkConfig>& sinks;
  handoff::LocalSinkFeeds& sink_feeds;
  const ingest::IngestState& ingest;
  const std::map<std::string, Clock::time_point>& multicast_relays;
  handoff::EngineStats& stats;
  Clock::time_point now;
};

// Compact JSON, members in their fixed order.
std::string sessions_json(const SidecarView& view);
// Takes (and resets) the engine's longest cycle since the previous call.
std::string diag_json(const SidecarView& view);

// Both texts as the broadcast thread holds its state at one instant; a text that
// cannot be serialized is empty and its failure ("serialize sessions: ...") noted.
struct SidecarTexts {
  std::string sessions, diag;
  Status sessions_problem, diag_problem;
};
// Broadcast thread (it takes the engine's longest cycle, see diag_json).
SidecarTexts build_sidecars(const SidecarView& view);

// Writes both files into `dir` (created if missing), replacing each by rename
// without flushing it to disk (they show the present, nothing to keep), and logs each
// failure at warn ("sessions sidecar write: {}", "diag sidecar write: {}"). Any thread.
void write_sidecars(const std::filesystem::path& dir, const SidecarTexts& texts);

}  // namespace vantle::broadcast
