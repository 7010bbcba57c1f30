// The control server on a real loopback socket: each request's effect on the live
// scene, the replies it sends or does not send, the commands it forwards to the
// broadcast thread, the multicast relay table, and reloads handed to the main thread.
#include "control/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <random>
#include <thread>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vantle::control {
namespace {

using config::Bus;

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// An operator's tool or a multicast relay on loopback.
class Peer {
 public:
  // Binds an ephemeral loopback port. The receive timeout of 300 lets a missing reply show up as
  // nullopt instead of blocking.
  Peer() : socket_(net::UdpSocket::create()) {
    socket_.bind(net::Endpoint::loopback(0));
    socket_.set_receive_timeout(300);
  }
  void send(const net::Endpoint& to, const std::string& text) {
    socket_.send_to(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), to);
  }
  // The next datagram's text, or nothing after the timeout.
  std::optional<std::string> receive() {
    // 65536 bytes is enough for any UDP datagram, so no reply is cut short.
    std::vector<std::uint8_t> buffer(65536);
    std::size_t length = 0;
    net::Endpoint from;
    Status error;
    // Any outcome other than a datagram, including the timeout, reads as no reply; the error
    // detail is dropped.
    if (socket_.receive(buffer, length, from, error) != net::UdpSocket::Received::kDatagram) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(buffer.data()), length);
  }
  net::Endpoint endpoint() const { return socket_.local_endpoint(); }

 private:
  net::UdpSocket socket_;
};

// Port 0 lets the system choose a free control port, and both state files point into the temp dir
// so tests can write them. mic is mono with main_gain 0.5 and a label; tape keeps the defaults, so
// get_config shows it as stereo and labelled with its id.
config::Config test_config(const test::TempDir& dir) {
  config::Config config;
  config.control_port = 0;
  config.relay_assignments_file = (dir.path() / "relay-assignments.json").string();
  config.session_delay_file = (dir.path() / "session-delays.json").string();
  config::ChannelConfig mic;
  mic.id = "mic";
  mic.label = "Studio mic";
  mic.kind = config::ChannelKind::kMono;
  mic.main_gain = 0.5f;
  config::ChannelConfig tape;
  tape.id = "tape";
  config.channels = {mic, tape};
  return config;
}

class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override { build(test_config(dir_)); }

  // Rebuilds every link from scratch, so a test can call it again with another config, a token, or
  // no loudness meters; replacing server_ destroys the previous server.
  void build(config::Config config, std::shared_ptr<const protocol::ControlToken> token = nullptr,
             bool measure_loudness = true) {
    config_ = config;
    // The feed end stays with the test so play_tone can push audio, and the source end goes to the
    // meters.
    auto [loudness_feed, loudness_source] = handoff::make_loudness_rings(handoff::loudness_ring_frames(48000));
    loudness_feed_ = std::move(loudness_feed);
    // With measure_loudness false the server gets a null meter pointer.
    loudness_ = measure_loudness ? std::make_shared<meters::LoudnessMeters>(48000, std::move(loudness_source)) : nullptr;
    scene_ = std::make_shared<engine::LiveScene>(config::default_scene(config), 1, 48000);
    // The test keeps the receiving ends to see what the server sends to the broadcast and main
    // threads; the sending ends go into ControlLinks.
    auto [command_sender, command_receiver] = broadcast::CommandChannel::open();
    auto [reload_sender, reload_receiver] = ReloadChannel::open();
    commands_.emplace(std::move(command_receiver));
    reloads_.emplace(std::move(reload_receiver));
    // Tool paths inside the temp dir that do not exist, so JACK requests fail at once instead of
    // reaching any real server.
    JackTools tools;
    tools.lsp = (dir_.path() / "no-such-jack_lsp").string();
    tools.connect = (dir_.path() / "no-such-jack_connect").string();
    tools.disconnect = (dir_.path() / "no-such-jack_disconnect").string();
    server_ = std::make_unique<ControlServer>(
        config, ControlLinks{scene_, std::move(command_sender), std::move(reload_sender), token, loudness_}, tools);
    // The server bound port 0; this is the loopback endpoint of the port it actually got, for Peer
    // to send to.
    address_ = net::Endpoint::loopback(server_->local_endpoint().port());
    // A fixed time that tests advance by hand and pass to handle and serve_once, so relay expiry
    // and log rate limiting need no sleeping.
    now_ = Clock::now();
  }

  // Decodes the text and calls the handler directly, with no socket; the default sender, loopback
  // port 9, has no Peer listening on it.
  std::optional<protocol::Reply> handle(const std::string& request, const net::Endpoint& from = net::Endpoint::loopback(9)) {
    return server_->handle(protocol::decode_request(request), from, now_);
  }
  // The reply's bytes, or "" when there is none.
  std::string reply_to(const std::string& request) {
    auto reply = handle(request);
    // A reply can itself encode to empty text (see the midi-state test), so "" does not always
    // mean there was no reply.
    return reply ? protocol::encode_reply(*reply) : "";
  }
  config::Scene scene() const { return *scene_->load(); }

  // Takes every pending command, which also empties the channel between steps of a test.
  std::vector<broadcast::BroadcastCommand> commands() {
    std::vector<broadcast::BroadcastCommand> all;
    std::optional<broadcast::BroadcastCommand> command;
    while (commands_->try_receive(command) == broadcast::CommandChannel::Status::kReceived) all.push_back(*command);
    return all;
  }

  test::TempDir dir_;
  config::Config config_;
  std::shared_ptr<engine::LiveScene> scene_;
  handoff::LoudnessFeed loudness_feed_;
  std::shared_ptr<meters::LoudnessMeters> loudness_;
  std::optional<broadcast::CommandChannel::Receiver> commands_;
  std::optional<ReloadChannel::Receiver> reloads_;
  std::unique_ptr<ControlServer> server_;
  net::Endpoint address_;
  Clock::time_point now_;
};

