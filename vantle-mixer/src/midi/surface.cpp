#include "midi/surface.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include "midi/led_feedback.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/log_limit.hpp"
#include "util/threads.hpp"
#include "util/udp.hpp"

namespace vantle::midi {

namespace {

spdlog::logger& logger() {
  static spdlog::logger& instance = log::get("vantle_mixer::midi");
  return instance;
}

constexpr int kReceiveTimeoutMs = 200;
// With JACK MIDI the thread also serves the ring: a key's action and its LED follow
// within this, which no hand on a controller notices.
constexpr int kJackPollMs = 5;
constexpr std::size_t kDatagramBytes = 64;
constexpr float kMaxGain = 2.0f;

struct Command {
  const char* action;
  const char* address;
  bool on_navigation;  // every command is on the transport keys; some also on navigation
};

constexpr std::array<Command, 9> kCommands = {{
    {"play", "/transport_play", false},
    {"stop", "/transport_stop", false},
    {"record", "/rec_enable_toggle", false},
    {"play_stop", "/toggle_roll", false},
    {"goto_start", "/goto_start", true},
    {"goto_end", "/goto_end", true},
    {"add_marker", "/add_marker", true},
    {"prev_marker", "/prev_marker", true},
    {"next_marker", "/next_marker", true},
}};

// A fader step that lands outside 0..2, or on no number at all (a NaN fed back from
// the DAW), ends at the nearest sane gain.
float stepped_gain(float old_gain, float step) {
  const float gain = old_gain + step;
  if (std::isnan(gain)) return 0.0f;
  return std::clamp(gain, 0.0f, kMaxGain);
}

}  // namespace

const char* SurfaceMode::name() const {
  switch (kind) {
    case Kind::kIdle: return "idle";
    case Kind::kChannelSelect: return "channel_select";
    case Kind::kChannelControl: return "channel_control";
    case Kind::kTransport: return "transport";
    case Kind::kNavigation: return "navigation";
  }
  return "idle";
}

Surface::Surface(const config::MidiConfig& midi, std::vector<std::string> channel_ids,
                 std::shared_ptr<engine::LiveScene> scene, OscSend osc)
    : mode_keys_(KeyMap::compile(midi.mode_keys)),
      channel_keys_(KeyMap::compile(midi.channel_keys)),
      channel_action_keys_(KeyMap::compile(midi.channel_action_keys)),
      transport_keys_(KeyMap::compile(midi.transport_keys)),
      navigation_keys_(KeyMap::compile(midi.navigation_keys)),
      fader_step_(midi.fader_step),
      order_(std::move(channel_ids)),
      scene_(std::move(scene)),
      osc_(std::move(osc)) {
  for (std::size_t i = 0; i < order_.size(); ++i) positions_.emplace(order_[i], i);
}

bool Surface::handle_datagram(std::span<const std::uint8_t> bytes, std::uint64_t timestamp_ms) {
  if (bytes.size() < 3 || (bytes[0] & 0xF0) != 0x90 || bytes[2] == 0) return false;
  // A byte with its top bit set is a status byte, never a note or a velocity: such a
  // datagram is not a Note On, and taking it for one would publish notes and
  // velocities no keyboard can play.
  if (bytes[1] > 0x7F || bytes[2] > 0x7F) return false;
  press(bytes[1], bytes[2], timestamp_ms);
  return true;
}

void Surface::press(std::uint8_t note, std::uint8_t velocity, std::uint64_t timestamp_ms) {
  MidiKeyEvent event{note_display_name(note), velocity, timestamp_ms, action_text(note)};
  mode_ = apply(note);
  state_->update(mode_.name(),
                 mode_.kind == SurfaceMode::Kind::kChannelControl ? std::optional(mode_.channel) : std::nullopt,
                 std::move(event));
}

std::optional<std::string> Surface::action_text(std::uint8_t note) const {
  if (const auto* action = mode_keys_.find(note)) return "mode:" + *action;
  const std::string* action = nullptr;
  switch (mode_.kind) {
    case SurfaceMode::Kind::kIdle:
      return std::nullopt;
    case SurfaceMode::Kind::kChannelSelect:
      if ((action = channel_keys_.find(note))) return "select:" + *action;
      return std::nullopt;
    case SurfaceMode::Kind::kChannelControl:
      action = channel_action_keys_.find(note);
      break;
    case SurfaceMode::Kind::kTransport:
      action = transport_keys_.find(note);
      break;
    case SurfaceMode::Kind::kNavigation:
      action = navigation_keys_.find(note);
      break;
  }
  return action ? std::optional(*action) : std::nullopt;
}

SurfaceMode Surface::apply(std::uint8_t note) {
  if (const auto* action = mode_keys_.find(note)) return apply_mode_key(*action);
  switch (mode_.kind) {
    case SurfaceMode::Kind::kIdle:
      return mode_;
    case SurfaceMode::Kind::kChannelSelect:
      if (const auto* id = channel_keys_.find(note)) return select_channel(*id);
      return mode_;
    case SurfaceMode::Kind::kChannelControl:
      if (const auto* action = channel_action_keys_.find(note)) {
        if (*action == "channel_prev" || *action == "channel_next") return step_channel(*action);
        change_channel(*action);
      }
      return mode_;
    case SurfaceMode::Kind::kTransport:
      if (const auto* action = transport_keys_.find(note)) send_command(*action, false);
      return mode_;
    case SurfaceMode::Kind::kNavigation:
      if (const auto* action = navigation_keys_.find(note)) send_command(*action, true);
      return mode_;
  }
  return mode_;
}

SurfaceMode Surface::apply_mode_key(const std::string& action) {
  using Kind = SurfaceMode::Kind;
  switch (mode_.kind) {
    case Kind::kIdle:
      break;
    case Kind::kChannelControl:
      logger().info("[midi] ChannelControl({}) \u2192 mode key", mode_.channel);
      break;
    case Kind::kChannelSelect:
      logger().info("[midi] ChannelSelect \u2192 mode key");
      break;
    case Kind::kTransport:
      logger().info("[midi] Transport \u2192 mode key");
      break;
    case Kind::kNavigation:
      logger().info("[midi] Navigation \u2192 mode key");
      break;
  }
  // From rest or from a channel, the channel key goes straight to the first channel
  // rather than waiting for a second key.
  if (action == "channel_select" && (mode_.kind == Kind::kIdle || mode_.kind == Kind::kChannelControl)) {
    if (order_.empty()) return SurfaceMode::of(Kind::kIdle);
    logger().info("[midi] \u2192 ChannelControl {{ {} }} (first)", order_.front());
    return SurfaceMode::channel_control(order_.front());
  }
  return mode_from_action(action);
}

SurfaceMode Surface::mode_from_action(const std::string& action) const {
  using Kind = SurfaceMode::Kind;
  if (action == "idle") {
    logger().info("[midi] \u2192 Idle (reset)");
    return SurfaceMode::of(Kind::kIdle);
  }
  if (action == "channel_select") {
    logger().info("[midi] \u2192 ChannelSelect");
    return SurfaceMode::of(Kind::kChannelSelect);
  }
  if (action == "transport") {
    logger().info("[midi] \u2192 Transport");
    return SurfaceMode::of(Kind::kTransport);
  }
  if (action == "navigation") {
    logger().info("[midi] \u2192 Navigation");
    return SurfaceMode::of(Kind::kNavigation);
  }
  logger().warn("[midi] unknown mode {} \u2192 Idle", action);
  return SurfaceMode::of(Kind::kIdle);
}

SurfaceMode Surface::select_channel(const std::string& id) {
  if (!positions_.contains(id)) {
    logger().warn("[midi] unknown channel id {}", id);
    return mode_;
  }
  logger().info("[midi] \u2192 ChannelControl {{ {} }}", id);
  return SurfaceMode::channel_control(id);
}

SurfaceMode Surface::step_channel(const std::string& action) {
  if (order_.empty()) return mode_;
  const auto found = std::find(order_.begin(), order_.end(), mode_.channel);
  const std::size_t place = found == order_.end() ? 0 : static_cast<std::size_t>(found - order_.begin());
  const std::size_t count = order_.size();
  const std::size_t next = action == "channel_next" ? (place + 1) % count : (place + count - 1) % count;
  logger().info("[midi] channel {} \u2192 {}", mode_.channel, order_[next]);
  return SurfaceMode::channel_control(order_[next]);
}

void Surface::change_channel(const std::string& action) {
  const auto it = positions_.find(mode_.channel);
  if (it == positions_.end()) return;
  const std::size_t position = it->second;
  const int strip = static_cast<int>(position) + 1;

  const bool fader = action == "fader_up" || action == "fader_down";
  const bool mute = action == "mute_toggle";
  bool missing = false;
  float gain = 0.0f;
  bool muted = false;
  // The step and the toggle start from the scene as it is now, not from a copy another
  // writer may have replaced meanwhile.
  scene_->edit([&](config::Scene& scene) {
    // A scene with fewer channels than the configuration (installed through the
    // control plane) has no entry to change.
    missing = position >= scene.channels.size();
    if (missing) return false;
    auto& faders = scene.channels[position];
    if (fader) {
      // The surface works the main bus.
      float& send = faders.send[config::Bus::kMain];
      gain = stepped_gain(send, action == "fader_up" ? fader_step_ : -fader_step_);
      send = gain;
    } else if (mute) {
      float& muted_value = faders.muted[config::Bus::kMain];
      muted = muted_value < 0.5f;
      muted_value = muted ? 1.0f : 0.0f;
    }
    return fader || mute;
  });

  if (missing) {
    logger().warn("[midi] channel {} has no entry in the live scene", mode_.channel);
    return;
  }
  if (fader) {
    const float db = gain_to_db(gain);
    logger().info("[midi] {} fader \u2192 {:.3f} ({:.1f} dB \u2192 Ardour strip {})", mode_.channel, gain, db, strip);
    osc_("/strip/gain/" + std::to_string(strip), {OscArgument(db)});
    return;
  }
  if (mute) {
    logger().info("[midi] {} muted \u2192 {}", mode_.channel, muted);
    osc_("/strip/mute/" + std::to_string(strip), {OscArgument(std::int32_t{muted ? 1 : 0})});
    return;
  }
  logger().warn("[midi] unknown channel action {}", action);
}

void Surface::send_command(const std::string& action, bool navigation) {
  if (navigation) {
    logger().info("[midi] navigation \u2192 {}", action);
  } else {
    logger().info("[midi] transport \u2192 {}", action);
  }
  for (const auto& command : kCommands) {
    if (action == command.action && (!navigation || command.on_navigation)) {
      osc_(command.address, {});
      return;
    }
  }
  if (navigation) {
    logger().warn("[midi] unknown nav action {}", action);
  } else {
    logger().warn("[midi] unknown transport action {}", action);
  }
}

namespace {

// Whole milliseconds since `start` on the wall clock; 0 when the clock went back.
std::uint64_t millis_since(std::chrono::system_clock::time_point start) {
  const auto elapsed = std::chrono::system_clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The JACK side of the "midi" thread: keys from the ring, LEDs back, and a line when
// the ring overflowed.
class JackSide {
 public:
  JackSide(const config::MidiConfig& midi, std::shared_ptr<handoff::MidiHandoff> ports)
      : ports_(std::move(ports)), leds_(midi) {}

  void serve(Surface& surface, std::uint64_t timestamp_ms) {
    const std::uint32_t connections = ports_->feedback_connections.load(std::memory_order_relaxed);
    if (connections != connections_seen_) {
      connections_seen_ = connections;
      leds_.forget();
    }
    play_jack_events(ports_->incoming, surface, timestamp_ms);
    leds_.show(surface.mode(), ports_->feedback);

    const std::uint64_t dropped = ports_->incoming.dropped();
    if (dropped != dropped_seen_ &&
        drop_lines_.admit(std::chrono::steady_clock::now())) {
      logger().warn("[midi] JACK MIDI input overflowed: {} events dropped in all", dropped);
      dropped_seen_ = dropped;
    }
  }

 private:
  std::shared_ptr<handoff::MidiHandoff> ports_;
  LedFeedback leds_;
  std::uint32_t connections_seen_ = 0;
  std::uint64_t dropped_seen_ = 0;
  log::LineLimit drop_lines_;
};

void run_surface(net::UdpSocket& socket, Surface& surface, const std::optional<std::string>& state_file,
                 std::optional<JackSide>& jack, const Lifeline& lifeline) {
  if (state_file) {
    try {
      start_midi_state_writer(*state_file, surface.state(), lifeline);
    } catch (const std::exception&) {
      // The surface works without its file; displays only see it stand still.
    }
  }

  const auto start = std::chrono::system_clock::now();
  std::array<std::uint8_t, kDatagramBytes> buffer{};
  log::LineLimit failure_lines;
  // Nothing a key press does may stop the surface.
  auto guarded = [&](auto&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      log::warn_limited(logger(), failure_lines, std::chrono::steady_clock::now(), "[midi] key press failed: {}",
                        e.what());
    }
  };
  while (lifeline.alive()) {
    std::size_t length = 0;
    net::Endpoint from;
    Status error;
    const auto received = socket.receive(buffer, length, from, error);
    if (received == net::UdpSocket::Received::kError) logger().warn("[midi] recv error: {}", error->joined());
    // A key that arrives after the Mixer was dropped belongs to its successor.
    if (!lifeline.alive()) break;
    if (received == net::UdpSocket::Received::kDatagram) {
      guarded([&] { surface.handle_datagram(std::span(buffer.data(), length), millis_since(start)); });
    }
    if (jack) guarded([&] { jack->serve(surface, millis_since(start)); });
  }
  logger().info("midi thread exiting");
}

}  // namespace

std::size_t play_jack_events(handoff::MidiRing& events, Surface& surface, std::uint64_t timestamp_ms) {
  std::size_t presses = 0;
  handoff::MidiEvent event;
  while (events.pop(event)) {
    if (surface.handle_datagram(std::span(event.bytes.data(), event.kept()), timestamp_ms)) ++presses;
  }
  return presses;
}

void start_midi_surface(const config::MidiConfig& midi, std::vector<std::string> channel_ids,
                        std::shared_ptr<engine::LiveScene> scene, Lifeline lifeline,
                        std::shared_ptr<handoff::MidiHandoff> jack_midi) {
  const net::Endpoint local = net::Endpoint::any(midi.listen_port);
  auto socket = std::make_shared<net::UdpSocket>();
  with_context("binding MIDI listener on " + local.to_string(), [&] {
    *socket = net::UdpSocket::create();
    // The surface of a dropped Mixer holds the port until its next receive timeout;
    // the surface that replaces it at a reload must be able to bind it meanwhile. A
    // surface of another process keeps its port and its notes: this one fails.
    socket->bind_owned(local);
  });
  with_context("set midi socket read timeout",
               [&] { socket->set_receive_timeout(jack_midi ? kJackPollMs : kReceiveTimeoutMs); });

  // Without a sender the surface could change faders Ardour never hears of.
  auto sender = std::make_shared<OscSender>(midi.ardour_osc);
  auto surface = std::make_shared<Surface>(
      midi, std::move(channel_ids), scene,
      [sender](const std::string& address, const std::vector<OscArgument>& arguments) {
        sender->send(address, arguments);
      });

  logger().info("midi listener on udp://{}", socket->local_endpoint().to_string());
  std::optional<JackSide> jack;
  if (jack_midi) {
    jack.emplace(midi, std::move(jack_midi));
    logger().info("midi input on JACK port midi_in, LED feedback on midi_out");
  }
  if (midi.osc_feedback_port) start_osc_feedback(*midi.osc_feedback_port, scene, lifeline);

  with_context("spawn midi thread", [&] {
    auto jack_side = std::make_shared<std::optional<JackSide>>(std::move(jack));
    spawn_detached("midi", [socket, surface, jack_side, state_file = midi.midi_state_file, lifeline]() mutable {
      run_surface(*socket, *surface, state_file, *jack_side, lifeline);
      // Closed here rather than whenever the last copy of this closure goes.
      *socket = net::UdpSocket();
    });
  });
}

}  // namespace vantle::midi
