/*
 * Serves the mixer's control plane over UDP, one datagram at a time on a detached thread that
 * keeps calling serve_once while its lifeline is alive. Each datagram is parsed as JSON, checked
 * against the optional token before decoding, then dispatched by `handle` to one overload per
 * request kind. The overloads edit the live scene, send broadcast or reload commands, run the JACK
 * tools or read state files, and may produce a reply that goes back to the sender.
 * MulticastRelayTable remembers registered relays with their address and last sighting; the relays
 * whose last sighting is ten seconds or older are evicted after each request that got past token
 * check and decoding.
 */
#include "control/server.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <future>
#include <string>
#include <string_view>
#include <utility>

#include "config/bus.hpp"
#include "config/config_json.hpp"
#include "config/plugin_ranges.hpp"
#include "config/storage.hpp"
#include "config/validate.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/threads.hpp"

namespace vantle::control {

namespace {

// Looked up once, on first use; the function-local static makes that first lookup happen only once
// even across threads.
spdlog::logger& logger() {
  static spdlog::logger& instance = log::get("vantle_mixer::control");
  return instance;
}

// Bounds each receive, so a quiet socket still returns to the loop in start often enough to notice
// a dead lifeline within about half a second.
constexpr int kReceiveTimeoutMs = 500;
// Compared with >=, so a relay last seen at t=0 s is evicted by a pass at t=10 s.
constexpr auto kStaleAfter = std::chrono::seconds(10);

// "control_bind" must be an address literal. IPv6 notation parses, but the socket is
// IPv4, so such an address fails at the bind as the system would refuse it.
struct BindAddress {
  // Empty for an IPv6 literal, which only yields text for the error context.
  std::optional<net::Endpoint> v4;
  std::string text;  // address:port as logged
};

// An IPv4 literal gives an endpoint on `port`; an IPv6 one gives only its text, e.g. "0:0::1" with
// port 9000 becomes "[::1]:9000" through inet_ntop; anything else throws before a socket exists.
BindAddress parse_bind(const std::string& bind, std::uint16_t port) {
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, bind.c_str(), &v4) == 1) {
    net::Endpoint endpoint = net::Endpoint::any(port);
    endpoint.addr.sin_addr = v4;
    return {endpoint, endpoint.to_string()};
  }
  if (::inet_pton(AF_INET6, bind.c_str(), &v6) == 1) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &v6, text, sizeof text);
    return {std::nullopt, "[" + std::string(text) + "]:" + std::to_string(port)};
  }
  throw Error("invalid IP address syntax").context("parsing control_bind " + bind);
}

// What "get_config" lists as buses: each bus, then each bus's relay line, with the
// labels an operator sees ("Cue", "Cue Relay").
json::Json bus_list() {
  // Shifts the first byte from lowercase to uppercase ASCII, e.g. "cue" becomes "Cue"; the shift
  // is only right for a lowercase first letter.
  auto label = [](config::Bus bus) {
    std::string text(config::bus_name(bus));
    text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
  };
  json::Json buses = json::Json::array();
  for (config::Bus bus : config::kBuses) {
    buses.push_back(json::Json{{"id", config::bus_name(bus)}, {"label", label(bus)}});
  }
  // A second pass, so the list holds every bus first and then every relay line, with ids such as
  // "cue_relay".
  for (config::Bus bus : config::kBuses) {
    buses.push_back(
        json::Json{{"id", std::string(config::bus_name(bus)) + "_relay"}, {"label", label(bus) + " Relay"}});
  }
  return buses;
}

// The value "set_master" names: a bus's gain ("cue") or its relay line's
// ("cue_relay"); null for any other name.
float* master_gain(config::Scene& scene, std::string_view name) {
  // "cue_relay" strips to "cue" and points at relay_gain, plain "cue" at gain; the pointer is into
  // `scene`, so it is valid only inside the edit that passed it in.
  constexpr std::string_view kRelay = "_relay";
  const bool relay = name.ends_with(kRelay);
  const auto bus = config::parse_bus(relay ? name.substr(0, name.size() - kRelay.size()) : name);
  if (!bus) return nullptr;
  return relay ? &scene.buses[*bus].relay_gain : &scene.buses[*bus].gain;
}

