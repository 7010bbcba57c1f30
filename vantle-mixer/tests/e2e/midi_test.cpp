// The MIDI surface of the real binary on a real JACK server: key presses over UDP
// move the mixer's faders, reach a DAW stand-in (`oscdump`) as OSC and show in the
// state file; a reload leaves exactly one surface on the same port; a port that is
// taken leaves the mixer running without one. The same keys played by JACK's own
// sequencer into "midi_in" do exactly what they do over UDP, and JACK's MIDI monitor
// sees the LED feedback on "midi_out".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "support/eventually.hpp"
#include "support/mixer_fixture.hpp"
#include "util/json.hpp"

namespace vantle::test {
namespace {

using namespace std::chrono_literals;
using json::Json;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::uint8_t> note_on(std::uint8_t note, std::uint8_t velocity = 100) { return {0x90, note, velocity}; }

// Notes of the keys below.
constexpr std::uint8_t kSelectKey = 60, kTransportKey = 62, kIdleKey = 65;  // C4, D4, F4
constexpr std::uint8_t kMicKey = 72, kTapeKey = 74;                         // C5, D5
constexpr std::uint8_t kFaderUp = 84, kFaderDown = 86, kMuteToggle = 88;    // C6, D6, E6
constexpr std::uint8_t kPlay = 96;                                          // C7

class MidiOnJack : public MixerTest {
 protected:
  std::filesystem::path state_file(const char* name = "midi-state.json") const { return home_.path() / name; }

  MixerConfig surface(const char* state_name = "midi-state.json", bool jack_input = false) const {
    Json midi{{"listen_port", midi_port_},
              {"ardour_osc", "127.0.0.1:" + std::to_string(ardour_port_)},
              {"fader_step", 0.25},
              {"midi_state_file", state_file(state_name).string()},
              {"osc_feedback_port", feedback_port_},
              {"mode_keys", {{"C4", "channel_select"}, {"D4", "transport"}, {"F4", "idle"}}},
              {"channel_keys", {{"C5", "mic"}, {"D5", "tape"}}},
              {"channel_action_keys", {{"C6", "fader_up"}, {"D6", "fader_down"}, {"E6", "mute_toggle"}}},
              {"transport_keys", {{"C7", "play"}}}};
    if (jack_input) midi["jack_input"] = true;
    return config().channel(mono("mic").main(1.0)).channel(mono("tape").main(0.5)).midi(std::move(midi));
  }

  void press(std::uint8_t note) { send(note_on(note)); }
  void send(const std::vector<std::uint8_t>& bytes) {
    keyboard_.send_to(bytes, net::Endpoint::loopback(midi_port_));
  }