TEST_F(ControlServerTest, ChannelRequestsChangeOnlyTheirValue) {
  // set_fader sends no reply. Indices follow config order: 0 is mic and 1 is tape.
  EXPECT_EQ(reply_to(R"({"op":"set_fader","channel":"tape","bus":"cue","gain":0.7})"), "");
  EXPECT_EQ(scene().channels[1].send[Bus::kCue], 0.7f);
  // Gains are stored as given, while pan below is clamped to -1..1, so 3 is stored as 1.
  handle(R"({"op":"set_fader","channel":"mic","bus":"monitor","gain":3.5})");  // unclamped
  EXPECT_EQ(scene().channels[0].send[Bus::kMonitor], 3.5f);
  handle(R"({"op":"set_mute","channel":"mic","bus":"main","muted":true})");
  // muted is stored per bus as 1.0 or 0.0.
  EXPECT_EQ(scene().channels[0].muted[Bus::kMain], 1.0f);
  handle(R"({"op":"set_mute","channel":"mic","bus":"main","muted":false})");
  EXPECT_EQ(scene().channels[0].muted[Bus::kMain], 0.0f);

  struct PanCase {
    const char* pan;
    float stored;
  };
  for (auto c : {PanCase{"3", 1.0f}, PanCase{"-2", -1.0f}, PanCase{"-0.25", -0.25f}}) {
    handle(std::string(R"({"op":"set_pan","channel":"tape","pan":)") + c.pan + "}");
    EXPECT_EQ(scene().channels[1].pan, c.stored) << c.pan;
  }

  // A _relay suffix addresses that bus's relay gain, while a plain name sets the bus gain.
  handle(R"({"op":"set_master","bus":"main_relay","gain":0.25})");
  EXPECT_EQ(scene().buses[Bus::kMain].relay_gain, 0.25f);
  handle(R"({"op":"set_master","bus":"cue","gain":0.5})");
  EXPECT_EQ(scene().buses[Bus::kCue].gain, 0.5f);
  // The feed names one bus's relay; turning off monitor leaves main on.
  handle(R"({"op":"set_relay_on","feed":"monitor","on":false})");
  EXPECT_FALSE(scene().buses[Bus::kMonitor].relay_on);
  EXPECT_TRUE(scene().buses[Bus::kMain].relay_on);
}

// Every request that names a bus changes that bus's value and no other bus's.
TEST_F(ControlServerTest, EveryBusRequestChangesThatBusOnly) {
  const config::Scene initial = scene();
  for (Bus bus : config::kBuses) {
    const std::string name(config::bus_name(bus));
    SCOPED_TRACE(name);
    // Each bus starts from the same scene, so one bus's changes cannot hide another's in the
    // comparison.
    scene_->install(initial);
    handle(R"({"op":"set_fader","channel":"mic","bus":")" + name + R"(","gain":0.3})");
    handle(R"({"op":"set_mute","channel":"mic","bus":")" + name + R"(","muted":true})");
    handle(R"({"op":"set_master","bus":")" + name + R"(","gain":0.4})");
    handle(R"({"op":"set_master","bus":")" + name + R"(_relay","gain":0.2})");
    handle(R"({"op":"set_relay_on","feed":")" + name + R"(","on":false})");
    // The expected delay plugin sets only kind and delay_ms, so members absent from the JSON must
    // equal PluginConfig's defaults.
    EXPECT_EQ(reply_to(R"({"op":"set_bus_dsp","bus":")" + name + R"(","plugins":[{"type":"delay","delay_ms":5}]})"), "");

    config::Scene expected = initial;
    expected.channels[0].send[bus] = 0.3f;
    expected.channels[0].muted[bus] = 1.0f;
    expected.buses[bus].gain = 0.4f;
    expected.buses[bus].relay_gain = 0.2f;
    expected.buses[bus].relay_on = false;
    config::PluginConfig delay{config::PluginKind::kDelay};
    delay.delay_ms = 5.0f;
    expected.buses[bus].plugins = {delay};
    EXPECT_EQ(scene(), expected);
  }
}

TEST_F(ControlServerTest, UnknownChannelsBusesAndFeedsChangeNothing) {
  handle(R"({"op":"set_fader","channel":"tape","bus":"cue","gain":0.7})");
  // A pointer comparison: it fails if any new scene object is installed, even one equal to the
  // old.
  const auto before = scene_->load();
  // Unknown names, a relay suffix where only a bus fits, wrong case, a doubled suffix and an off
  // feed are all ignored without a reply.
  for (const char* request : {
           R"({"op":"set_fader","channel":"nobody","bus":"main","gain":0.1})",
           R"({"op":"set_fader","channel":"mic","bus":"main_relay","gain":0.1})",
           R"({"op":"set_mute","channel":"mic","bus":"booth","muted":true})",
           R"({"op":"set_pan","channel":"Mic","pan":0.5})",
           R"({"op":"set_master","bus":"booth","gain":0.1})",
           R"({"op":"set_master","bus":"_relay","gain":0.1})",
           R"({"op":"set_master","bus":"main_relay_relay","gain":0.1})",
           R"({"op":"set_master","bus":"off_relay","gain":0.1})",
           R"({"op":"set_relay_on","feed":"off","on":false})",
           R"({"op":"set_relay_assignment","name":"booth","feed":"loud"})",
       }) {
    EXPECT_EQ(reply_to(request), "") << request;
  }
  EXPECT_EQ(scene_->load(), before) << "a new scene was installed";
  EXPECT_TRUE(commands().empty());
}