// A member of one of the relay state files, or nothing when the file is missing,
// unreadable or broken, or has no such entry.
std::optional<json::Json> state_file_entry(const std::string& path, const char* map, const std::string& name) {
  // Any exception from reading or parsing becomes nullopt, so welcome falls back to its defaults
  // rather than failing the registration.
  try {
    const json::Json file = json::parse(files::read_text(path));
    if (!file.is_object()) return std::nullopt;
    auto entries = file.find(map);
    if (entries == file.end() || !entries->is_object()) return std::nullopt;
    auto entry = entries->find(name);
    if (entry == entries->end()) return std::nullopt;
    return *entry;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The ErrorReply text for both loudness requests when the links carry no loudness meter.
constexpr std::string_view kNoLoudnessText = "this mixer measures no loudness";

// The bound as an operator reads it: "500".
std::string format_bound(float bound) { return std::to_string(static_cast<long>(bound)); }

}  // namespace

// ---- MulticastRelayTable ---------------------------------------------------------

bool MulticastRelayTable::register_relay(const std::string& name, const net::Endpoint& address,
                                         Clock::time_point now) {
  // Only a new name is refused at capacity: a name already present is always overwritten with the
  // new address and time, even when the table is full.
  if (entries_.size() >= kMaxEntries && !entries_.contains(name)) return false;
  entries_[name] = Entry{address, now};
  return true;
}

// An unknown name creates no entry; the caller ignores the false and forwards the heartbeat
// anyway.
bool MulticastRelayTable::heartbeat(const std::string& name, Clock::time_point now) {
  auto it = entries_.find(name);
  if (it == entries_.end()) return false;
  it->second.last_seen = now;
  return true;
}

void MulticastRelayTable::remove(const std::string& name) { entries_.erase(name); }

const MulticastRelayTable::Entry* MulticastRelayTable::find(const std::string& name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

// Erases through the iterator that erase returns, so the loop stays valid; the removed names go
// back to the caller for broadcasting.
std::vector<std::string> MulticastRelayTable::take_stale(Clock::time_point now) {
  std::vector<std::string> stale;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.last_seen >= kStaleAfter) {
      stale.push_back(it->first);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return stale;
}

// ---- ControlServer ---------------------------------------------------------------

ControlServer::ControlServer(config::Config config, ControlLinks links, JackTools tools)
    : config_(std::move(config)), links_(std::move(links)), tools_(std::move(tools)) {
  // A bad control_bind throws here, so construction fails before any socket is made.
  const BindAddress bind = parse_bind(config_.control_bind, config_.control_port);
  socket_ = with_context("creating control socket", [] { return net::UdpSocket::create(); });
  // Shared only with the control socket of the `Mixer` this one replaces, which still
  // relays the answer to the reload: a second mixer on the port is refused.
  with_context("binding control UDP socket on " + bind.text, [&] {
    // An IPv6 address reaches this point; it fails with EAFNOSUPPORT inside the context that names
    // the address.
    if (!bind.v4) throw Error::from_os(EAFNOSUPPORT);
    socket_.bind_owned(*bind.v4);
  });
  with_context("set control socket timeout", [&] { socket_.set_receive_timeout(kReceiveTimeoutMs); });
  // The port the system chose when the configuration asks for any (0).
  logger().info("control plane listening on udp://{}", socket_.local_endpoint().to_string());
  const bool loopback = (ntohl(bind.v4->addr.sin_addr.s_addr) >> 24) == 127;
  if (!loopback && !links_.token) {
    logger().warn(
        "control plane on udp://{} takes requests without a token: anyone who reaches this port can control the "
        "mixer and make it write files (--control-token-file requires a token)",
        socket_.local_endpoint().to_string());
  }

  // Two channels with one id: the later one answers to it.
  for (std::size_t i = 0; i < config_.channels.size(); ++i) {
    const auto& channel = config_.channels[i];
    // The index keeps the later position, while channels_ still lists both descriptors, so
    // "get_config" shows the id twice.
    channel_index_[channel.id] = i;
    // An empty label falls back to the id.
    channels_.push_back(Descriptor{channel.id, channel.label.empty() ? channel.id : channel.label,
                                   channel.kind == config::ChannelKind::kMono ? "mono" : "stereo"});
  }
}

ControlServer::~ControlServer() = default;

void ControlServer::start(std::unique_ptr<ControlServer> server, Lifeline lifeline) {
  // The thread holds its own copy of the shared pointer, so the server outlives this call and is
  // destroyed when the thread's lambda goes.
  std::shared_ptr<ControlServer> shared(std::move(server));
  with_context("spawn control thread", [&] {
    // Detached: nothing joins it; the lifeline is checked only between serve_once calls, so a stop
    // waits for the current request to finish.
    spawn_detached("control", [shared, lifeline] {
      while (lifeline.alive()) shared->serve_once(Clock::now());
      logger().info("control thread exiting");
    });
  });
}

void ControlServer::serve_once(Clock::time_point now) {
  std::array<std::uint8_t, protocol::kMaxRequestBytes> buffer;
  std::size_t length = 0;
  net::Endpoint from;
  Status error;
  // Only a datagram goes on; a timeout returns quietly and a receive error is logged without
  // limit.
  switch (socket_.receive(buffer, length, from, error)) {
    case net::UdpSocket::Received::kNothing:
      return;
    case net::UdpSocket::Received::kError:
      logger().warn("control recv: {}", error->joined());
      return;
    case net::UdpSocket::Received::kDatagram:
      break;
  }

  protocol::Request request;
  try {
    const json::Json value = json::parse(std::string_view(reinterpret_cast<const char*>(buffer.data()), length));
    // The token is checked on the raw JSON before decoding, so a request without the right token
    // never reaches the decoder, and its sender gets no reply.
    if (auto refusal = token_refusal(value)) {
      // Nothing is told to the sender, not even that a token is missing.
      if (auto held = refusal_lines_.admit(now)) {
        if (*held > 0) {
          logger().warn("control request from {} refused: {} ({} more refused since the last report)",
                        from.to_string(), *refusal, *held);
        } else {
          logger().warn("control request from {} refused: {}", from.to_string(), *refusal);
        }
      }
      return;
    }
    // Throws on an unknown or malformed request, which the catch below logs like a JSON error.
    request = protocol::decode_request_value(value);
  } catch (const std::exception& e) {
    log::warn_limited(logger(), parse_lines_, now, "control json parse: {}", e.what());
    return;
  }

  // Stays empty when a handler throws, so a failing request gets no reply.
  std::optional<protocol::Reply> reply;
  try {
    reply = handle(request, from, now);
  } catch (const std::exception& e) {
    // Nothing a request carries may stop the control plane.
    log::warn_limited(logger(), failure_lines_, now, "control request failed: {}", e.what());
  }
  if (reply) {
    const std::string bytes = protocol::encode_reply(*reply);
    socket_.send_to(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), from);
  }
  // Reached only by requests that passed the token check and decoding; refused or unparsable
  // datagrams do not trigger eviction.
  evict_stale_relays(now);
}

std::optional<std::string_view> ControlServer::token_refusal(const json::Json& request) const {
  // A non-object passes here so the decoder's error, not "no token", is what is logged.
  if (!links_.token || !request.is_object()) return std::nullopt;  // not an object: the decoder says why
  auto token = request.find(protocol::kTokenMember);
  if (token == request.end()) return "no token";
  if (!token->is_string()) return "the token is not a string";
  if (!links_.token->matches(token->get_ref<const std::string&>())) return "wrong token";
  return std::nullopt;
}

void ControlServer::evict_stale_relays(Clock::time_point now) {
  for (const auto& name : relays_.take_stale(now)) {
    logger().info("control: evict stale multicast relay: {}", name);
    send_command(broadcast::RemoveMulticastRelay{name});
  }
}

template <class Change>
void ControlServer::change_scene(Change&& change) {
  links_.scene->edit(std::forward<Change>(change));
}

// The index comes from the configuration while the limit comes from the live scene, which
// "set_scene" can replace with fewer channels; such a channel logs at debug and is treated as
// unknown.
std::optional<std::size_t> ControlServer::channel_position(const std::string& id, std::size_t scene_channels) const {
  auto it = channel_index_.find(id);
  if (it == channel_index_.end()) return std::nullopt;
  if (it->second >= scene_channels) {
    logger().debug("control: channel {} has no entry in the live scene", id);
    return std::nullopt;
  }
  return it->second;
}

void ControlServer::send_command(broadcast::BroadcastCommand command, const char* failure_text) {
  // With failure_text null a closed command channel goes unlogged.
  if (!links_.commands.send(std::move(command)) && failure_text != nullptr) {
    logger().warn("{}: {}", failure_text, broadcast::CommandChannel::kClosedText);
  }
}

void ControlServer::send_to_relay(const std::string& name, const std::string& message) {
  // A relay that is not registered gets nothing, silently.
  if (const auto* entry = relays_.find(name)) {
    socket_.send_to(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()),
                    entry->address);
  }
}