  std::uint16_t midi_port_ = free_udp_port(), ardour_port_ = free_udp_port(), feedback_port_ = free_udp_port();
  net::UdpSocket keyboard_ = net::UdpSocket::create();
};

TEST_F(MidiOnJack, KeysMoveFadersTellArdourAndShowInTheStateFile) {
  Process ardour(ProcessOptions{{"oscdump", "-L", std::to_string(ardour_port_)}, {}, ""});
  start(surface());
  ASSERT_TRUE(mixer_->wait_for_err("midi listener on udp://0.0.0.0:" + std::to_string(midi_port_), 5s))
      << mixer_->err();
  EXPECT_TRUE(eventually([&] {
    return read_json(state_file()) == Json::parse(R"({"channel":null,"last_key":null,"mode":"idle","recent_keys":[]})");
  }));

  // Anything else on the port first: the surface keeps working.
  send({});
  send({0x80, kSelectKey, 100});
  send({0x90, kSelectKey, 0});
  send(std::vector<std::uint8_t>(1500, 0x90));
  send({0xB0, 7, 127, 0x90, kSelectKey, 100});

  for (auto key : {kTransportKey, kSelectKey, kTapeKey, kFaderUp, kFaderUp, kMuteToggle}) press(key);
  EXPECT_TRUE(eventually([&] {
    Json tape = client_->request_until_answered({{"op", "get_state"}})["channels"][1];
    return tape["main"] == 1.0 && tape["main_muted"] == 1.0;
  })) << client_->request_until_answered({{"op", "get_state"}}).dump();
  EXPECT_EQ(client_->request_until_answered({{"op", "get_state"}})["channels"][0]["main"], 1.0);

  EXPECT_TRUE(eventually([&] {
    const Json s = read_json(state_file());
    return s.is_object() && s["mode"] == "channel_control" && s["channel"] == "tape" &&
           s["last_key"]["action"] == "mute_toggle";
  })) << read_file(state_file());
  const Json recent = read_json(state_file())["recent_keys"];
  ASSERT_EQ(recent.size(), 6u);
  EXPECT_EQ(recent[0]["action"], "mode:transport");
  EXPECT_EQ(recent[2]["action"], "select:tape");
  EXPECT_EQ(recent[2]["note"], "D5");

  press(kTransportKey);
  press(kPlay);
  EXPECT_TRUE(eventually([&] { return ardour.out().find("/transport_play") != std::string::npos; })) << ardour.out();
  const std::string osc = ardour.out();
  EXPECT_THAT(osc, HasSubstr("/strip/gain/2 f -2.49"));  // 0.75
  EXPECT_THAT(osc, HasSubstr("/strip/gain/2 f 0.000000\n"));
  EXPECT_THAT(osc, HasSubstr("/strip/mute/2 i 1\n"));
  EXPECT_TRUE(mixer_->wait_for_err("[midi] tape fader → 1.000 (0.0 dB → Ardour strip 2)", 5s)) << mixer_->err();
  EXPECT_TRUE(eventually([&] { return read_json(state_file())["mode"] == "transport"; }));
  EXPECT_EQ(read_json(state_file())["channel"], nullptr);
}

TEST_F(MidiOnJack, AReloadLeavesOneSurfaceOnTheSamePort) {
  start(surface("first-state.json"));
  ASSERT_TRUE(mixer_->wait_for_err("midi listener on", 5s)) << mixer_->err();
  press(kSelectKey);
  ASSERT_TRUE(eventually([&] { return read_json(state_file("first-state.json"))["channel"] == "mic"; }));

  for (int i = 0; i < 3; ++i) {
    Json answer = reload(surface("second-state.json"));
    ASSERT_EQ(answer["success"], true) << answer.dump() << mixer_->err();
  }
  std::this_thread::sleep_for(1s);  // the dropped Mixers' threads finish their last pass
  const auto names = threads();
  EXPECT_EQ(names.count("midi") ? names.at("midi") : 0, 1) << mixer_->err();
  EXPECT_EQ(names.count("midi-state-writ") ? names.at("midi-state-writ") : 0, 1);
  EXPECT_EQ(names.count("osc-feedback") ? names.at("osc-feedback") : 0, 1);
  EXPECT_THAT(mixer_->err(), Not(HasSubstr("midi thread failed to start")));
  EXPECT_THAT(mixer_->err(), Not(HasSubstr("osc feedback bind failed")));

  // The first file is left alone; the new surface starts at rest and serves the port.
  std::filesystem::remove(state_file("first-state.json"));
  EXPECT_EQ(read_json(state_file("second-state.json"))["mode"], "idle");
  press(kTransportKey);
  press(kIdleKey);
  press(kSelectKey);
  EXPECT_TRUE(eventually([&] {
    const Json s = read_json(state_file("second-state.json"));
    return s.is_object() && s["channel"] == "mic" && s["recent_keys"].size() == 3;
  })) << read_file(state_file("second-state.json"));
  EXPECT_FALSE(std::filesystem::exists(state_file("first-state.json")));
}

TEST_F(MidiOnJack, APortInUseLeavesTheMixerWithoutASurface) {
  auto taken = net::UdpSocket::create();
  taken.bind(net::Endpoint::any(midi_port_));
  start(surface());
  const std::string warning = "midi thread failed to start: binding MIDI listener on 0.0.0.0:" +
                              std::to_string(midi_port_) + ": Address already in use (os error 98)";
  ASSERT_TRUE(mixer_->wait_for_err(warning, 5s)) << mixer_->err();

  client_->send(Json{{"op", "set_fader"}, {"channel", "mic"}, {"bus", "main"}, {"gain", 0.3}});
  EXPECT_TRUE(eventually([&] { return client_->request_until_answered({{"op", "get_state"}})["channels"][0]["main"] == 0.3; }));
  const auto names = threads();
  EXPECT_FALSE(names.contains("midi"));
  EXPECT_FALSE(names.contains("midi-state-writ"));
  EXPECT_FALSE(names.contains("osc-feedback"));
  EXPECT_FALSE(std::filesystem::exists(state_file()));
}

// What a run of keys left behind: both channels' main faders and mutes as "get_state"
// shows them, and the surface's mode, channel and keys as its state file does.
Json outcome(const Json& state, const Json& midi_state) {
  Json keys = Json::array();
  for (const auto& key : midi_state["recent_keys"]) keys.push_back({key["note"], key["velocity"], key["action"]});
  Json faders = Json::array();
  for (const auto& channel : state["channels"]) faders.push_back({channel["main"], channel["main_muted"]});
  return {{"faders", faders}, {"mode", midi_state["mode"]}, {"channel", midi_state["channel"]}, {"keys", keys}};
}

struct KeyRun {
  const char* name;
  std::vector<std::uint8_t> notes;
  Json faders;  // [[main, main_muted] of mic, of tape] afterwards
  const char* mode;
  Json channel;
};

void PrintTo(const KeyRun& run, std::ostream* os) { *os << run.name; }

class MidiFromJack : public MidiOnJack {
 protected:
  // A mixer whose surface also listens on JACK; returns once the surface is up (the
  // control plane answers before it).
  void start_with_jack_input() {
    start(surface("midi-state.json", /*jack_input=*/true));
    ASSERT_TRUE(mixer_->wait_for_err("midi input on JACK port midi_in", 10s)) << mixer_->err();
  }