TEST_F(ControlServerTest, AChannelBeyondAShorterSceneIsLeftAlone) {
  config::Scene short_scene = scene();
  short_scene.channels.resize(1);
  // set_scene installs the scene as sent, here with only mic.
  handle(R"({"op":"set_scene","scene":)" + config::scene_to_json(short_scene).dump() + "}");
  ASSERT_EQ(scene().channels.size(), 1u);
  // tape is index 1 in the config but the scene has one channel, so the fader is dropped instead
  // of reaching past the end.
  handle(R"({"op":"set_fader","channel":"tape","bus":"main","gain":0.3})");
  EXPECT_EQ(scene(), short_scene);
}

TEST_F(ControlServerTest, TheLaterOfTwoChannelsWithOneIdAnswersToIt) {
  auto config = test_config(dir_);
  config.channels.push_back(config.channels[0]);
  build(config);
  // With mic listed twice, the id resolves to the last match, index 2, and index 0 stays at 0.
  handle(R"({"op":"set_fader","channel":"mic","bus":"cue","gain":0.9})");
  EXPECT_EQ(scene().channels[0].send[Bus::kCue], 0.0f);
  EXPECT_EQ(scene().channels[2].send[Bus::kCue], 0.9f);
}

TEST_F(ControlServerTest, QueriesDescribeTheConfigurationAndTheLiveScene) {
  // Buses list the three buses and then their relay feeds, labels and all. ramp_ms is 150 because
  // test_config leaves it unset, and tape's label is its id.
  EXPECT_EQ(reply_to(R"({"op":"get_config"})"),
            R"({"kind":"config","buses":[{"id":"main","label":"Main"},{"id":"monitor","label":"Monitor"},)"
            R"({"id":"cue","label":"Cue"},{"id":"main_relay","label":"Main Relay"},)"
            R"({"id":"monitor_relay","label":"Monitor Relay"},{"id":"cue_relay","label":"Cue Relay"}],)"
            R"("channels":[{"id":"mic","kind":"mono","label":"Studio mic"},{"id":"tape","kind":"stereo","label":"tape"}],)"
            R"("ramp_ms":150})");

  handle(R"({"op":"set_fader","channel":"mic","bus":"main","gain":0.8})");
  // Members a request does not use, like ignored here, are accepted.
  const std::string state = reply_to(R"({"op":"get_state","ignored":true})");
  EXPECT_THAT(state, StartsWith(R"({"kind":"state","name":"default","channels":[{"main":0.8,)"));

  const std::string full = reply_to(R"({"op":"get_full_config"})");
  auto parsed = json::parse(full);
  EXPECT_EQ(parsed["control_bind"], "127.0.0.1");
  EXPECT_THAT(full, HasSubstr(R"("main_gain":0.5,)"));  // exactly representable, widened or not
  EXPECT_EQ(parsed["channels"].size(), 2u);
}

TEST_F(ControlServerTest, MidiStateComesFromTheStateFileOrIsIdle) {
  auto config = test_config(dir_);
  config.midi.emplace();
  config.midi->midi_state_file = (dir_.path() / "midi-state.json").string();
  build(config);
  // Without a state file the reply is idle with a null channel.
  EXPECT_EQ(reply_to(R"({"op":"get_midi_state"})"), R"({"kind":"midi_state","channel":null,"mode":"idle"})");

  std::ofstream(dir_.path() / "midi-state.json") << R"({"mode":"fader","channel":"mic","level":0.5})";
  EXPECT_EQ(reply_to(R"({"op":"get_midi_state"})"), R"({"kind":"midi_state","channel":"mic","level":0.5,"mode":"fader"})");

  // A truncated file falls back to idle, as no file does.
  std::ofstream(dir_.path() / "midi-state.json") << R"({"mode":"fader")";
  EXPECT_EQ(reply_to(R"({"op":"get_midi_state"})"), R"({"kind":"midi_state","channel":null,"mode":"idle"})");

  std::ofstream(dir_.path() / "midi-state.json") << R"(["not", "an object"])";
  // A JSON array still yields a reply, but one that encodes to empty text.
  auto reply = handle(R"({"op":"get_midi_state"})");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(protocol::encode_reply(*reply), "");
}

