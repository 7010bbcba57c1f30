// The broadcast server: one UDP socket and one thread ("broadcast") per `Mixer`.
// Relays register, ping and receive their bus as AUDIO blocks cut from the bus rings;
// the same thread applies the control thread's commands, publishes every bus to the
// multicast group and writes the status sidecars.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "broadcast/assignments.hpp"
#include "broadcast/commands.hpp"
#include "broadcast/file_writer.hpp"
#include "broadcast/handover.hpp"
#include "broadcast/relay_session.hpp"
#include "config/config.hpp"
#include "handoff/engine_stats.hpp"
#include "handoff/feed.hpp"
#include "handoff/handoff.hpp"
#include "handoff/local_sinks.hpp"
#include "ingest/ingest.hpp"
#include "util/lifeline.hpp"
#include "util/log_limit.hpp"
#include "util/published.hpp"
#include "util/udp.hpp"

namespace vantle::broadcast {

struct SidecarTexts;

struct BroadcastSettings {
  std::uint16_t port = 5005;
  std::uint16_t frames = 160;  // F
  std::uint32_t sample_rate = 48000;
  std::filesystem::path assignments_file;
  std::filesystem::path delays_file;
  std::filesystem::path sidecar_dir;  // holds sessions.json and diag.json
  config::MulticastConfig multicast;
  std::vector<config::LocalRelaySinkConfig> local_sinks;
  config::IngestConfig ingest;
  std::vector<config::ChannelConfig> channels;  // to name the channel each sender feeds
  RelayLimits limits;
  // One sendmmsg per bus block instead of one sendto per relay.
  bool batch_sends = true;
  // Called by the file writer before each write of the status files: lets a test stand
  // in for a disk that stalls. Empty in the mixer.
  std::function<void()> before_status_write;
  // When set, each pass that writes the status files also leaves their texts here
  // (the operator's page shows what the files show, without reading them back).
  std::shared_ptr<Published<SidecarTexts>> shown_status;

  // The settings of a configuration, with the sidecar directory from
  // VANTLE_SIDECAR_DIR (default /home/vantle/mixer-state) and batching unless
  // VANTLE_BROADCAST_BATCH is "0".
  static BroadcastSettings from_config(const config::Config& config, std::uint32_t sample_rate);
};

class BroadcastServer {
 public:
  // Opens the broadcast socket and, when enabled, the multicast socket; loads the
  // relay assignments and session delays and seeds the local sink cells. Throws Error
  // with the step's context ("binding broadcast UDP socket on 0.0.0.0:5005", ...).
  //
  // With a `handover` slot the server carries on from its predecessor: on the same
  // port it keeps the predecessor's socket (datagrams that arrived meanwhile are
  // answered) and its relay and sender sessions, each relay on the bus and delay its
  // name now has, each sender on the slots the allow-list now gives it. Whatever
  // happens to the server after that (it ends, or its build fails), it leaves its
  // socket and sessions in the slot for the next one.
  BroadcastServer(BroadcastSettings settings, std::shared_ptr<handoff::EngineStats> stats,
                  std::shared_ptr<handoff::LocalSinkFeeds> sink_feeds, CommandChannel::Receiver commands,
                  std::shared_ptr<HandoverSlot> handover = nullptr);
  // Saves what is pending and leaves the state in the handover slot.
  ~BroadcastServer();

  // The network ends of the rings; must be given before the first pass.
  void attach(handoff::NetworkEnds ends);

  // Starts the "broadcast" thread, which runs until `lifeline` ends, and its file
  // writer. Both count as workers of the `Mixer` until their last write (and the
  // handover) is done. Throws Error "spawn broadcast thread".
  static void start(std::unique_ptr<BroadcastServer> server, Lifeline lifeline);

  // The thread body in pieces, so tests can drive it with their own clock.
  void begin(Clock::time_point now);   // schedules the first sidecar write
  bool pass(Clock::time_point now);    // one loop pass; whether any bus handled a block

  net::Endpoint local_endpoint() const { return socket_.local_endpoint(); }
  const std::map<std::uint32_t, RelaySession>& sessions() const { return sessions_; }
  const ingest::IngestState& ingest() const { return ingest_; }

 private:
  void open_socket(std::optional<Handover>& carried);
  void carry_over(std::optional<Handover>& carried);
  void rederive_relays();
  void deposit();
  void receive_all(Clock::time_point now);
  void on_register(std::span<const std::uint8_t> datagram, const net::Endpoint& from, Clock::time_point now);
  void on_ping(std::span<const std::uint8_t> datagram, const net::Endpoint& from, Clock::time_point now);
  void on_bye(std::span<const std::uint8_t> datagram, const net::Endpoint& from);
  struct PeerCount {
    std::size_t this_socket = 0;   // sessions of `from` itself
    std::size_t elsewhere = 0;     // every other session
    std::size_t same_address = 0;  // other sessions from the IP address of `from`
  };
  PeerCount count_peers(const net::Endpoint& from) const;
  void remember_name(const std::string& name, Clock::time_point now);

  void apply_commands(Clock::time_point now);
  void assign(const std::string& name, handoff::Feed feed);
  void persist_assignments(Clock::time_point now, bool urgent);
  void set_session_delay(const std::string& name, float ms);
  void expire(Clock::time_point now);
  void write_sidecars(Clock::time_point now);
  bool send_bus(std::size_t bus, Clock::time_point now);
  void send_to_relays(std::size_t bus, const float* block, Clock::time_point now);
  void flush_batch();
  void send_multicast(std::size_t bus, const float* block);
  bool bus_has_relay(std::size_t bus, Clock::time_point now) const;

  BroadcastSettings settings_;
  std::shared_ptr<HandoverSlot> handover_;
  std::uint64_t handover_ticket_ = 0;
  bool deposited_ = false;
  std::shared_ptr<protocol::SessionIds> ids_;
  std::shared_ptr<handoff::EngineStats> stats_;
  std::shared_ptr<handoff::LocalSinkFeeds> sink_feeds_;
  CommandChannel::Receiver commands_;
  net::UdpSocket socket_;
  net::UdpSocket multicast_socket_;
  struct MulticastGroup;
  std::unique_ptr<MulticastGroup> multicast_group_;
  std::array<std::uint32_t, handoff::kBusCount> multicast_sequence_{};
  std::map<std::string, Clock::time_point> multicast_relays_;

  RelayAssignments assignments_;
  bool assignments_dirty_ = false;
  bool assignments_full_logged_ = false;
  Clock::time_point last_assignments_save_{};
  SessionDelays delays_;
  std::map<std::uint32_t, RelaySession> sessions_;
  std::uint32_t audio_sequence_ = 0;
  // Warnings caused by what arrives from the network: about a line a second each.
  struct NetworkWarnings {
    log::LineLimit bad_register, reject_version, reject_limit, send_accept, send_audio;
    log::LineLimit registered_again;  // info lines, for a socket that registers over and over
  } warnings_;
  std::array<handoff::SampleRing::Consumer, handoff::kBusCount> bus_rings_;
  ingest::IngestState ingest_;
  Clock::time_point last_sidecar_write_;
  FileWriter writer_;

  // Reused buffers: one block of floats, the shared AUDIO packet, the delayed-path
  // scratch and packets, the multicast packet, the batch of headers and messages.
  std::vector<float> block_;
  std::vector<std::uint8_t> packet_;
  std::vector<float> delay_left_, delay_right_;
  std::vector<std::uint8_t> multicast_packet_;
  struct Batch;
  std::unique_ptr<Batch> batch_;
};

}  // namespace vantle::broadcast