  // Velocity 64 and a Note Off after each key, as the sequencer plays them.
  Json play_over_udp(const std::vector<std::uint8_t>& notes) {
    for (auto note : notes) {
      send(note_on(note, 64));
      send({0x80, note, 64});
    }
    return settled(notes.size());
  }

  Json play_on_jack(const std::vector<std::uint8_t>& notes) {
    // One loop a minute long, the keys 100 ms apart after a lead-in that leaves time to
    // wire the sequencer to the mixer; it is stopped before the loop comes round again.
    std::vector<std::string> argv = {"jack_midiseq", "keys", "2880000"};
    for (std::size_t i = 0; i < notes.size(); ++i) {
      for (auto value : {96000 + 4800 * i, std::size_t{notes[i]}, std::size_t{2400}}) {
        argv.push_back(std::to_string(value));
      }
    }
    Process sequencer(ProcessOptions{jack_.client_command(argv), jack_.client_env(), ""});
    connect("keys:out", "desk:midi_in");
    return settled(notes.size());
  }

  void connect(const std::string& from, const std::string& to) {
    ProcessOptions command{jack_.client_command({"jack_connect", from, to}), jack_.client_env(), ""};
    ASSERT_TRUE(eventually([&] { return Process::run(command, 5s).status == 0; }, 10s)) << from << " -> " << to;
  }

