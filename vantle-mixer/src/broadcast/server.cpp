#include "broadcast/server.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <thread>

#include "broadcast/sidecars.hpp"
#include "protocol/wire.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/threads.hpp"

namespace vantle::broadcast {

namespace {

spdlog::logger& logger() {
  static spdlog::logger& instance = log::get("vantle_mixer::broadcast");
  return instance;
}

constexpr auto kRelayTimeout = std::chrono::seconds(5);
// Audio a session gets before its peer has answered with a PING: a REGISTER with a
// forged source address costs its victim this much, not a whole timeout.
constexpr auto kUnansweredAudio = std::chrono::seconds(2);
constexpr auto kMulticastRelayTimeout = std::chrono::seconds(10);
constexpr auto kSidecarPeriod = std::chrono::milliseconds(200);
constexpr auto kIdleSleep = std::chrono::milliseconds(1);
constexpr std::size_t kMaxBatch = 1024;  // the kernel's limit per sendmmsg call
constexpr int kSocketBuffer = 4 << 20;
constexpr std::size_t kMaxAssignedNames = 10000;

std::string session_text(std::uint32_t id) { return fmt::format("0x{:08x}", id); }

// Whether the session is sent its bus at `now`: once its peer has answered, or for a
// short while after it registered (the first PING is on its way).
bool hears_audio(const RelaySession& session, Clock::time_point now) {
  return session.answered || now - session.waiting_since < kUnansweredAudio;
}

// Whole seconds elapsed, as the timeouts count them.
bool at_least(Clock::time_point since, Clock::time_point now, std::chrono::seconds limit) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - since) >= limit;
}

template <class Body>
void step(const std::string& context, Body&& body) {
  with_context(context, std::forward<Body>(body));
}

}  // namespace

// Where multicast packets go: an IPv4 group, or an IPv6 address, which parses but
// which the IPv4 socket cannot reach (every send then fails and says so).
struct BroadcastServer::MulticastGroup {
  sockaddr_storage addr{};
  socklen_t length = 0;
  std::string text;
  // Repeated identical send failures are logged once per bus every 10 s.
  std::array<int, handoff::kBusCount> last_error{};
  std::array<Clock::time_point, handoff::kBusCount> last_logged{};
  std::array<std::uint64_t, handoff::kBusCount> suppressed{};

  static std::optional<MulticastGroup> parse(const std::string& address, std::uint16_t port) {
    MulticastGroup g;
    g.text = address + ":" + std::to_string(port);
    if (auto v4 = net::Endpoint::parse(g.text)) {
      std::memcpy(&g.addr, &v4->addr, sizeof v4->addr);
      g.length = sizeof(sockaddr_in);
      return g;
    }
    if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
      sockaddr_in6 v6{};
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(port);
      if (::inet_pton(AF_INET6, address.substr(1, address.size() - 2).c_str(), &v6.sin6_addr) == 1) {
        std::memcpy(&g.addr, &v6, sizeof v6);
        g.length = sizeof v6;
        return g;
      }
    }
    return std::nullopt;
  }
};

// The datagrams of one bus block: a header per receiving relay and the samples,
// shared by every undelayed relay and private per delayed name.
struct BroadcastServer::Batch {
  struct Target {
    RelaySession* session;
    std::size_t samples;  // index into `samples`
  };
  std::vector<Target> targets;
  std::vector<std::array<std::uint8_t, protocol::wire::kAudioHeader>> headers;
  std::vector<std::vector<std::uint8_t>> samples;  // [0]: the shared encoding
  std::vector<std::string> delayed_names;          // name of samples[i + 1]
  std::vector<iovec> iov;
  std::vector<mmsghdr> messages;
};

