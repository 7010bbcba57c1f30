// Control requests as the control server serves them: each datagram of the input is
// decoded, handled by a fresh server with its own live scene (scene edits, plugin
// chains, relay table, reload validation, loudness) and its reply encoded. Requests that only
// run JACK's tools are decoded but not handled: their parsers have a target of
// their own.
//
// Input: datagrams separated by a NUL byte (never part of a JSON text).
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include <unistd.h>

#include "config/scene.hpp"
#include "control/server.hpp"
#include "handoff/loudness_rings.hpp"
#include "meters/loudness.hpp"
#include "fuzz_support.hpp"
#include "protocol/control.hpp"

namespace {

using namespace vantle;

std::filesystem::path state_dir() {
  static const auto dir = std::filesystem::temp_directory_path() / ("vantle-fuzz-control-" + std::to_string(::getpid()));
  return dir;
}

config::Config test_config() {
  config::Config config;
  config.control_port = 0;
  config.relay_assignments_file = (state_dir() / "relay-assignments.json").string();
  config.session_delay_file = (state_dir() / "session-delays.json").string();
  config::ChannelConfig mic;
  mic.id = "mic";
  mic.label = "Studio mic";
  mic.kind = config::ChannelKind::kMono;
  config::ChannelConfig tape;
  tape.id = "tape";
  config.channels = {mic, tape};
  config::MidiConfig midi;
  midi.midi_state_file = (state_dir() / "midi-state.json").string();
  config.midi = midi;
  return config;
}

bool runs_jack_tools(const protocol::Request& request) {
  return std::holds_alternative<protocol::GetAvailablePorts>(request) ||
         std::holds_alternative<protocol::GetJackGraph>(request) ||
         std::holds_alternative<protocol::JackConnect>(request) ||
         std::holds_alternative<protocol::JackDisconnect>(request);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logs();
  std::filesystem::create_directories(state_dir());  // also builds the path before the exit handler
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(state_dir(), ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto config = test_config();
  auto scene = std::make_shared<engine::LiveScene>(config::default_scene(config), 1, 48000);
  auto [command_sender, command_receiver] = broadcast::CommandChannel::open();
  auto [reload_sender, reload_receiver] = control::ReloadChannel::open();
  // Loudness meters with a second of a tone on main, built once: they cost more to
  // build than an input to serve.
  static const std::shared_ptr<meters::LoudnessMeters> loudness = [] {
    auto [feed, source] = handoff::make_loudness_rings(handoff::loudness_ring_frames(48000));
    auto measured = std::make_shared<meters::LoudnessMeters>(48000, std::move(source));
    std::vector<float> tone(2 * 48000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.1f * static_cast<float>((i / 2) % 48) / 48.0f;
    feed.push(config::Bus::kMain, tone.data(), 48000);
    measured->pump(48000);
    return measured;
  }();
  control::ControlServer server(
      config, control::ControlLinks{scene, std::move(command_sender), std::move(reload_sender), nullptr, loudness});
  // Nobody answers a reload here: its request is validated and then times out at once.
  server.set_reload_wait(std::chrono::milliseconds(0));

  const auto from = net::Endpoint::loopback(9);
  auto now = control::Clock::time_point{} + std::chrono::hours(1);
  for (auto part : fuzz::split(data, size, std::string_view("\0", 1))) {
    now += std::chrono::seconds(1);
    protocol::Request request;
    try {
      request = protocol::decode_request(fuzz::text(part));
    } catch (const std::exception&) {
      continue;
    }
    if (runs_jack_tools(request)) continue;
    try {
      if (auto reply = server.handle(request, from, now)) (void)protocol::encode_reply(*reply);
    } catch (const std::exception&) {
      // The server logs these and goes on; so does the target.
    }
    server.evict_stale_relays(now);
  }
  std::optional<broadcast::BroadcastCommand> command;
  while (command_receiver.try_receive(command) == broadcast::CommandChannel::Status::kReceived) command.reset();
  std::optional<control::ReloadCommand> reload;
  while (reload_receiver.try_receive(reload) == control::ReloadChannel::Status::kReceived) reload.reset();
  return 0;
}