std::optional<protocol::Reply> ControlServer::handle(const protocol::Request& request, const net::Endpoint& from, Clock::time_point now) {
  // Channel requests: an unknown channel, bus or feed changes nothing and gets no reply.
  auto with_channel = [&](const std::string& id, auto&& edit) {
    change_scene([&](config::Scene& scene) {
      // The position is checked against the scene being edited, not a copy taken earlier, so a
      // scene installed meanwhile cannot be indexed past its end.
      auto position = channel_position(id, scene.channels.size());
      return position && edit(scene.channels[*position]);
    });
  };

  // One overload per request alternative, as std::visit requires; nullopt means no reply is sent.
  struct Handler {
    ControlServer& self;
    const net::Endpoint& from;
    Clock::time_point now;
    decltype(with_channel)& edit_channel;

    std::optional<protocol::Reply> operator()(const protocol::GetConfig&) { return self.config_reply(); }
    std::optional<protocol::Reply> operator()(const protocol::GetFullConfig&) {
      json::Json payload;
      // A configuration that cannot be serialized still gets a reply, with null as its payload.
      try {
        payload = config::config_to_json(self.config_, config::FloatForm::kWidened);
      } catch (const std::exception&) {
        payload = nullptr;
      }
      return protocol::FullConfigReply{std::move(payload)};
    }
    std::optional<protocol::Reply> operator()(const protocol::GetAvailablePorts&) {
      return protocol::AvailablePortsReply{query_available_ports(self.tools_)};
    }
    std::optional<protocol::Reply> operator()(const protocol::GetState&) { return protocol::StateReply{*self.links_.scene->load()}; }
    // Every bus is checked before install, so one bad chain refuses the whole scene; the sender is
    // not told, only a rate-limited log line records it.
    std::optional<protocol::Reply> operator()(const protocol::SetScene& r) {
      // Values are taken as they come, but plugin parameters outside the ranges of
      // "set_bus_dsp" could make a chain allocate without bound, so such a scene is refused.
      for (const config::SceneBus& bus : r.scene.buses) {
        if (auto problem = config::check_plugins(bus.plugins)) {
          log::warn_limited(logger(), self.scene_refusal_lines_, Clock::now(), "control: set_scene refused: {}",
                            problem->joined());
          return std::nullopt;
        }
      }
      self.links_.scene->install(r.scene);
      return std::nullopt;
    }
    // An unknown bus name changes nothing and gets no reply.
    std::optional<protocol::Reply> operator()(const protocol::SetFader& r) {
      const auto bus = config::parse_bus(r.bus);
      if (!bus) return std::nullopt;
      edit_channel(r.channel, [&](config::ChannelFaders& f) {
        f.send[*bus] = r.gain;
        return true;
      });
      return std::nullopt;
    }
    std::optional<protocol::Reply> operator()(const protocol::SetPan& r) {
      edit_channel(r.channel, [&](config::ChannelFaders& f) {
        // Out-of-range pans are clamped rather than refused, e.g. 1.5 becomes 1.0.
        f.pan = std::clamp(r.pan, -1.0f, 1.0f);
        return true;
      });
      return std::nullopt;
    }
    std::optional<protocol::Reply> operator()(const protocol::SetMute& r) {
      const auto bus = config::parse_bus(r.bus);
      if (!bus) return std::nullopt;
      edit_channel(r.channel, [&](config::ChannelFaders& f) {
        // Stored as a float, 1.0 for muted and 0.0 for not.
        f.muted[*bus] = r.muted ? 1.0f : 0.0f;
        return true;
      });
      return std::nullopt;
    }
    std::optional<protocol::Reply> operator()(const protocol::SetMaster& r) {
      self.change_scene([&](config::Scene& scene) {
        float* gain = master_gain(scene, r.bus);
        if (gain != nullptr) *gain = r.gain;
        return gain != nullptr;
      });
      return std::nullopt;
    }
    // An unknown feed name changes nothing.
    std::optional<protocol::Reply> operator()(const protocol::SetRelayOn& r) {
      const auto bus = config::parse_bus(r.feed);
      if (!bus) return std::nullopt;
      self.change_scene([&](config::Scene& scene) {
        scene.buses[*bus].relay_on = r.on;
        return true;
      });
      return std::nullopt;
    }
    std::optional<protocol::Reply> operator()(const protocol::SetRelayAssignment& r) {
      assign(r.name, r.feed, false);
      return std::nullopt;
    }
    std::optional<protocol::Reply> operator()(const protocol::SetRelayAssignmentDefault& r) {
      assign(r.name, r.feed, true);
      return std::nullopt;
    }
    // An unparsable feed sends nothing; otherwise the mixer gets the command and the relay, if
    // registered, gets the feed text as the request spelled it.
    void assign(const std::string& name, const std::string& feed_text, bool as_default) {
      const auto feed = handoff::parse_feed(feed_text);
      if (!feed) return;
      if (as_default) {
        self.send_command(broadcast::SetDefaultAssignment{name, *feed}, "assignment channel send");
      } else {
        self.send_command(broadcast::SetAssignment{name, *feed}, "assignment channel send");
      }
      self.send_to_relay(name, protocol::encode_relay_assignment(name, feed_text));
    }
    std::optional<protocol::Reply> operator()(const protocol::GetMidiState&) { return self.midi_state_reply(); }
    std::optional<protocol::Reply> operator()(const protocol::ReloadConfig& r) { return self.reload(r.config); }
    // Plugins are checked before the bus, so a bad chain on an unknown bus reports the plugin
    // problem, not "invalid bus".
    std::optional<protocol::Reply> operator()(const protocol::SetBusDsp& r) {
      if (auto problem = config::check_plugins(r.plugins)) return protocol::ErrorReply{problem->joined()};
      const auto bus = config::parse_bus(r.bus);
      if (!bus) return protocol::ErrorReply{"invalid bus"};
      self.links_.scene->edit([&](config::Scene& scene) {
        scene.buses[*bus].plugins = r.plugins;
        return true;
      });
      return std::nullopt;
    }
    std::optional<protocol::Reply> operator()(const protocol::SetSessionDelay& r) {
      // The negated form also refuses NaN, since every comparison with NaN is false; a bound of
      // 500.0f is shown as "500".
      if (!(r.delay_ms >= 0.0f && r.delay_ms <= config::kMaxDelayMs)) {
        return protocol::ErrorReply{"delay_ms must be 0.." + format_bound(config::kMaxDelayMs)};
      }
      self.send_command(broadcast::SetSessionDelayCommand{r.name, r.delay_ms}, "set_session_delay send");
      self.send_to_relay(r.name, protocol::encode_relay_delay(r.name, r.delay_ms));
      return std::nullopt;
    }
    // Blocks the control thread for up to two tool runs, each capped by the tools' time limit.
    std::optional<protocol::Reply> operator()(const protocol::GetJackGraph&) { return protocol::JackGraphReply{query_jack_graph(self.tools_)}; }
    std::optional<protocol::Reply> operator()(const protocol::JackConnect& r) {
      if (auto error = jack_connect(r.src, r.dst, self.tools_)) return protocol::ErrorReply{error->joined()};
      return std::nullopt;
    }
    std::optional<protocol::Reply> operator()(const protocol::JackDisconnect& r) {
      if (auto error = jack_disconnect(r.src, r.dst, self.tools_)) return protocol::ErrorReply{error->joined()};
      return std::nullopt;
    }
    std::optional<protocol::Reply> operator()(const protocol::RegisterRelay& r) { return self.welcome(r.name, from, now); }
    // Forwarded even when the table does not know the name.
    std::optional<protocol::Reply> operator()(const protocol::RelayHeartbeat& r) {
      self.relays_.heartbeat(r.name, now);
      self.send_command(broadcast::MulticastRelayHeartbeat{r.name});
      return std::nullopt;
    }
    std::optional<protocol::Reply> operator()(const protocol::RelayBye& r) {
      self.relays_.remove(r.name);
      self.send_command(broadcast::RemoveMulticastRelay{r.name});
      return std::nullopt;
    }
    std::optional<protocol::Reply> operator()(const protocol::GetLoudness&) { return self.loudness_reply(); }
    std::optional<protocol::Reply> operator()(const protocol::ResetLoudness& r) { return self.reset_loudness(r.bus); }
  };
  // with_channel is held by reference; the Handler lives only as long as this visit.
  return std::visit(Handler{*this, from, now, with_channel}, request);
}