TEST_F(ControlServerTest, BusPluginChainsAreCheckedBeforeTheyAreInstalled) {
  struct Case {
    const char* plugins;
    const char* error;  // "" when accepted
  };
  const Case cases[] = {
      {R"([{"type":"echo","delay_ms":250,"feedback":0.96,"mix":0.5}])", "echo feedback 0..0.95"},
      {R"([{"type":"echo","delay_ms":0,"feedback":0.5,"mix":0.5}])", "echo delay_ms must be >0 and <=500"},
      {R"([{"type":"echo","delay_ms":500.5}])", "echo delay_ms must be >0 and <=500"},
      {R"([{"type":"echo","delay_ms":100,"mix":1.01}])", "echo mix 0..1"},
      {R"([{"type":"reverb","wet_mix":-0.1}])", "reverb wet_mix 0..1"},
      {R"([{"type":"reverb","decay":0.995}])", "reverb decay 0..0.99"},
      {R"([{"type":"high_pass","freq_hz":0}])", "freq_hz 0..24000"},
      {R"([{"type":"mid_pass","freq_hz":24001}])", "freq_hz 0..24000"},
      {R"([{"type":"low_pass","freq_hz":1000,"q":10.5}])", "q 0..10"},
      {R"([{"type":"delay","delay_ms":501}])", "delay delay_ms must be >0 and <=500"},
      {R"([{"type":"low_pass","freq_hz":1000},{"type":"echo","feedback":2}])", "echo feedback 0..0.95"},
      {R"([{"type":"echo","delay_ms":500,"feedback":0.95,"mix":1},{"type":"reverb","wet_mix":1,"decay":0.99}])", ""},
      {R"([{"type":"low_pass","freq_hz":24000,"q":10},{"type":"delay","delay_ms":0.5}])", ""},
  };
  for (const auto& c : cases) {
    const auto before = scene();
    const std::string reply = reply_to(std::string(R"({"op":"set_bus_dsp","bus":"monitor","plugins":)") + c.plugins + "}");
    // An empty error marks an accepted chain, whose plugin count then matches the JSON array.
    if (*c.error == '\0') {
      EXPECT_EQ(reply, "") << c.plugins;
      EXPECT_EQ(scene().buses[Bus::kMonitor].plugins.size(), json::parse(c.plugins).size()) << c.plugins;
    } else {
      // A refusal names the first failing plugin and leaves the whole scene unchanged, even when
      // plugins before it were valid.
      EXPECT_EQ(reply, std::string(R"({"kind":"error","message":")") + c.error + "\"}") << c.plugins;
      EXPECT_EQ(scene(), before) << c.plugins;
    }
  }
  // An unknown bus here gets an error reply, unlike set_fader, which ignores one silently.
  EXPECT_EQ(reply_to(R"({"op":"set_bus_dsp","bus":"booth","plugins":[{"type":"low_pass","freq_hz":800}]})"),
            R"({"kind":"error","message":"invalid bus"})");
  // An empty list is accepted and clears the chain.
  EXPECT_EQ(reply_to(R"({"op":"set_bus_dsp","bus":"monitor","plugins":[]})"), "");
  EXPECT_TRUE(scene().buses[Bus::kMonitor].plugins.empty());
}

// Two seconds of a 1 kHz tone at -23 dBFS on `buses`, measured.
void play_tone(handoff::LoudnessFeed& feed, meters::LoudnessMeters& meters, std::initializer_list<Bus> buses) {
  // Interleaved stereo: one second at 48 kHz is 96000 samples, with both channels equal.
  std::vector<float> second(2 * 48000);
  for (std::size_t i = 0; i < 48000; ++i) {
    // Amplitude 10^(-23/20) ≈ 0.0708; a period of 48 samples at 48 kHz gives 1 kHz.
    second[2 * i] = second[2 * i + 1] = static_cast<float>(std::pow(10.0, -23.0 / 20.0) * std::sin(2.0 * std::numbers::pi * static_cast<double>(i) / 48.0));
  }
  for (int repeat = 0; repeat < 2; ++repeat) {
    for (Bus bus : buses) feed.push(bus, second.data(), 48000);
    // The meters are pumped after each pushed second, so they measure it before the next one
    // arrives.
    meters.pump(48000);
  }
}

TEST_F(ControlServerTest, LoudnessIsReadAndRestartedPerBus) {
  auto bus_of = [](const json::Json& reply, const char* bus) { return reply.at("buses").at(bus); };
  json::Json reply = json::parse(reply_to(R"({"op":"get_loudness"})"));
  EXPECT_EQ(reply.at("kind"), "loudness");
  EXPECT_EQ(reply.at("target_lufs"), -23.0);
  // Before any audio every measure is null and nothing has been dropped.
  EXPECT_EQ(bus_of(reply, "main").dump(),
            R"({"dropped":0,"integrated_lufs":null,"momentary_lufs":null,"range_lu":null,"short_term_lufs":null,)"
            R"("true_peak_dbtp":null})");

  play_tone(loudness_feed_, *loudness_, {Bus::kMain, Bus::kCue});
  reply = json::parse(reply_to(R"({"op":"get_loudness"})"));
  EXPECT_NEAR(bus_of(reply, "main").at("integrated_lufs").get<double>(), -23.0, 0.1);
  EXPECT_NEAR(bus_of(reply, "cue").at("momentary_lufs").get<double>(), -23.0, 0.1);
  // monitor was fed no audio, so it still has no value.
  EXPECT_TRUE(bus_of(reply, "monitor").at("integrated_lufs").is_null());

  // A restart has no reply; an unknown bus is refused as "set_bus_dsp" refuses one,
  // and restarts nothing.
  EXPECT_EQ(reply_to(R"({"op":"reset_loudness","bus":"booth"})"), R"({"kind":"error","message":"invalid bus"})");
  // Resetting cue clears its integrated value and true peak, keeps its momentary reading, and
  // leaves main alone.
  EXPECT_EQ(reply_to(R"({"op":"reset_loudness","bus":"cue"})"), "");
  reply = json::parse(reply_to(R"({"op":"get_loudness"})"));
  EXPECT_TRUE(bus_of(reply, "cue").at("integrated_lufs").is_null());
  EXPECT_TRUE(bus_of(reply, "cue").at("true_peak_dbtp").is_null());
  EXPECT_FALSE(bus_of(reply, "cue").at("momentary_lufs").is_null());  // the windows run on
  EXPECT_FALSE(bus_of(reply, "main").at("integrated_lufs").is_null());
  // With no bus named, every bus is reset.
  EXPECT_EQ(reply_to(R"({"op":"reset_loudness"})"), "");
  reply = json::parse(reply_to(R"({"op":"get_loudness"})"));
  EXPECT_TRUE(bus_of(reply, "main").at("integrated_lufs").is_null());
}

TEST_F(ControlServerTest, WithoutLoudnessMetersBothRequestsAreRefused) {
  build(test_config(dir_), nullptr, false);
  const std::string refusal = R"({"kind":"error","message":"this mixer measures no loudness"})";
  EXPECT_EQ(reply_to(R"({"op":"get_loudness"})"), refusal);
  EXPECT_EQ(reply_to(R"({"op":"reset_loudness","bus":"main"})"), refusal);
  // The bus name is checked before the missing meters, so booth still gets invalid bus.
  EXPECT_EQ(reply_to(R"({"op":"reset_loudness","bus":"booth"})"), R"({"kind":"error","message":"invalid bus"})");
}

