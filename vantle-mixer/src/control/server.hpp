// The control plane of one `Mixer`: a UDP socket and the "control" thread, which
// takes requests one at a time, changes the mixer only by installing new scenes,
// forwards relay changes to the broadcast thread and reloads to the main thread, and
// answers queries.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "broadcast/commands.hpp"
#include "config/config.hpp"
#include "control/jack_graph.hpp"
#include "control/reload_command.hpp"
#include "engine/live_scene.hpp"
#include "meters/loudness.hpp"
#include "protocol/control.hpp"
#include "protocol/token.hpp"
#include "util/lifeline.hpp"
#include "util/log_limit.hpp"
#include "util/udp.hpp"

namespace vantle::control {

using Clock = std::chrono::steady_clock;

// Multicast relays known by name: where their last registration came from and when
// they were last heard of. Control thread only.
class MulticastRelayTable {
 public:
  struct Entry {
    net::Endpoint address;
    Clock::time_point last_seen;
  };

  // Any request can name a new relay, so the table has a bound; relays it holds
  // already may always register again.
  static constexpr std::size_t kMaxEntries = 4096;

  // Adds or refreshes `name`; false (nothing changed) when it is new and the table full.
  bool register_relay(const std::string& name, const net::Endpoint& address, Clock::time_point now);
  // Refreshes a known name; unknown names are not added. Returns whether it was known.
  bool heartbeat(const std::string& name, Clock::time_point now);
  void remove(const std::string& name);
  const Entry* find(const std::string& name) const;
  // Takes out every entry not heard of for ten whole seconds and returns their names.
  std::vector<std::string> take_stale(Clock::time_point now);
  std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, Entry> entries_;
};

// Where the server's requests reach the rest of the `Mixer`.
struct ControlLinks {
  std::shared_ptr<engine::LiveScene> scene;
  broadcast::CommandChannel::Sender commands;
  ReloadChannel::Sender reload;
  // When set, a request is served only if it carries this token; the others get no
  // reply and no effect.
  std::shared_ptr<const protocol::ControlToken> token = nullptr;
  // What "get_loudness" reads and "reset_loudness" restarts; without it both are
  // answered with an error.
  std::shared_ptr<meters::LoudnessMeters> loudness = nullptr;
};

class ControlServer {
 public:
  // How long "reload_config" waits for the main thread's answer.
  static constexpr std::chrono::seconds kReloadWait{10};

  // Binds the control socket (address reuse, 500 ms receive timeout) and builds the
  // channel index and descriptors; warns when the socket is reachable from beyond
  // this host and no token guards it. Throws Error with the context of the failed step.
  ControlServer(config::Config config, ControlLinks links, JackTools tools = {});
  ~ControlServer();

  // Starts the "control" thread, which serves while `lifeline` is alive and then
  // closes the socket. The thread is not waited for. Throws Error when it cannot start.
  static void start(std::unique_ptr<ControlServer> server, Lifeline lifeline);

  // One pass of the loop: receives one datagram (or times out), checks its token when
  // one is required, handles it, replies, and evicts stale multicast relays. Control
  // thread (or a test).
  void serve_once(Clock::time_point now);

  // The effect of one request, and its reply if it has one.
  std::optional<protocol::Reply> handle(const protocol::Request& request, const net::Endpoint& from, Clock::time_point now);

  void evict_stale_relays(Clock::time_point now);

  net::Endpoint local_endpoint() const { return socket_.local_endpoint(); }
  const MulticastRelayTable& relays() const { return relays_; }

  // Tests wait less than the ten seconds of a real reload.
  void set_reload_wait(std::chrono::milliseconds wait) { reload_wait_ = wait; }

 private:
  struct Descriptor {
    std::string id, label, kind;
  };

  // Lets `change` edit the live scene as it is at that moment, in turn with every other
  // writer; nothing is installed when `change` returns false.
  template <class Change>
  void change_scene(Change&& change);
  // The channel's position in the live scene, or nothing (unknown id, or a scene with
  // fewer channels than the configuration).
  std::optional<std::size_t> channel_position(const std::string& id, std::size_t scene_channels) const;

  // Why a parsed request is refused for its token, or nothing when it may be served.
  std::optional<std::string_view> token_refusal(const json::Json& request) const;
  std::optional<protocol::Reply> reload(const json::Json& candidate);
  protocol::Reply config_reply() const;
  protocol::Reply midi_state_reply() const;
  protocol::Reply loudness_reply() const;
  std::optional<protocol::Reply> reset_loudness(const std::optional<std::string>& bus_name);
  std::optional<protocol::Reply> welcome(const std::string& name, const net::Endpoint& from, Clock::time_point now);
  void send_to_relay(const std::string& name, const std::string& message);
  void send_command(broadcast::BroadcastCommand command, const char* failure_text = nullptr);

  config::Config config_;
  ControlLinks links_;
  JackTools tools_;
  net::UdpSocket socket_;
  std::unordered_map<std::string, std::size_t> channel_index_;
  std::vector<Descriptor> channels_;
  MulticastRelayTable relays_;
  std::chrono::milliseconds reload_wait_ = kReloadWait;
  log::LineLimit refusal_lines_;
  // Undecodable and failing requests, registrations beyond the table: about a line
  // a second each.
  log::LineLimit parse_lines_, failure_lines_, full_table_lines_, scene_refusal_lines_;
};

}  // namespace vantle::control