// Built from the channels and ramp as configured at construction, not from the live scene.
protocol::Reply ControlServer::config_reply() const {
  json::Json buses = bus_list();
  json::Json channels = json::Json::array();
  for (const auto& c : channels_) channels.push_back(json::Json{{"id", c.id}, {"kind", c.kind}, {"label", c.label}});
  return protocol::ConfigReply{json::Json{{"buses", std::move(buses)}, {"channels", std::move(channels)}, {"ramp_ms", config_.ramp_ms}}};
}

// Any failure to read or parse the file gives an idle state with no channel rather than an error.
protocol::Reply ControlServer::midi_state_reply() const {
  // The MIDI surface writes its state where its section says; without a section the
  // file is looked for at its default place.
  std::string path = config::kDefaultMidiStateFile;
  if (config_.midi && config_.midi->midi_state_file) path = *config_.midi->midi_state_file;
  try {
    return protocol::MidiStateReply{json::parse(files::read_text(path))};
  } catch (const std::exception&) {
    return protocol::MidiStateReply{json::Json{{"mode", "idle"}, {"channel", nullptr}}};
  }
}

protocol::Reply ControlServer::loudness_reply() const {
  if (!links_.loudness) return protocol::ErrorReply{std::string(kNoLoudnessText)};
  protocol::LoudnessReply reply;
  reply.target_lufs = meters::kTargetLufs;
  const auto readings = links_.loudness->readings();
  for (config::Bus bus : config::kBuses) {
    // Each bus's reading is copied member by member into its reply entry.
    const meters::LoudnessReading& r = readings[bus];
    reply.buses[bus] = protocol::BusLoudness{r.dropped,        r.integrated_lufs, r.momentary_lufs,
                                             r.range_lu,       r.short_term_lufs, r.true_peak_dbtp};
  }
  return reply;
}