BroadcastSettings BroadcastSettings::from_config(const config::Config& config, std::uint32_t sample_rate) {
  BroadcastSettings s;
  s.port = config.broadcast_port;
  s.frames = config.broadcast_frames;
  s.sample_rate = sample_rate;
  s.assignments_file = config.relay_assignments_file;
  s.delays_file = config.session_delay_file;
  const char* dir = std::getenv("VANTLE_SIDECAR_DIR");
  s.sidecar_dir = dir != nullptr && *dir != '\0' ? dir : "/home/vantle/mixer-state";
  s.multicast = config.multicast;
  s.local_sinks = config.local_relay_sink;
  s.ingest = config.ingest;
  s.channels = config.channels;
  const char* batch = std::getenv("VANTLE_BROADCAST_BATCH");
  s.batch_sends = batch == nullptr || std::string_view(batch) != "0";
  return s;
}

BroadcastServer::BroadcastServer(BroadcastSettings settings, std::shared_ptr<handoff::EngineStats> stats,
                                 std::shared_ptr<handoff::LocalSinkFeeds> sink_feeds, CommandChannel::Receiver commands,
                                 std::shared_ptr<HandoverSlot> handover)
    : settings_(std::move(settings)),
      handover_(std::move(handover)),
      // Ids are counted for the whole process when there is one to count for.
      ids_(handover_ ? std::shared_ptr<protocol::SessionIds>(handover_, &handover_->ids()) : std::make_shared<protocol::SessionIds>()),
      stats_(std::move(stats)),
      sink_feeds_(std::move(sink_feeds)),
      commands_(std::move(commands)),
      assignments_(settings_.assignments_file),
      delays_(settings_.delays_file, settings_.sample_rate),
      ingest_(settings_.ingest, settings_.channels, settings_.sample_rate, settings_.frames, stats_, ids_),
      batch_(std::make_unique<Batch>()) {
  std::optional<Handover> carried;
  if (handover_) {
    auto taken = handover_->take();
    carried = std::move(taken.handover);
    handover_ticket_ = taken.ticket;
  }
  // From here on the carried state is ours: a failing step below leaves it in the
  // slot again (a destructor does not run for a constructor that throws).
  try {
    open_socket(carried);
    carry_over(carried);

    if (settings_.multicast.enabled) {
      const auto& mc = settings_.multicast;
      auto group = MulticastGroup::parse(mc.group_addr, mc.group_port);
      if (!group) {
        throw Error("not a socket address: " + mc.group_addr + ":" + std::to_string(mc.group_port))
            .context("invalid multicast group address");
      }
      multicast_group_ = std::make_unique<MulticastGroup>(std::move(*group));
      step("creating multicast socket", [&] { multicast_socket_ = net::UdpSocket::create(); });
      step("setting multicast TTL", [&] {
        int ttl = static_cast<int>(std::min<std::uint32_t>(mc.ttl, 255));
        if (::setsockopt(multicast_socket_.fd(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
          throw Error::from_os(errno);
        }
      });
      step("setting multicast loop", [&] {
        unsigned char loop = 0;
        if (::setsockopt(multicast_socket_.fd(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
          throw Error::from_os(errno);
        }
      });
      step("binding multicast send socket", [&] { multicast_socket_.bind(net::Endpoint::any(0)); });
      logger().info("multicast relay: publishing to {} ttl={}", multicast_group_->text, mc.ttl);
    }

    assignments_.load();
    bool seeded = false;
    std::string listing;
    for (const auto& sink : settings_.local_sinks) {
      handoff::Feed feed = handoff::Feed::kMain;
      if (auto assigned = assignments_.find(sink.name)) {
        feed = *assigned;
      } else {
        feed = handoff::parse_feed(sink.default_bus).value_or(handoff::Feed::kMain);
        assignments_.put(sink.name, feed);
        seeded = true;
      }
      sink_feeds_->set(sink.name, feed);
      if (!listing.empty()) listing += ", ";
      listing += sink.name + "\u2192" + handoff::feed_name(feed);
    }
    if (seeded) {
      if (auto problem = assignments_.save()) {
        logger().warn("persist relay assignments (seed): {}", problem->joined());
      }
    }
    if (!settings_.local_sinks.empty()) logger().info("local relay sinks: {}", listing);
    // Loaded here rather than when the thread starts: carried relays take their delay
    // from it.
    delays_.load();
    rederive_relays();

    const std::size_t frames = settings_.frames;
    block_.resize(2 * frames);
    packet_.resize(protocol::wire::audio_packet_size(frames));
    delay_left_.resize(frames);
    delay_right_.resize(frames);
    multicast_packet_.resize(protocol::wire::multicast_packet_size(frames));
  } catch (...) {
    deposit();
    throw;
  }
}

// The predecessor's socket when it listened on the configured port, else a new one.
void BroadcastServer::open_socket(std::optional<Handover>& carried) {
  if (carried && carried->port == settings_.port && carried->socket.is_open()) {
    socket_ = std::move(carried->socket);
  } else {
    if (carried) {
      logger().info("broadcast port changed from {} to {}: {} relay session(s) and {} sender session(s) dropped",
                    carried->port, settings_.port, carried->relays.size(), carried->senders.size());
      carried->relays.clear();
      carried->senders.clear();
      carried->socket = net::UdpSocket();  // the old port closes before the new one opens
    }
    const auto local = net::Endpoint::any(settings_.port);
    step("creating broadcast socket", [&] { socket_ = net::UdpSocket::create(); });
    // Beside a predecessor that outlived the hand-over at most, never beside another process.
    step("binding broadcast UDP socket on " + local.to_string(), [&] { socket_.bind_owned(local); });
    step("set broadcast socket non-blocking", [&] { socket_.set_nonblocking(); });
    // Bursts of registrations and sender audio must not overflow the queue.
    socket_.request_buffers(kSocketBuffer, kSocketBuffer);
  }
  logger().info("broadcast relay listening on udp://{}", socket_.local_endpoint().to_string());
}

// Takes the sessions and counters of the predecessor. Relays were told the sample
// rate and block size in ACCEPT: when either changed they must register again.
void BroadcastServer::carry_over(std::optional<Handover>& carried) {
  if (!carried) return;
  audio_sequence_ = carried->audio_sequence;
  multicast_sequence_ = carried->multicast_sequence;
  multicast_relays_ = std::move(carried->multicast_relays);
  if (carried->sample_rate != settings_.sample_rate || carried->frames != settings_.frames) {
    if (!carried->relays.empty()) {
      logger().info("{} relay session(s) dropped: blocks of {} frames at {} Hz now, {} at {} before", carried->relays.size(),
                    settings_.frames, settings_.sample_rate, carried->frames, carried->sample_rate);
    }
    carried->relays.clear();
  }
  if (carried->sample_rate != settings_.sample_rate && !carried->senders.empty()) {
    logger().info("{} sender session(s) dropped: {} Hz now, {} Hz before", carried->senders.size(),
                  settings_.sample_rate, carried->sample_rate);
    carried->senders.clear();
  }
  const std::size_t relays = carried->relays.size();
  const std::size_t senders = carried->senders.size();
  sessions_ = std::move(carried->relays);
  ingest_.adopt(std::move(carried->senders));
  if (relays + senders > 0) {
    logger().info("carried over {} relay session(s) and {} sender session(s)", relays, senders);
  }
}

// A carried relay hears what its name is assigned now, delayed as its name is now.
void BroadcastServer::rederive_relays() {
  for (auto& [id, session] : sessions_) {
    session.bus = assignments_.find(session.name).value_or(handoff::Feed::kMain);
    session.delay_ms = delays_.delay_ms(session.name).value_or(0.0f);
  }
}

// Leaves the socket and every session for the next server (once). A server built
// after this one took over already (this one outlived the wait for it): nothing is
// left, and the socket closes.
void BroadcastServer::deposit() {
  if (!handover_ || deposited_) return;
  deposited_ = true;
  if (!socket_.is_open()) return;
  Handover h;
  h.socket = std::move(socket_);
  h.port = settings_.port;
  h.sample_rate = settings_.sample_rate;
  h.frames = settings_.frames;
  h.relays = std::move(sessions_);
  h.senders = ingest_.release();
  h.audio_sequence = audio_sequence_;
  h.multicast_sequence = multicast_sequence_;
  h.multicast_relays = std::move(multicast_relays_);
  sessions_.clear();
  const std::size_t relays = h.relays.size();
  const std::size_t senders = h.senders.size();
  if (!handover_->put(handover_ticket_, std::move(h))) {
    logger().warn("a newer broadcast server runs already: {} relay session(s) and {} sender session(s) dropped", relays,
                  senders);
  }
}

BroadcastServer::~BroadcastServer() {
  if (assignments_dirty_) persist_assignments(Clock::now(), true);
  deposit();
}

void BroadcastServer::attach(handoff::NetworkEnds ends) {
  bus_rings_ = std::move(ends.bus_consumers);
  ingest_.attach(std::move(ends.slot_producers));
}

void BroadcastServer::start(std::unique_ptr<BroadcastServer> server, Lifeline lifeline) {
  // Enlisted before the threads exist, so a `Mixer` dropped at once still waits for
  // the last saves and the handover.
  server->writer_.start(lifeline.enlist());
  auto shift = lifeline.enlist();
  with_context("spawn broadcast thread", [&] {
    // The server moves into the thread; std::function needs a copyable callable.
    auto shared = std::shared_ptr<BroadcastServer>(std::move(server));
    spawn_detached("broadcast", [shared, lifeline, shift]() mutable {
      shared->begin(Clock::now());
      do {
        if (!shared->pass(Clock::now())) std::this_thread::sleep_for(kIdleSleep);
      } while (lifeline.alive());
      logger().info("broadcast thread exiting");
      shared.reset();  // the last saves go to the writer, the sessions to the next server
    });
  });
}

void BroadcastServer::begin(Clock::time_point now) { last_sidecar_write_ = now - std::chrono::milliseconds(400); }

bool BroadcastServer::pass(Clock::time_point now) {
  receive_all(now);
  apply_commands(now);
  expire(now);
  if (assignments_dirty_) persist_assignments(now, false);
  if (now - last_sidecar_write_ >= kSidecarPeriod) {
    write_sidecars(now);
    last_sidecar_write_ = now;
  }
  bool handled = false;
  for (std::size_t bus = 0; bus < handoff::kBusCount; ++bus) handled = send_bus(bus, now) || handled;
  return handled;
}

void BroadcastServer::receive_all(Clock::time_point now) {
  std::array<std::uint8_t, protocol::wire::kMaxDatagram> buffer;
  for (;;) {
    std::size_t length = 0;
    net::Endpoint from;
    Status error;
    const auto status = socket_.receive(buffer, length, from, error);
    if (status == net::UdpSocket::Received::kNothing) return;
    if (status == net::UdpSocket::Received::kError) {
      logger().warn("broadcast recv: {}", error->joined());
      return;
    }
    const std::span<const std::uint8_t> datagram(buffer.data(), length);
    if (datagram.empty()) continue;
    switch (static_cast<protocol::wire::Tag>(datagram[0])) {
      case protocol::wire::Tag::kRegister: on_register(datagram, from, now); break;
      case protocol::wire::Tag::kPing: on_ping(datagram, from, now); break;
      case protocol::wire::Tag::kBye: on_bye(datagram, from); break;
      case protocol::wire::Tag::kRegisterTx: ingest_.on_register_tx(datagram, from, now, socket_); break;
      case protocol::wire::Tag::kAudioTx: ingest_.on_audio_tx(datagram, from, now); break;
      default: break;  // not ours to answer
    }
  }
}

void BroadcastServer::on_register(std::span<const std::uint8_t> datagram, const net::Endpoint& from,
                                  Clock::time_point now) {
  protocol::wire::WireError error{};
  auto reg = protocol::wire::decode_register(datagram, &error);
  if (!reg) {
    log::warn_limited(logger(), warnings_.bad_register, now, "bad REGISTER from {}: {}", from.to_string(),
                      protocol::wire::error_name(error));
    return;
  }
  if (!protocol::wire::supported_version(reg->version)) {
    (void)socket_.send_to(protocol::wire::encode_reject(protocol::wire::kRejectUnsupportedVersion), from);
    log::warn_limited(logger(), warnings_.reject_version, now, "REJECT v{} from {}", reg->version, from.to_string());
    return;
  }
  const PeerCount count = count_peers(from);
  if (count.elsewhere >= settings_.limits.max_relays ||
      count.same_address >= settings_.limits.max_per_address) {
    (void)socket_.send_to(protocol::wire::encode_reject(protocol::wire::kRejectTooManyRelays), from);
    log::warn_limited(logger(), warnings_.reject_limit, now,
                      "REJECT too many relays from {}: at most {} relay sessions, {} per address", from.to_string(),
                      settings_.limits.max_relays, settings_.limits.max_per_address);
    return;
  }
  const std::uint32_t id = ids_->next_relay();
  // The name is remembered (remember_name) once the peer answers: a REGISTER from a
  // forged address must not add names for good.
  const handoff::Feed bus = assignments_.find(reg->name).value_or(handoff::Feed::kMain);

  if (auto err = socket_.send_to(protocol::wire::encode_accept(reg->version, id, settings_.sample_rate, settings_.frames), from)) {
    log::warn_limited(logger(), warnings_.send_accept, now, "send ACCEPT: {}", err->joined());
    return;
  }
  // A socket that registers over and over (a flood, or a relay stuck in a loop) is
  // logged about once a second; every other registration is.
  const std::optional<std::uint64_t> held = count.this_socket > 0 ? warnings_.registered_again.admit(now) : 0;
  if (held) {
    logger().info("ACCEPT session={} name={} peer={} v{} bus={}{}", session_text(id), reg->name, from.to_string(),
                  reg->version, handoff::feed_name(bus),
                  *held > 0 ? fmt::format(" ({} more since the last report)", *held) : std::string());
  }

  // A socket that registers again follows only its newest session; older ones would
  // send it the same audio twice, and let one socket multiply the mixer's output.
  // Registering again does not restart the audio a session gets before its first
  // PING: a forged REGISTER repeated every second stays held.
  Clock::time_point waiting_since = now;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second.peer == from) {
      if (!it->second.answered) waiting_since = std::min(waiting_since, it->second.waiting_since);
      if (held) {
        logger().info("evict session={} name={} (registered again from {})", session_text(it->first),
                      it->second.name, from.to_string());
      }
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }

  RelaySession session;
  session.id = id;
  session.name = std::move(reg->name);
  session.peer = from;
  session.version = reg->version;
  session.bus = bus;
  session.delay_ms = delays_.delay_ms(session.name).value_or(0.0f);
  session.last_ping = now;
  session.created = now;
  session.waiting_since = waiting_since;
  sessions_[id] = std::move(session);
}

// The sessions a REGISTER from `from` is weighed against, in one pass. Those of `from`
// itself do not count towards the bounds: a socket that registers again replaces them.
BroadcastServer::PeerCount BroadcastServer::count_peers(const net::Endpoint& from) const {
  PeerCount count;
  for (const auto& [id, session] : sessions_) {
    if (session.peer == from) {
      ++count.this_socket;
      continue;
    }
    ++count.elsewhere;
    count.same_address += session.peer.addr.sin_addr.s_addr == from.addr.sin_addr.s_addr;
  }
  return count;
}

// A name heard from an answering peer is kept in the assignments file with bus main.
void BroadcastServer::remember_name(const std::string& name, Clock::time_point now) {
  if (assignments_.find(name)) return;
  if (assignments_.size() < kMaxAssignedNames) {
    assignments_.put(name, handoff::Feed::kMain);
    persist_assignments(now, false);
  } else if (!assignments_full_logged_) {
    // A stream of made-up names must not grow the file without end.
    logger().warn("relay assignments full ({} names): new names hear main without being remembered",
                  kMaxAssignedNames);
    assignments_full_logged_ = true;
  }
}

// Every change reaches the file, but a flood of registrations under new names must not
// turn into a flood of file rewrites on the thread that sends the audio: after a save,
// further changes within a second are saved together a second later.
void BroadcastServer::persist_assignments(Clock::time_point now, bool urgent) {
  assignments_dirty_ = true;
  if (!urgent && now - last_assignments_save_ < std::chrono::seconds(1)) return;
  writer_.durable(&assignments_, [save = assignments_.prepare_save()] {
    if (auto problem = save.write()) logger().warn("persist relay assignments: {}", problem->joined());
  });
  assignments_dirty_ = false;
  last_assignments_save_ = now;
}

void BroadcastServer::on_ping(std::span<const std::uint8_t> datagram, const net::Endpoint& from,
                              Clock::time_point now) {
  auto id = protocol::wire::decode_session_id(datagram);
  if (!id) return;
  auto it = sessions_.find(*id);
  // Only the peer keeps its session: a PING from elsewhere would keep audio flowing
  // to an address that never asked for it.
  if (it == sessions_.end() || !(it->second.peer == from)) return;
  RelaySession& session = it->second;
  session.last_ping = now;
  if (!session.answered) {
    session.answered = true;
    remember_name(session.name, now);
  }
  (void)socket_.send_to(protocol::wire::encode_pong(*id), from);
}

void BroadcastServer::on_bye(std::span<const std::uint8_t> datagram, const net::Endpoint& from) {
  auto id = protocol::wire::decode_session_id(datagram);
  if (!id || ingest_.on_bye(*id, from)) return;
  auto it = sessions_.find(*id);
  if (it == sessions_.end() || !(it->second.peer == from)) return;
  logger().info("bye session={} name={}", session_text(*id), it->second.name);
  sessions_.erase(it);
}

void BroadcastServer::apply_commands(Clock::time_point now) {
  std::optional<BroadcastCommand> command;
  while (commands_.try_receive(command) == CommandChannel::Status::kReceived) {
    std::visit(
        [&](auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, SetAssignment>) {
            assign(c.name, c.feed);
          } else if constexpr (std::is_same_v<T, SetDefaultAssignment>) {
            if (!assignments_.find(c.name)) assign(c.name, c.feed);
          } else if constexpr (std::is_same_v<T, SetSessionDelayCommand>) {
            set_session_delay(c.name, c.delay_ms);
          } else if constexpr (std::is_same_v<T, RemoveMulticastRelay>) {
            multicast_relays_.erase(c.name);
          } else {  // registration or heartbeat of a multicast relay
            multicast_relays_[c.name] = now;
          }
        },
        *command);
    command.reset();
  }
}

void BroadcastServer::assign(const std::string& name, handoff::Feed feed) {
  const auto previous = assignments_.put(name, feed);
  if (!previous || *previous != feed) {
    persist_assignments(Clock::now(), true);
    logger().info("assign name={} \u2192 bus={}", name, handoff::feed_name(feed));
  }
  sink_feeds_->set(name, feed);
  for (auto& [id, session] : sessions_) {
    if (session.name == name) session.bus = feed;
  }
}

void BroadcastServer::set_session_delay(const std::string& name, float ms) {
  delays_.set(name, ms);
  for (auto& [id, session] : sessions_) {
    if (session.name == name) session.delay_ms = ms;
  }
  writer_.durable(&delays_, [save = delays_.prepare_save()] {
    if (auto problem = save.write()) logger().warn("save session delays: {}", problem->joined());
  });
}

void BroadcastServer::expire(Clock::time_point now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (at_least(it->second.last_ping, now, kRelayTimeout)) {
      logger().info("evict session={} name={}", session_text(it->first), it->second.name);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  ingest_.expire(now);
  ingest_.service(now);
  for (auto it = multicast_relays_.begin(); it != multicast_relays_.end();) {
    if (at_least(it->second, now, kMulticastRelayTimeout)) {
      logger().info("evict stale multicast relay: {}", it->first);
      it = multicast_relays_.erase(it);
    } else {
      ++it;
    }
  }
}

// The texts are taken here, the files written by the writer: the disk never holds
// up the audio.
void BroadcastServer::write_sidecars(Clock::time_point now) {
  // For the service manager's status line, on the same beat as the files.
  stats_->relay_count.store(static_cast<std::uint32_t>(sessions_.size() + multicast_relays_.size()),
                            std::memory_order_relaxed);
  stats_->sender_count.store(static_cast<std::uint32_t>(ingest_.sessions().size()), std::memory_order_relaxed);
  auto texts = build_sidecars(SidecarView{sessions_, settings_.local_sinks, *sink_feeds_, ingest_, multicast_relays_,
                                          *stats_, now});
  if (settings_.shown_status) settings_.shown_status->publish(texts);
  writer_.status([dir = settings_.sidecar_dir, texts = std::move(texts), hook = settings_.before_status_write] {
    if (hook) hook();
    broadcast::write_sidecars(dir, texts);
  });
}

bool BroadcastServer::bus_has_relay(std::size_t bus, Clock::time_point now) const {
  return std::any_of(sessions_.begin(), sessions_.end(), [bus, now](const auto& entry) {
    return static_cast<std::size_t>(entry.second.bus) == bus && hears_audio(entry.second, now);
  });
}

bool BroadcastServer::send_bus(std::size_t bus, Clock::time_point now) {
  auto& ring = bus_rings_[bus];
  const bool has_relay = bus_has_relay(bus, now);
  const bool multicast = multicast_socket_.is_open();
  if (!has_relay && !multicast) {
    // Nobody listens: keep the ring current, so a relay joining later hears the present.
    ring.drain();
    return false;
  }
  if (!ring.pop_block(block_.data(), block_.size())) return false;
  if (has_relay) send_to_relays(bus, block_.data(), now);
  if (multicast) send_multicast(bus, block_.data());
  return true;
}

void BroadcastServer::send_to_relays(std::size_t bus, const float* block, Clock::time_point now) {
  const std::size_t frames = settings_.frames;
  const std::size_t sample_bytes = 4 * frames;
  Batch& b = *batch_;
  b.targets.clear();
  b.delayed_names.clear();
  if (b.samples.empty()) b.samples.emplace_back();
  b.samples[0].resize(sample_bytes);
  protocol::wire::encode_frames(block, frames, b.samples[0].data());
  const std::uint32_t sequence = audio_sequence_++;

  for (auto& [id, session] : sessions_) {
    if (static_cast<std::size_t>(session.bus) != bus || !hears_audio(session, now)) continue;
    std::size_t samples = 0;
    if (session.delay_ms > 0.0f) {
      // One pass through the name's line per block, however many sessions carry the
      // name (a relay that re-registered has two until the old one expires).
      auto known = std::find(b.delayed_names.begin(), b.delayed_names.end(), session.name);
      samples = static_cast<std::size_t>(known - b.delayed_names.begin()) + 1;
      if (known == b.delayed_names.end()) {
        for (std::size_t i = 0; i < frames; ++i) {
          delay_left_[i] = block[2 * i];
          delay_right_[i] = block[2 * i + 1];
        }
        delays_.apply(session.name, delay_left_.data(), delay_right_.data(), frames);
        b.delayed_names.push_back(session.name);
        if (b.samples.size() <= samples) b.samples.emplace_back();
        b.samples[samples].resize(sample_bytes);
        protocol::wire::encode_frames(delay_left_.data(), delay_right_.data(), frames, b.samples[samples].data());
      }
    }
    b.targets.push_back({&session, samples});
  }

  b.headers.resize(b.targets.size());
  for (std::size_t i = 0; i < b.targets.size(); ++i) {
    protocol::wire::write_audio_header(b.headers[i].data(), b.targets[i].session->id, sequence);
  }
  flush_batch();
}

void BroadcastServer::flush_batch() {
  Batch& b = *batch_;
  const std::size_t count = b.targets.size();
  b.iov.resize(2 * count);
  b.messages.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto& samples = b.samples[b.targets[i].samples];
    b.iov[2 * i] = {b.headers[i].data(), b.headers[i].size()};
    b.iov[2 * i + 1] = {samples.data(), samples.size()};
    msghdr& h = b.messages[i].msg_hdr;
    h = msghdr{};
    h.msg_name = &b.targets[i].session->peer.addr;
    h.msg_namelen = sizeof(sockaddr_in);
    h.msg_iov = &b.iov[2 * i];
    h.msg_iovlen = 2;
    b.messages[i].msg_len = 0;
  }

  auto sent = [&](std::size_t i, std::size_t bytes) {
    b.targets[i].session->total_bytes += bytes;
    b.targets[i].session->total_pkts += 1;
  };
  auto failed = [&](std::size_t i, int err) {
    log::warn_limited(logger(), warnings_.send_audio, Clock::now(), "send AUDIO to {}: {}",
                      b.targets[i].session->peer.to_string(), os_error_text(err));
  };

  std::size_t i = 0;
  while (i < count) {
    if (!settings_.batch_sends) {
      ssize_t n = ::sendmsg(socket_.fd(), &b.messages[i].msg_hdr, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed(i, errno);
      } else {
        sent(i, static_cast<std::size_t>(n));
      }
      ++i;
      continue;
    }
    const auto chunk = static_cast<unsigned>(std::min(count - i, kMaxBatch));
    int n = ::sendmmsg(socket_.fd(), &b.messages[i], chunk, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The first message of the chunk failed; report it and go on with the next.
      failed(i, errno);
      ++i;
      continue;
    }
    for (int k = 0; k < n; ++k) sent(i + static_cast<std::size_t>(k), b.messages[i + static_cast<std::size_t>(k)].msg_len);
    i += static_cast<std::size_t>(n);
  }
}

void BroadcastServer::send_multicast(std::size_t bus, const float* block) {
  const std::uint32_t sequence = multicast_sequence_[bus]++;
  protocol::wire::write_multicast_header(multicast_packet_.data(), static_cast<std::uint8_t>(bus + 1), sequence);
  protocol::wire::encode_frames(block, settings_.frames, multicast_packet_.data() + protocol::wire::kMulticastHeader);
  auto& group = *multicast_group_;
  ssize_t n = -1;
  do {
    n = ::sendto(multicast_socket_.fd(), multicast_packet_.data(), multicast_packet_.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&group.addr), group.length);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) {
    group.last_error[bus] = 0;
    return;
  }
  // A group that can never be reached fails for every block of every bus: say so
  // when the failure starts or changes, and then every 10 s with a count.
  const int err = errno;
  const auto now = Clock::now();
  if (err == group.last_error[bus] && now - group.last_logged[bus] < std::chrono::seconds(10)) {
    ++group.suppressed[bus];
    return;
  }
  if (group.suppressed[bus] > 0) {
    logger().warn("multicast send bus={}: {} ({} more since the last report)", handoff::feed_name(static_cast<handoff::Feed>(bus)),
                  os_error_text(err), group.suppressed[bus]);
  } else {
    logger().warn("multicast send bus={}: {}", handoff::feed_name(static_cast<handoff::Feed>(bus)), os_error_text(err));
  }
  group.last_error[bus] = err;
  group.last_logged[bus] = now;
  group.suppressed[bus] = 0;
}

}  // namespace vantle::broadcast