TEST_F(ControlServerTest, AScenesPluginsMustBeWithinTheSameRanges) {
  config::Scene wild = scene();
  config::PluginConfig echo;
  // A default-constructed plugin with only delay_ms set is checked against the same limits as
  // set_bus_dsp.
  echo.delay_ms = 3.6e6f;  // an hour of delay line per bus
  wild.buses[Bus::kMain].plugins = {echo};
  wild.buses[Bus::kMain].gain = 0.1f;
  handle(R"({"op":"set_scene","scene":)" + config::scene_to_json(wild).dump() + "}");
  // The gain change in the same scene was dropped too: the whole scene is refused, leaving gain at
  // its default 1.0.
  EXPECT_EQ(scene().buses[Bus::kMain].gain, 1.0f);

  wild.buses[Bus::kMain].plugins[0].delay_ms = 300.0f;
  handle(R"({"op":"set_scene","scene":)" + config::scene_to_json(wild).dump() + "}");
  EXPECT_EQ(scene(), wild);
}

TEST_F(ControlServerTest, RelayRequestsBecomeBroadcastCommands) {
  Peer relay;
  // Registering from the Peer's endpoint is what lets it receive messages later; the commands()
  // call after this clears the registration's own commands.
  handle(R"({"op":"register_relay","name":"mc-1"})", relay.endpoint());
  commands();
  handle(R"({"op":"set_relay_assignment","name":"booth","feed":"cue"})");
  handle(R"({"op":"set_relay_assignment_default","name":"booth","feed":"off"})");
  // Only this assignment and the delay below name the registered relay.
  handle(R"({"op":"set_relay_assignment","name":"mc-1","feed":"off"})");
  EXPECT_EQ(reply_to(R"({"op":"set_session_delay","name":"mc-1","delay_ms":500})"), "");
  auto sent = commands();
  // One command per request, in request order; the assignment to booth is sent even though booth
  // never registered.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(std::get<broadcast::SetAssignment>(sent[0]).feed, handoff::Feed::kCue);
  EXPECT_EQ(std::get<broadcast::SetDefaultAssignment>(sent[1]).feed, handoff::Feed::kOff);
  EXPECT_EQ(std::get<broadcast::SetAssignment>(sent[2]).name, "mc-1");
  EXPECT_EQ(std::get<broadcast::SetSessionDelayCommand>(sent[3]).delay_ms, 500.0f);

  // Only the registered multicast relay hears of its own changes.
  EXPECT_EQ(relay.receive(), R"({"feed":"off","name":"mc-1","op":"set_relay_assignment"})");
  EXPECT_EQ(relay.receive(), R"({"delay_ms":500.0,"name":"mc-1","op":"set_session_delay"})");
  EXPECT_EQ(relay.receive(), std::nullopt);

  // 500 was accepted above, so the range is 0..500 inclusive; each refusal replies with an error
  // and sends no command.
  for (const char* delay : {"500.5", "-1"}) {
    EXPECT_EQ(reply_to(std::string(R"({"op":"set_session_delay","name":"mc-1","delay_ms":)") + delay + "}"),
              R"({"kind":"error","message":"delay_ms must be 0..500"})");
  }
  EXPECT_TRUE(commands().empty());
}

TEST_F(ControlServerTest, MulticastRelaysRegisterWithTheirStoredFeedAndDelay) {
  Peer relay;
  // An unknown name with no stored files is welcomed on main with no delay.
  EXPECT_EQ(reply_to(R"({"op":"register_relay","name":"new"})"), R"({"kind":"welcome","bus":"main","delay_ms":0.0})");

  // odd has a feed text outside the known feeds, used below.
  std::ofstream(dir_.path() / "relay-assignments.json") << R"({"assignments":{"mc":"cue","odd":"sideways"}})";
  std::ofstream(dir_.path() / "session-delays.json") << R"({"delays":{"mc":120.5}})";
  auto reply = handle(R"({"op":"register_relay","name":"mc"})", relay.endpoint());
  ASSERT_TRUE(reply);
  EXPECT_EQ(protocol::encode_reply(*reply), R"({"kind":"welcome","bus":"cue","delay_ms":120.5})");
  auto sent = commands();
  // Each registration sends two commands, the register and then its default assignment, so the
  // first two came from registering new.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(std::get<broadcast::RegisterMulticastRelay>(sent[2]).name, "mc");
  EXPECT_EQ(std::get<broadcast::SetDefaultAssignment>(sent[3]).feed, handoff::Feed::kCue);

  // A feed text the broadcast side does not know is told as it is, and means main.
  EXPECT_EQ(reply_to(R"({"op":"register_relay","name":"odd"})"), R"({"kind":"welcome","bus":"sideways","delay_ms":0.0})");
  // Index 1 is the default assignment sent for odd's registration.
  EXPECT_EQ(std::get<broadcast::SetDefaultAssignment>(commands()[1]).feed, handoff::Feed::kMain);

  // A broken file is as good as none.
  std::ofstream(dir_.path() / "relay-assignments.json") << R"({"assignments":)";
  // The broken assignments file gives main, while the separate delays file still supplies 120.5.
  EXPECT_EQ(reply_to(R"({"op":"register_relay","name":"mc"})"), R"({"kind":"welcome","bus":"main","delay_ms":120.5})");
}

