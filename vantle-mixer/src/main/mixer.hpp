// The running mixer for one configuration: the unit of life. Everything it starts
// (JACK client, sockets, worker threads, files it writes) belongs to it and ends
// with it; a reload drops one `Mixer` and builds the next.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broadcast/commands.hpp"
#include "broadcast/handover.hpp"
#include "broadcast/relay_session.hpp"
#include "config/config.hpp"
#include "control/reload_command.hpp"
#include "engine/connections.hpp"
#include "engine/jack_io.hpp"
#include "engine/live_scene.hpp"
#include "handoff/engine_stats.hpp"
#include "handoff/handoff.hpp"
#include "handoff/local_sinks.hpp"
#include "meters/loudness.hpp"
#include "meters/meter_slot.hpp"
#include "protocol/token.hpp"
#include "util/channel.hpp"
#include "util/lifeline.hpp"
#include "util/published.hpp"
#include "util/udp.hpp"

namespace vantle::broadcast {
struct SidecarTexts;
}
namespace vantle::web {
class PageServer;
}

namespace vantle::app {

using control::ReloadChannel;
using control::ReloadCommand;

// What outlives one `Mixer`: created once by the main thread and handed to every
// `Mixer` it builds, so that what listeners, operators and the JACK graph see goes on
// across a reload.
struct ProcessState {
  RunningFlag running;
  // Recorded when a running `Mixer` is dropped, made again by the next one.
  std::vector<engine::PortConnection> jack_connections;
  // Uptime and xrun count in diag.json: from the start of the process, not of a `Mixer`.
  std::shared_ptr<handoff::ProcessTotals> totals;
  // The broadcast server of a dropped `Mixer` leaves its socket and sessions here for
  // the next one, so relays and senders stay connected across a reload.
  std::shared_ptr<broadcast::HandoverSlot> broadcast_handover;
  // With --control-token-file: what every control request must carry, whatever the
  // configuration a reload brings. Null: requests need no token.
  std::shared_ptr<const protocol::ControlToken> control_token;
  // --max-relays and --max-relays-per-address.
  broadcast::RelayLimits relay_limits;
  // --http-port and --http-bind: every `Mixer` serves the operator's page there.
  std::optional<std::uint16_t> http_port;
  std::string http_bind = "127.0.0.1";
};

// Refuses a start on the ports of a mixer that is running already: throws Error naming
// the control or broadcast address another process holds ("another process holds the
// control port 127.0.0.1:19997" over the system's "address in use"). Asked before the
// first `Mixer` is built, so such a start touches neither JACK nor a file; the binds
// themselves then refuse a port taken meanwhile (net::UdpSocket::bind_owned). Main thread.
void refuse_taken_ports(const config::Config& config);

class Mixer {
 public:
  struct Built;

  // Builds and starts everything for `config`. The first audio cycle plays
  // `initial_scene` (the configuration's default scene when empty). Throws Error
  // describing the step that failed; what was started so far is released. Main thread.
  static Built build(config::Config config, std::shared_ptr<ProcessState> process,
                     std::optional<config::Scene> initial_scene = std::nullopt);

  // Tells every worker thread of this `Mixer` to end and waits (bounded) for those
  // that write files, then deactivates and closes the JACK client.
  ~Mixer();
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  const config::Config& config() const { return config_; }
  handoff::EngineStats& stats() { return *stats_; }
  const handoff::EngineStats& stats() const { return *stats_; }
  float jack_cpu_load() const { return jack_->cpu_load(); }
  const std::shared_ptr<engine::LiveScene>& live_scene() const { return scene_; }
  const std::shared_ptr<handoff::LocalSinkFeeds>& sink_feeds() const { return sink_feeds_; }

  // Periodic work of the main thread: frees scenes the process callback let go of and
  // logs the xruns.
  void housekeeping() {
    scene_->reclaim();
    jack_->report_xruns();
  }

  // What a worker thread of this `Mixer` watches.
  Lifeline lifeline() const { return Lifeline(running_, stop_); }

 private:
  Mixer(config::Config config, std::shared_ptr<ProcessState> process);
  // Starts the operator's page (--http-port). Throws Error "binding HTTP server on ...".
  void serve_page(const net::Endpoint& control_endpoint, std::shared_ptr<Published<meters::MeterFrame>> shown_meters,
                  std::shared_ptr<Published<broadcast::SidecarTexts>> shown_status);

  config::Config config_;
  std::shared_ptr<ProcessState> process_;
  RunningFlag running_;
  std::shared_ptr<StopSignal> stop_ = std::make_shared<StopSignal>();
  std::shared_ptr<handoff::EngineStats> stats_;
  std::shared_ptr<engine::LiveScene> scene_;
  std::shared_ptr<meters::MeterSlot> meter_slot_;
  std::shared_ptr<meters::LoudnessMeters> loudness_;
  std::shared_ptr<handoff::LocalSinkFeeds> sink_feeds_;
  std::unique_ptr<handoff::RtHandoff> handoff_;
  bool active_ = false;  // the JACK client runs the engine
  std::unique_ptr<web::PageServer> page_;
  // Last member: closed first, so no callback outlives what it uses.
  std::unique_ptr<engine::JackClient> jack_;
};

struct Mixer::Built {
  std::unique_ptr<Mixer> mixer;
  ReloadChannel::Receiver reload;
};

}  // namespace vantle::app