// Like "set_bus_dsp": a bus it does not know is refused with "invalid bus"; a restart
// that took has no reply.
std::optional<protocol::Reply> ControlServer::reset_loudness(const std::optional<std::string>& bus_name) {
  // The bus name is checked before the meter, so an unknown bus reports "invalid bus" even when no
  // loudness is measured.
  std::optional<config::Bus> bus;
  if (bus_name) {
    bus = config::parse_bus(*bus_name);
    if (!bus) return protocol::ErrorReply{"invalid bus"};
  }
  if (!links_.loudness) return protocol::ErrorReply{std::string(kNoLoudnessText)};
  links_.loudness->restart_programme(bus);
  return std::nullopt;
}

std::optional<protocol::Reply> ControlServer::welcome(const std::string& name, const net::Endpoint& from,
                                            Clock::time_point now) {
  // A full table refuses a new name; nothing is registered and no reply is sent.
  if (!relays_.register_relay(name, from, now)) {
    // No welcome, nothing remembered: the relay may try again once others have gone.
    log::warn_limited(logger(), full_table_lines_, now,
                      "control: multicast relay from {} refused: {} relays are registered", from.to_string(),
                      MulticastRelayTable::kMaxEntries);
    return std::nullopt;
  }
  // Defaults when the state files lack the name or hold the wrong type: "main" and 0 ms.
  std::string feed_text = "main";
  if (auto entry = state_file_entry(config_.relay_assignments_file, "assignments", name); entry && entry->is_string()) {
    feed_text = entry->get<std::string>();
  }
  float delay_ms = 0.0f;
  if (auto entry = state_file_entry(config_.session_delay_file, "delays", name); entry && entry->is_number()) {
    delay_ms = entry->get<float>();
  }
  // Registration is sent before the default assignment, so the command channel sees the relay
  // before its feed.
  send_command(broadcast::RegisterMulticastRelay{name});
  // A stored "off" (or anything not a bus) starts the relay on main.
  const auto feed = handoff::feed_of(config::parse_bus(feed_text).value_or(config::Bus::kMain));
  send_command(broadcast::SetDefaultAssignment{name, feed});
  return protocol::WelcomeReply{feed_text, delay_ms};
}