// Every request may name a new relay: past the bound a new name gets no welcome and
// leaves nothing behind, while the relays registered already carry on.
TEST_F(ControlServerTest, TheMulticastRelayTableHasABound) {
  const auto request = [](const std::string& name) { return R"({"op":"register_relay","name":")" + name + "\"}"; };
  // Fills the table exactly to kMaxEntries, draining commands as it goes so they do not pile up.
  for (std::size_t i = 0; i < MulticastRelayTable::kMaxEntries; ++i) {
    ASSERT_NE(reply_to(request("r" + std::to_string(i))), "") << i;
    if (i % 256 == 0) commands();
  }
  commands();
  // One more name gets no reply, no table entry and no command.
  EXPECT_EQ(reply_to(request("one-more")), "");
  EXPECT_EQ(server_->relays().find("one-more"), nullptr);
  EXPECT_TRUE(commands().empty());
  // A name already in the table is welcomed again even when the table is full.
  EXPECT_EQ(reply_to(request("r7")), R"({"kind":"welcome","bus":"main","delay_ms":0.0})");

  now_ += 10s;  // all silent: they go, and there is room again
  server_->evict_stale_relays(now_);
  commands();
  EXPECT_EQ(reply_to(request("one-more")), R"({"kind":"welcome","bus":"main","delay_ms":0.0})");
}

TEST_F(ControlServerTest, SilentRelaysAreEvictedOnlyWhenARequestComesLater) {
  // Both registrations use loopback port 9 and share one time, now_.
  handle(R"({"op":"register_relay","name":"quiet"})");
  handle(R"({"op":"register_relay","name":"chatty"})");
  // A heartbeat from a name that never registered adds nothing to the table.
  handle(R"({"op":"relay_heartbeat","name":"stranger"})");
  EXPECT_EQ(server_->relays().size(), 2u);
  commands();

  // At 9 s the heartbeat refreshes chatty, and quiet is not yet old enough to go.
  now_ += 9s;
  handle(R"({"op":"relay_heartbeat","name":"chatty"})");
  server_->evict_stale_relays(now_);
  EXPECT_EQ(server_->relays().size(), 2u);

  now_ += 1s;  // quiet: ten seconds since its registration
  server_->evict_stale_relays(now_);
  EXPECT_EQ(server_->relays().find("quiet"), nullptr);
  EXPECT_NE(server_->relays().find("chatty"), nullptr);
  // The heartbeat command from the request above comes first, then the removal of quiet.
  auto sent = commands();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(std::get<broadcast::MulticastRelayHeartbeat>(sent[0]).name, "chatty");
  EXPECT_EQ(std::get<broadcast::RemoveMulticastRelay>(sent[1]).name, "quiet");

  // relay_bye removes the relay at once, without waiting for it to expire.
  handle(R"({"op":"relay_bye","name":"chatty"})");
  EXPECT_EQ(server_->relays().size(), 0u);
  EXPECT_EQ(std::get<broadcast::RemoveMulticastRelay>(commands().at(0)).name, "chatty");
}

TEST_F(ControlServerTest, ReloadsAreCheckedThenHandedToTheMainThread) {
  // How long a reload request waits for the main thread's answer.
  server_->set_reload_wait(2s);
  auto result = [&](const std::string& request) { return json::parse(reply_to(request)); };

  auto r = result(R"({"op":"reload_config","config":"not an object"})");
  EXPECT_EQ(r["success"], false);
  EXPECT_THAT(r["error"].get<std::string>(), StartsWith("invalid config JSON: "));

  // Two channels with one id fail validation rather than parsing.
  r = result(R"({"op":"reload_config","config":{"channels":[{"id":"a"},{"id":"a"}]}})");
  EXPECT_THAT(r["error"].get<std::string>(), StartsWith("config validation failed: "));

  // Refused here, before a `Mixer` is built with a delay line of gigabytes.
  r = result(R"({"op":"reload_config","config":{"channels":[],"buses":{"main_dsp":{"plugins":[{"type":"delay","delay_ms":3e7}]}}}})");
  EXPECT_EQ(r, json::parse(R"({"kind":"reload_result","success":false,
                              "error":"config validation failed: delay delay_ms must be >0 and <=500"})"));
  r = result(R"({"op":"reload_config","config":{"channels":[],"buses":{"cue_dsp":{"plugins":[{"type":"echo","delay_ms":3e7}]}}}})");
  EXPECT_EQ(r["error"], "config validation failed: echo delay_ms must be >0 and <=500");
  // None of the refused configs reached the reload channel.
  std::optional<ReloadCommand> refused;
  EXPECT_EQ(reloads_->try_receive(refused), ReloadChannel::Status::kEmpty);

  // The main thread answers: success, then a failure text, then never.
  const std::string good = R"({"op":"reload_config","config":{"jack_name":"next","channels":[{"id":"x"}]}})";
  // The first answer, nullopt, means success; the second is an error text that must reach the
  // reply verbatim.
  for (std::optional<std::string> answer : {std::optional<std::string>(), std::optional<std::string>("it broke")}) {
    // Stands in for the main thread: it polls every 5 ms for the command and answers through its
    // reply channel while result blocks waiting.
    std::thread main_thread([&] {
      std::optional<ReloadCommand> command;
      while (reloads_->try_receive(command) != ReloadChannel::Status::kReceived) std::this_thread::sleep_for(5ms);
      EXPECT_EQ(command->config.jack_name, "next");
      command->reply.send(answer);
    });
    r = result(good);
    main_thread.join();
    EXPECT_EQ(r["success"], !answer.has_value());
    EXPECT_EQ(r["error"], answer ? json::Json(*answer) : json::Json(nullptr));
  }

  // Nothing answers now, so the request gives up after 100 ms.
  server_->set_reload_wait(100ms);
  EXPECT_EQ(reply_to(good), R"({"kind":"reload_result","success":false,"error":"reload timeout"})");

  reloads_.reset();  // nobody listens any more
  EXPECT_EQ(reply_to(good),
            R"({"kind":"reload_result","success":false,"error":"failed to send reload command: sending on a closed channel"})");
}