  // The outcome once the surface has taken `presses` keys.
  Json settled(std::size_t presses) {
    EXPECT_TRUE(eventually([&] {
      const Json s = read_json(state_file());
      return s.is_object() && s["recent_keys"].size() == presses;
    }, 15s)) << read_file(state_file()) << mixer_->err();
    std::this_thread::sleep_for(200ms);  // nothing more arrives
    return outcome(client_->request_until_answered({{"op", "get_state"}}), read_json(state_file()));
  }
};

// Each run of keys goes once over UDP and once through JACK, each on a fresh mixer.
class MidiKeysOverBothPaths : public MidiFromJack, public ::testing::WithParamInterface<KeyRun> {};

TEST_P(MidiKeysOverBothPaths, JackInputDoesWhatUdpDoes) {
  const KeyRun& run = GetParam();
  start_with_jack_input();
  const Json over_udp = play_over_udp(run.notes);
  stop();
  std::filesystem::remove(state_file());

  start_with_jack_input();
  const Json on_jack = play_on_jack(run.notes);

  EXPECT_EQ(on_jack, over_udp);
  EXPECT_EQ(on_jack["faders"], run.faders) << on_jack.dump();
  EXPECT_EQ(on_jack["mode"], run.mode);
  EXPECT_EQ(on_jack["channel"], run.channel);
  EXPECT_EQ(on_jack["keys"].size(), run.notes.size());
}

INSTANTIATE_TEST_SUITE_P(
    Keys, MidiKeysOverBothPaths,
    ::testing::Values(
        KeyRun{"select the first channel and raise it", {kSelectKey, kFaderUp},
               Json::parse("[[1.25, 0.0], [0.5, 0.0]]"), "channel_control", "mic"},
        KeyRun{"pick a channel, take it down to nothing and mute it",
               {kTransportKey, kSelectKey, kTapeKey, kFaderDown, kFaderDown, kMuteToggle},
               Json::parse("[[1.0, 0.0], [0.0, 1.0]]"), "channel_control", "tape"},
        KeyRun{"keys the mode has no use for", {kFaderUp, kMicKey, kTransportKey, kTapeKey},
               Json::parse("[[1.0, 0.0], [0.5, 0.0]]"), "transport", nullptr},
        KeyRun{"back to rest after two steps", {kSelectKey, kFaderUp, kFaderUp, kIdleKey},
               Json::parse("[[1.5, 0.0], [0.5, 0.0]]"), "idle", nullptr}),
    [](const auto& info) { return "Run" + std::to_string(info.index); });

// The note and velocity of each Note On that `jack_midi_dump` printed.
std::vector<std::pair<int, int>> leds_seen(const std::string& dump) {
  std::vector<std::pair<int, int>> leds;
  for (const auto& line : lines_of(dump)) {
    std::istringstream in(line.substr(line.find(':') + 1));
    unsigned status = 0, note = 0, velocity = 0;
    if (in >> std::hex >> status >> note >> velocity && status == 0x90) {
      leds.emplace_back(static_cast<int>(note), static_cast<int>(velocity));
    }
  }
  return leds;
}

TEST_F(MidiFromJack, TheControllerSeesTheModeAndTheChannelLight) {
  start_with_jack_input();
  press(kSelectKey);  // mic, before anything listens
  ASSERT_TRUE(eventually([&] { return read_json(state_file())["channel"] == "mic"; }));

  Process monitor(ProcessOptions{jack_.client_command({"jack_midi_dump", "leds"}), jack_.client_env(), ""});
  connect("desk:midi_out", "leds:input");
  // Wired up: the whole picture, then what each key changes.
  std::vector<std::pair<int, int>> expected = {
      {kSelectKey, 127}, {kTransportKey, 0}, {kIdleKey, 0}, {kMicKey, 127}, {kTapeKey, 0}};
  std::this_thread::sleep_for(300ms);
  press(kTransportKey);
  expected.insert(expected.end(), {{kSelectKey, 0}, {kTransportKey, 127}, {kMicKey, 0}});
  press(kSelectKey);
  press(kTapeKey);
  expected.insert(expected.end(), {{kSelectKey, 127}, {kTransportKey, 0}, {kTapeKey, 127}});
  press(kFaderUp);  // moves a fader, no light
  ASSERT_TRUE(eventually([&] { return read_json(state_file())["recent_keys"].size() == 5; }))
      << read_file(state_file());
  EXPECT_TRUE(eventually([&] { return leds_seen(monitor.out()).size() >= expected.size(); })) << monitor.out();
  std::this_thread::sleep_for(300ms);  // and nothing more
  EXPECT_EQ(leds_seen(monitor.out()), expected) << monitor.out();
}

}  // namespace
}  // namespace vantle::test