std::optional<protocol::Reply> ControlServer::reload(const json::Json& candidate) {
  auto failure = [](std::string text) { return protocol::ReloadResultReply{false, std::move(text)}; };
  config::Config config;
  try {
    // Unknown members only draw warnings; a parse or type error throws and becomes the failure
    // text.
    config = config::config_from_json(candidate);
    config::warn_unknown_members(config::unknown_members(candidate, config));
  } catch (const std::exception& e) {
    return failure(std::string("invalid config JSON: ") + e.what());
  }
  if (auto problem = config::validate_config(config)) return failure("config validation failed: " + problem->joined());

  // The future is taken before the command is moved into the channel, since the promise travels
  // with it.
  ReloadCommand command{std::move(config), {}};
  auto answer = command.reply.take_future();
  if (!links_.reload.send(std::move(command))) {
    return failure(std::string("failed to send reload command: ") + ReloadChannel::kClosedText);
  }
  // Nothing else is served meanwhile: the main thread is replacing this very server.
  if (answer.wait_for(reload_wait_) != std::future_status::ready) return failure("reload timeout");
  try {
    auto error = answer.get();
    if (error) return failure(std::move(*error));
    return protocol::ReloadResultReply{true, std::nullopt};
  } catch (const std::future_error&) {
    return failure("reload timeout");
  }
}

}  // namespace vantle::control