TEST_F(ControlServerTest, ServesDatagramsAndSurvivesGarbage) {
  Peer tool;
  std::mt19937 random(7);
  // Empty text, a bare brace, a non-object, trailing text, 9000 spaces, 4000 nested brackets and a
  // duplicated op; seed 7 makes the 200 random datagrams that follow the same on every run.
  std::vector<std::string> garbage = {"", "{", "null", "[]", R"({"op":"get_state"}x)", std::string(9000, ' '),
                                      std::string(4000, '[') + std::string(4000, ']'),
                                      R"({"op":"get_state","op":"get_state"})"};
  for (int i = 0; i < 200; ++i) {
    std::string bytes(random() % 300, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    garbage.push_back(bytes);
  }
  const std::string valid = R"({"op":"get_config"})";
  // Every proper prefix of a valid request, from one byte up.
  for (std::size_t cut = 1; cut < valid.size(); ++cut) garbage.push_back(valid.substr(0, cut));
  for (const auto& bytes : garbage) {
    tool.send(address_, bytes);
    server_->serve_once(now_);
  }
  // None of the garbage got a reply, and the server still serves the requests below.
  EXPECT_EQ(tool.receive(), std::nullopt);

  tool.send(address_, R"({"op":"set_fader","channel":"mic","bus":"main","gain":0.25})");
  server_->serve_once(now_);
  // A trailing newline is accepted, unlike the trailing x above.
  tool.send(address_, R"({"op":"get_state"})" "\n");
  server_->serve_once(now_);
  auto reply = tool.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::parse(*reply)["channels"][0]["main"], 0.25);
  EXPECT_EQ(tool.receive(), std::nullopt) << "set_fader has no reply";
}

// The token configured in the tests below.
constexpr const char* kSecret = "s3cret-Token";

// A request with `token_member` (a whole member and its comma, or nothing) first.
std::string with(const std::string& token_member, const std::string& rest) { return "{" + token_member + rest; }

TEST_F(ControlServerTest, WithATokenOnlyRequestsCarryingItAreServed) {
  build(test_config(dir_), std::make_shared<const protocol::ControlToken>(kSecret));
  Peer tool;
  const std::string fader = R"("op":"set_fader","channel":"mic","bus":"main","gain":0.125})";
  const std::string query = R"("op":"get_state"})";
  struct Case {
    const char* name;
    std::string member;
  };
  const std::vector<Case> refused = {
      {"missing", ""},
      {"wrong", R"("token":"guess",)"},
      {"same length, last byte differs", R"("token":"s3cret-TokeN",)"},
      {"same length, first byte differs", R"("token":"S3cret-Token",)"},
      {"a prefix", R"("token":"s3cret-Toke",)"},
      {"longer", R"("token":"s3cret-Token-",)"},
      {"the secret twice", R"("token":"s3cret-Tokens3cret-Token",)"},
      {"empty", R"("token":"",)"},
      {"a number", R"("token":12,)"},
      {"null", R"("token":null,)"},
      {"an array", R"("token":["s3cret-Token"],)"},
      {"given twice", R"("token":"s3cret-Token","token":"s3cret-Token",)"},
      {"right, then wrong", R"("token":"s3cret-Token","token":"x",)"},
      {"nested, not top-level", R"("auth":{"token":"s3cret-Token"},)"},
      {"another member name", R"("Token":"s3cret-Token",)"},
  };
  // Requests are served in order: the answer to a right get_config behind the two
  // refused requests comes first when those got none.
  const std::string fence = R"({"op":"get_config","token":"s3cret-Token"})";
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // One serve_once for each datagram sent: the refused fader, the refused query, then the fence.
    for (const auto& request : {with(c.member, fader), with(c.member, query), fence}) {
      tool.send(address_, request);
      server_->serve_once(now_);
    }
    // The first reply must be the fence's config, so neither refused request replied, and mic's
    // fader is still at 0.5.
    auto reply = tool.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(json::parse(*reply)["kind"], "config");
    EXPECT_EQ(scene().channels[0].send[Bus::kMain], 0.5f) << "the fader moved";
  }
  // No refused request produced a broadcast command.
  EXPECT_TRUE(commands().empty());

  const std::string right = R"("token":"s3cret-Token",)";
  tool.send(address_, with(right, fader));
  server_->serve_once(now_);
  EXPECT_EQ(scene().channels[0].send[Bus::kMain], 0.125f);
  // The token may stand anywhere among the members.
  tool.send(address_, R"({"op":"get_state","token":"s3cret-Token"})");
  server_->serve_once(now_);
  auto reply = tool.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::parse(*reply)["channels"][0]["main"], 0.125);
  // A request the decoder refuses stays refused with the right token.
  tool.send(address_, with(right, R"("op":"set_fader","channel":"mic","bus":"main"})"));
  server_->serve_once(now_);
  EXPECT_EQ(tool.receive(), std::nullopt);
}

TEST_F(ControlServerTest, RefusedRequestsAreLoggedAboutOnceASecondWithACount) {
  build(test_config(dir_), std::make_shared<const protocol::ControlToken>(kSecret));
  auto& log = test::LogCapture::of("vantle_mixer::control");
  log.clear();
  Peer tool;
  const std::string source = "127.0.0.1:" + std::to_string(tool.endpoint().port());
  auto refuse = [&](const std::string& request, Clock::time_point at) {
    tool.send(address_, request);
    server_->serve_once(at);
  };
  // 50 refusals 10 ms apart span 490 ms; only the first is logged.
  for (int i = 0; i < 50; ++i) refuse(R"({"op":"get_state"})", now_ + i * 10ms);
  auto lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "warning control request from " + source + " refused: no token");

  // 990 ms is still less than a second after the first report, so nothing is logged.
  refuse(R"({"op":"get_state","token":"guess"})", now_ + 990ms);
  EXPECT_TRUE(log.take().empty());
  // At 1 s a report is due; its count of 50 is the 49 silent refusals plus the one at 990 ms.
  refuse(R"({"op":"get_state","token":"guess"})", now_ + 1s);
  lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "warning control request from " + source +
                          " refused: wrong token (50 more refused since the last report)");
  // 1.5 s after the last report, and with no refusal in between, the line carries no count.
  refuse(R"({"op":"get_state","token":7})", now_ + 2500ms);
  EXPECT_EQ(log.take(), std::vector<std::string>{"warning control request from " + source +
                                                 " refused: the token is not a string"});
  // The secret itself never reaches the log.
  tool.send(address_, R"({"op":"get_state","token":"s3cret-Token"})");
  // The right token is served, and the loop below checks that no log line holds it.
  server_->serve_once(now_ + 5s);
  EXPECT_TRUE(tool.receive());
  for (const auto& line : log.lines()) EXPECT_THAT(line, Not(HasSubstr(kSecret)));
}

TEST_F(ControlServerTest, WithoutATokenATokenMemberIsIgnoredLikeAnyOther) {
  Peer tool;
  // Without a configured token, a token member of any type is ignored.
  tool.send(address_, R"({"token":"anything","op":"set_pan","channel":"tape","pan":-1})");
  server_->serve_once(now_);
  EXPECT_EQ(scene().channels[1].pan, -1.0f);
  tool.send(address_, R"({"op":"get_config","token":12})");
  server_->serve_once(now_);
  EXPECT_TRUE(tool.receive());
  // A member given twice is refused, as every member is.
  tool.send(address_, R"({"op":"get_config","token":"a","token":"a"})");
  server_->serve_once(now_);
  EXPECT_EQ(tool.receive(), std::nullopt);
}

TEST_F(ControlServerTest, MissingJackToolsGiveEmptyAnswersAndRefusals) {
  // Missing JACK tools give empty lists, as query_available_ports and query_jack_graph do.
  EXPECT_EQ(reply_to(R"({"op":"get_available_ports"})"), R"({"kind":"available_ports","capture":[],"playback":[]})");
  EXPECT_EQ(reply_to(R"({"op":"get_jack_graph"})"), R"({"kind":"jack_graph","clients":[]})");
  // The refusal carries the whole error: the request's name, then why.
  EXPECT_EQ(reply_to(R"({"op":"jack_connect","src":"a:1","dst":"b:1"})"),
            R"x({"kind":"error","message":"jack_connect: No such file or directory (os error 2)"})x");
  EXPECT_EQ(reply_to(R"({"op":"jack_disconnect","src":"a:1","dst":"b:1"})"),
            R"x({"kind":"error","message":"jack_disconnect: No such file or directory (os error 2)"})x");
}

TEST(ControlServerStart, BindFailuresNameTheirStep) {
  test::TempDir dir;
  struct Case {
    const char* bind;
    const char* context;
  };
  // localhost fails at parsing and the two addresses fail at binding; outermost() is the context
  // of the step that failed.
  for (auto c : {Case{"localhost", "parsing control_bind localhost"}, Case{"::1", "binding control UDP socket on [::1]:0"},
                 Case{"192.0.2.1", "binding control UDP socket on 192.0.2.1:0"}}) {
    auto config = test_config(dir);
    config.control_bind = c.bind;
    auto [commands, command_receiver] = broadcast::CommandChannel::open();
    auto [reload, reload_receiver] = ReloadChannel::open();
    auto scene = std::make_shared<engine::LiveScene>(config::default_scene(config), 1, 48000);
    try {
      // The constructor binds the socket at once, so a failure throws from here.
      ControlServer server(config, ControlLinks{scene, commands, reload});
      ADD_FAILURE() << c.bind << " was bound";
    } catch (const Error& e) {
      EXPECT_EQ(e.outermost(), c.context);
    }
  }
}

TEST(ControlServerStart, AnOpenControlPlaneBeyondLoopbackIsWarnedAbout) {
  test::TempDir dir;
  auto& log = test::LogCapture::of("vantle_mixer::control");
  struct Case {
    const char* bind;
    bool token;
    bool warned;
  };
  for (auto c : {Case{"0.0.0.0", false, true}, Case{"0.0.0.0", true, false}, Case{"127.0.0.1", false, false},
                 Case{"127.3.2.1", false, false}}) {
    SCOPED_TRACE(std::string(c.bind) + (c.token ? " with a token" : ""));
    auto config = test_config(dir);
    config.control_bind = c.bind;
    auto [commands, command_receiver] = broadcast::CommandChannel::open();
    auto [reload, reload_receiver] = ReloadChannel::open();
    auto scene = std::make_shared<engine::LiveScene>(config::default_scene(config), 1, 48000);
    log.clear();
    ControlServer server(config, ControlLinks{scene, commands, reload,
                                              c.token ? std::make_shared<const protocol::ControlToken>(kSecret) : nullptr});
    const auto warnings = log.matching("anyone who reaches this port can control the mixer and make it write files");
    EXPECT_EQ(warnings.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      // The warning names the bound address and the port actually chosen.
      EXPECT_THAT(warnings[0], StartsWith("warning control plane on udp://0.0.0.0:" +
                                          std::to_string(server.local_endpoint().port())));
    }
  }
}

}  // namespace
}  // namespace vantle::control
