/*
 * Exercises the conversion between the mixer `Config` and JSON in both directions. Reading goes
 * through `config_from_json_text` (text) or `config_from_json` (parsed JSON); writing goes through
 * `config_to_json_text` or `config_to_json`, whose float form can be shortest or widened. Reader
 * failures arrive as thrown `Error`s whose joined message carries the path to the bad member.
 * `unknown_members` and `unknown_plugin_members` take both a parsed document and the config read
 * from it, and return the names the reader ignored. Round-trip tests check that writing and
 * reading again gives an equal config and identical text, down to float bit patterns.
 */
#include "config/config_json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace vantle::config {
namespace {

// A channel named `id` with its defaults, changed by `tweak`.
ChannelConfig channel(std::string id, const std::function<void(ChannelConfig&)>& tweak = {}) {
  // Starts from every channel default, so a test only spells out the members it changes.
  ChannelConfig c;
  c.id = std::move(id);
  // An empty std::function is skipped, because calling it would throw std::bad_function_call. The
  // tweak runs after the id is set, so it may also replace the id.
  if (tweak) tweak(c);
  return c;
}

// Turns a read failure into its joined message so a test can compare plain strings. Returns the
// "(no error)" sentinel when the text parses, so an unexpected success shows up as a mismatch
// rather than a crash.
std::string read_error(const std::string& text) {
  try {
    // The parsed config is discarded, because only the throw matters here. Exceptions other than
    // `Error` are not caught and fail the calling test.
    config_from_json_text(text);
  } catch (const Error& e) {
    return e.joined();
  }
  return "(no error)";
}

// Every field away from its default, every plugin kind, every list and map filled.
Config rich_config() {
  // Picks values that stress the writer. The float sum 0.1f + 0.2f and the values 1e-5f and
  // 3.0e12f need exact float printing. A label with quotes and non-ASCII letters needs escaping.
  // 18446744073709551615 is the largest 64-bit unsigned value.
  Config c;
  c.jack_name = "studio-b";
  c.control_port = 20001;
  c.control_bind = "0.0.0.0";
  c.broadcast_port = 6000;
  c.broadcast_frames = 256;
  c.meters_file = "/srv/state/meters.json";
  c.gains_file = "/srv/state/gains.json";
  c.scenes_file = "/srv/state/scenes.json";
  c.relay_assignments_file = "/srv/state/relays.json";
  c.session_delay_file = "/srv/state/delays.json";
  c.ramp_ms = 40;
  // Aggregate order is id, label, kind, main_gain, main_muted, monitor_gain, cue_gain, pan,
  // ingest_slot. This is the same order the writer emits the members in.
  c.channels = {
      {"mic", "Host mic", ChannelKind::kMono, 0.8f, true, 0.05f, 0.3f, -0.25f, 0},
      {"phone", "", ChannelKind::kStereo, 1.5f, false, 0.0f, 1.0f, 1.0f, std::nullopt},
      {"guest \"ü\"", "Gäst", ChannelKind::kStereo, 1e-5f, false, 3.0e12f, 0.1f + 0.2f, -1.0f, 18446744073709551615u},
  };
  // A reference, so each assignment below edits `c.buses` itself.
  BusConfig& b = c.buses;
  b.main = {"pgm_l", "pgm_r"};
  b.main_gain = 0.9f;
  b.monitor = {"mon_l", "mon_r"};
  b.monitor_gain = 0.7f;
  b.cue = {"cue_l", "cue_r"};
  b.cue_gain = 0.6f;
  b.main_relay = {"mr_l", "mr_r"};
  b.main_relay_gain = 0.5f;
  // The relay switches default to on (see the stored layout below), so false moves them off their
  // default.
  b.main_relay_on = false;
  b.monitor_relay = {"monr_l", "monr_r"};
  b.monitor_relay_gain = 0.4f;
  b.monitor_relay_on = false;
  b.cue_relay = {"cuer_l", "cuer_r"};
  b.cue_relay_gain = 0.3f;
  b.cue_relay_on = false;
  PluginConfig echo;
  echo.kind = PluginKind::kEcho;
  echo.delay_ms = 350.0f;
  echo.feedback = 0.45f;
  echo.mix = 0.2f;
  PluginConfig reverb;
  reverb.kind = PluginKind::kReverb;
  reverb.wet_mix = 0.15f;
  reverb.decay = 0.9f;
  PluginConfig high_pass;
  high_pass.kind = PluginKind::kHighPass;
  high_pass.freq_hz = 80.0f;
  high_pass.q = 0.5f;
  // Copying keeps high_pass's q of 0.5, so only the kind and frequency differ between the two
  // filters.
  PluginConfig low_pass = high_pass;
  low_pass.kind = PluginKind::kLowPass;
  low_pass.freq_hz = 12000.0f;
  PluginConfig mid_pass = high_pass;
  mid_pass.kind = PluginKind::kMidPass;
  mid_pass.freq_hz = 1000.0f;
  mid_pass.q = 2.0f;
  PluginConfig delay;
  delay.kind = PluginKind::kDelay;
  delay.delay_ms = 12.5f;
  // The echo config appears in two chains. The cue chain mixes three kinds, so order within a list
  // must survive the round trip.
  b.main_dsp.plugins = {echo, reverb};
  b.monitor_dsp.plugins = {high_pass, low_pass};
  b.cue_dsp.plugins = {mid_pass, delay, echo};
  c.autoconnect = {{"system:capture_1", "studio-b:mic_in"}, {"studio-b:out_1", "system:playback_1"}};
  c.ingest.slot_count = 8;
  c.ingest.sender = {{"remote-a", 2, 0}, {"remote-b", 255, 18446744073709551615u}};
  c.ingest.jitter_ms = 20;
  c.local_relay_sink = {{"booth", "Booth", {"booth_l", "booth_r"}, "cue"}, {"lobby", "", {"lob_l", "lob_r"}, "main"}};
  MidiConfig m;
  m.listen_port = 20999;
  m.ardour_osc = "10.0.0.5:3819";
  // The largest 64-bit value, checking that the timeout is written without precision loss through
  // a double.
  m.idle_timeout_ms = 18446744073709551615u;
  m.fader_step = 0.02f;
  // The default is a path (see MidiStateFileDefaultsOnlyWhenMissing), so nullopt here is a real
  // change. It must come back as null rather than the default.
  m.midi_state_file = std::nullopt;
  m.osc_feedback_port = 8000;
  m.mode_keys = {{"C4", "fader"}, {"D4", "mute"}};
  m.channel_keys = {{"C3", "mic"}};
  m.channel_action_keys = {{"E3", "toggle_mute"}};
  m.transport_keys = {{"A4", "play"}, {"B4", "stop"}};
  m.navigation_keys = {{"F4", "marker_next"}};
  c.midi = m;
  // Aggregate order is enabled, group_addr, group_port, ttl.
  c.multicast = {true, "239.1.2.3", 7000, 4};
  return c;
}

// `channels` is the one required member (see the `{}` error case). An empty list with nothing else
// equals a default-constructed Config.
TEST(ConfigJsonRead, MinimalDocumentIsTheDefault) {
  EXPECT_EQ(config_from_json_text(R"({"channels": []})"), Config{});
  // Whitespace around the object, including CR LF, is accepted.
  EXPECT_EQ(config_from_json_text(" \n\t{\"channels\":[]}\r\n "), Config{});
}

// Documents that omit or null members read as the default with a few changes.
TEST(ConfigJsonRead, MissingMembersTakeTheirDefaults) {
  // `expect` edits a default Config into the expected result, so each case states only its
  // differences from the default.
  struct Case {
    const char* name;
    const char* document;
    std::function<void(Config&)> expect;
  };
  const Case cases[] = {
      {"channel with only an id", R"({"channels": [{"id": "mic"}]})",
       [](Config& c) { c.channels = {channel("mic")}; }},
      {"channel members in another order, ints for floats, null slot",
       R"({"channels": [{"ingest_slot": null, "pan": -1, "kind": "mono", "id": "m", "main_gain": 2}]})",
       [](Config& c) {
         // The document gives pan and main_gain as JSON integers, which must read as the floats
         // -1.0 and 2.0. A null ingest_slot equals the default.
         c.channels = {channel("m", [](ChannelConfig& ch) {
           ch.kind = ChannelKind::kMono;
           ch.main_gain = 2.0f;
           ch.pan = -1.0f;
         })};
       }},
      {"buses with only main_gain", R"({"channels": [], "buses": {"main_gain": 0.5}})",
       [](Config& c) { c.buses.main_gain = 0.5f; }},
      {"explicit null midi", R"({"channels": [], "midi": null})", [](Config&) {}},
      {"empty midi object", R"({"channels": [], "midi": {}})", [](Config& c) { c.midi = MidiConfig{}; }},
      {"midi with null state file and port",
       R"({"channels": [], "midi": {"midi_state_file": null, "osc_feedback_port": null}})",
       [](Config& c) {
         // An empty midi object already gives the default state-file path, so the explicit null
         // must be applied on top. A null osc_feedback_port matches the default, which is absent.
         c.midi = MidiConfig{};
         c.midi->midi_state_file = std::nullopt;
       }},
      {"echo with no parameters", R"({"channels": [], "buses": {"cue_dsp": {"plugins": [{"type": "echo"}]}}})",
       [](Config& c) { c.buses.cue_dsp.plugins = {PluginConfig{}}; }},
      {"filter with only freq_hz", R"({"channels": [], "buses": {"main_dsp": {"plugins": [
         {"freq_hz": 100, "type": "low_pass"}]}}})",
       [](Config& c) {
         // q is not given, so it keeps the plugin default of 0.707 shown in the plugin-layout
         // test.
         c.buses.main_dsp.plugins = {PluginConfig{.kind = PluginKind::kLowPass, .freq_hz = 100.0f}};
       }},
      {"dsp object without plugins", R"({"channels": [], "buses": {"main_dsp": {}}})", [](Config&) {}},
      {"ingest with senders only", R"({"channels": [], "ingest": {"sender": [
         {"name": "a", "channels": 2, "start_slot": 4}]}})",
       [](Config& c) { c.ingest.sender = {{"a", 2, 4}}; }},
      {"sink with required members only", R"({"channels": [], "local_relay_sink": [
         {"name": "b", "ports": ["l", "r"]}]})",
       [](Config& c) { c.local_relay_sink = {{"b", "", {"l", "r"}, "main"}}; }},
      {"multicast partly given", R"({"channels": [], "multicast": {"enabled": true}})",
       [](Config& c) { c.multicast.enabled = true; }},
      {"unknown members anywhere", R"({"channels": [{"id": "x", "comment": [1, {"a": null}]}], "_note": "hi",
         "buses": {"extra": 1}, "midi": {"x": true}})",
       [](Config& c) {
         // Unknown members are skipped at every level, even inside arrays. A midi object holding
         // only unknown members still makes a default MidiConfig, not a null one.
         c.channels = {channel("x")};
         c.midi = MidiConfig{};
       }},
      {"largest values of each width", R"({"channels": [], "control_port": 65535, "ramp_ms": 4294967295,
         "ingest": {"slot_count": 18446744073709551615}, "multicast": {"ttl": 4294967295}})",
       [](Config& c) {
         // Each value is the top of its width: 16 bits for the port, 32 bits for ramp_ms and ttl,
         // 64 bits for slot_count.
         c.control_port = 65535;
         c.ramp_ms = 4294967295u;
         c.ingest.slot_count = 18446744073709551615u;
         c.multicast.ttl = 4294967295u;
       }},
  };
  // Each case gets its own default Config, so one case's edits cannot leak into the next.
  for (const auto& tc : cases) {
    Config expected;
    tc.expect(expected);
    // A throw becomes a named failure rather than aborting the test, so the remaining cases still
    // run.
    try {
      EXPECT_EQ(config_from_json_text(tc.document), expected) << tc.name;
    } catch (const Error& e) {
      ADD_FAILURE() << tc.name << ": " << e.joined();
    }
  }
}

// A missing key and an explicit null mean different things here. Missing takes the default path,
// while null clears it.
TEST(ConfigJsonRead, MidiStateFileDefaultsOnlyWhenMissing) {
  const Config missing = config_from_json_text(R"({"channels": [], "midi": {"listen_port": 1}})");
  // ASSERT stops the test before `missing.midi` is dereferenced if the section came back null.
  ASSERT_TRUE(missing.midi.has_value());
  EXPECT_EQ(missing.midi->midi_state_file, std::optional<std::string>("/home/vantle/mixer-state/midi-state.json"));
  const Config null = config_from_json_text(R"({"channels": [], "midi": {"midi_state_file": null}})");
  EXPECT_EQ(null.midi->midi_state_file, std::nullopt);
}

// Messages prefix the path to the failing record, such as "channels[1]:" or
// "buses.main_dsp.plugins[0]:". Top-level problems carry no prefix.
TEST(ConfigJsonRead, ErrorsNameTheProblemAndWhereItIs) {
  struct Case {
    const char* document;
    const char* message;
  };
  // Several cases probe boundaries. 18446744073709551616 is one past the 64-bit maximum, so it is
  // read as a double and rejected as not an unsigned integer. 1e39 is above the largest 32-bit
  // float. low_pass requires freq_hz and delay requires delay_ms, while a bare echo is accepted. A
  // duplicate key is reported without a path prefix.
  const Case cases[] = {
      {"{}", "missing field `channels`"},
      {"[]", "invalid type: expected a configuration object, got an array"},
      {R"({"channels": {}})", "invalid type for `channels`: expected an array, got an object"},
      {R"({"channels": [], "control_port": 70000})",
       "invalid value for `control_port`: 70000 is out of range (at most 65535)"},
      {R"({"channels": [], "broadcast_port": -1})",
       "invalid type for `broadcast_port`: expected an unsigned integer, got -1"},
      {R"({"channels": [], "ramp_ms": 1.5})", "invalid type for `ramp_ms`: expected an unsigned integer, got 1.5"},
      {R"({"channels": [], "jack_name": null})", "invalid type for `jack_name`: expected a string, got null"},
      {R"({"channels": [], "buses": null})", "invalid type for `buses`: expected an object, got null"},
      {R"({"channels": [], "midi": 5})", "invalid type for `midi`: expected an object or null, got 5"},
      {R"({"channels": [{"id": "a"}, 5]})", "channels[1]: invalid type: expected a channel object, got 5"},
      {R"({"channels": [{"id": "a"}, {"label": "b"}]})", "channels[1]: missing field `id`"},
      {R"({"channels": [{"id": "a", "kind": "Stereo"}]})",
       "channels[0]: invalid value for `kind`: expected \"stereo\" or \"mono\", got \"Stereo\""},
      {R"({"channels": [{"id": "a", "main_muted": 1}]})",
       "channels[0]: invalid type for `main_muted`: expected a boolean, got 1"},
      {R"({"channels": [{"id": "a", "pan": "left"}]})",
       "channels[0]: invalid type for `pan`: expected a number, got \"left\""},
      {R"({"channels": [{"id": "a", "main_gain": 1e39}]})",
       "channels[0]: invalid value for `main_gain`: 1e+39 is out of range for a 32-bit float"},
      {R"({"channels": [{"id": "a", "ingest_slot": 18446744073709551616}]})",
       "channels[0]: invalid type for `ingest_slot`: expected an unsigned integer, got 1.8446744073709552e+19"},
      {R"({"channels": [], "buses": {"main": ["a", "b", "c"]}})",
       "buses: invalid length for `main`: expected an array of two strings, got 3 elements"},
      {R"({"channels": [], "buses": {"cue_relay": ["a"]}})",
       "buses: invalid length for `cue_relay`: expected an array of two strings, got 1 elements"},
      {R"({"channels": [], "buses": {"monitor": ["a", 2]}})",
       "buses: invalid type for `monitor[1]`: expected a string, got 2"},
      {R"({"channels": [], "buses": {"monitor": "a"}})",
       "buses: invalid type for `monitor`: expected an array of two strings, got \"a\""},
      {R"({"channels": [], "buses": {"main_dsp": {"plugins": [{"type": "low_pass"}]}}})",
       "buses.main_dsp.plugins[0]: missing field `freq_hz`"},
      {R"({"channels": [], "buses": {"cue_dsp": {"plugins": [{"type": "echo"}, {"type": "delay"}]}}})",
       "buses.cue_dsp.plugins[1]: missing field `delay_ms`"},
      {R"({"channels": [], "buses": {"monitor_dsp": {"plugins": [{"type": "chorus"}]}}})",
       "buses.monitor_dsp.plugins[0]: unknown plugin type \"chorus\", expected one of echo, reverb, high_pass, "
       "low_pass, mid_pass, delay"},
      {R"({"channels": [], "buses": {"main_dsp": {"plugins": [{"freq_hz": 1}]}}})",
       "buses.main_dsp.plugins[0]: missing field `type`"},
      {R"({"channels": [], "buses": {"main_dsp": {"plugins": {}}}})",
       "buses.main_dsp: invalid type for `plugins`: expected an array, got an object"},
      {R"({"channels": [], "autoconnect": [{"src": "a"}]})", "autoconnect[0]: missing field `dst`"},
      {R"({"channels": [], "ingest": {"sender": [{"name": "a", "channels": 256, "start_slot": 0}]}})",
       "ingest.sender[0]: invalid value for `channels`: 256 is out of range (at most 255)"},
      {R"({"channels": [], "ingest": {"sender": [{"name": "a", "channels": 1}]}})",
       "ingest.sender[0]: missing field `start_slot`"},
      {R"({"channels": [], "local_relay_sink": [{"name": "a"}]})", "local_relay_sink[0]: missing field `ports`"},
      {R"({"channels": [], "midi": {"osc_feedback_port": 65536}})",
       "midi: invalid value for `osc_feedback_port`: 65536 is out of range (at most 65535)"},
      {R"({"channels": [], "midi": {"mode_keys": {"C4": 1}}})",
       "midi: invalid type for `mode_keys.C4`: expected a string, got 1"},
      {R"({"channels": [], "midi": {"fader_step": null}})",
       "midi: invalid type for `fader_step`: expected a number, got null"},
      {R"({"channels": [], "multicast": {"ttl": 4294967296}})",
       "multicast: invalid value for `ttl`: 4294967296 is out of range (at most 4294967295)"},
      {R"({"channels": [{"id": "a", "id": "b"}]})", "duplicate field `id`"},
  };
  // The offending document is streamed with a failure, so a mismatch names the case.
  for (const auto& tc : cases) EXPECT_EQ(read_error(tc.document), tc.message) << tc.document;
}

// The texts are: empty input, an unclosed object, a second value after the first, a trailing
// comma, and extra bytes ahead of the opening brace. Each must be refused.
TEST(ConfigJsonRead, MalformedTextIsRefusedWithItsPosition) {
  for (const char* text : {"", "{\"channels\": []", "{\"channels\": []} {}", "{\"channels\": [],}",
                           "\xEF\xBB\xBF{\"channels\": []}"}) {
    const std::string message = read_error(text);
    EXPECT_NE(message, "(no error)") << text;
    // Only the position prefix is checked. Every text here fails on its single line, so the exact
    // column is left open.
    EXPECT_NE(message.find("line 1, column"), std::string::npos) << message;
  }
}

// Pins the written text byte for byte. It uses two-space indentation, members in a fixed order,
// and floats with a decimal point (1.0, 0.0). Empty arrays and maps are written as [] and {}, and
// there is no trailing newline. jitter_ms and jack_input are left out because they are off.
TEST(ConfigJsonWrite, ExactStoredLayout) {
  Config c;
  c.jack_name = "studio";
  c.ramp_ms = 40;
  c.channels = {{"mic", "Mic 1", ChannelKind::kMono, 0.8f, true, 0.05f, 0.0f, -0.25f, 3}, channel("aux")};
  c.buses.main_dsp.plugins = {PluginConfig{.kind = PluginKind::kDelay, .delay_ms = 200.0f}};
  c.buses.cue_relay_on = false;
  c.autoconnect = {{"system:capture_1", "studio:mic_in"}};
  // Aggregate order is slot_count, then the sender list of name, channels, start_slot.
  c.ingest = {4, {{"desk", 2, 0}}};
  c.midi = MidiConfig{};
  c.midi->midi_state_file = std::nullopt;
  c.midi->osc_feedback_port = 9000;
  // The keys are inserted as C4 then A3, but the expected text lists A3 first. The written map
  // follows key order, not insertion order.
  c.midi->mode_keys = {{"C4", "fader"}, {"A3", "mute"}};
  c.multicast.enabled = true;

  const std::string expected = R"({
  "jack_name": "studio",
  "control_port": 19997,
  "control_bind": "127.0.0.1",
  "broadcast_port": 5005,
  "broadcast_frames": 160,
  "meters_file": "/home/vantle/mixer-state/meters.json",
  "gains_file": "/home/vantle/mixer-state/gains.json",
  "scenes_file": "/home/vantle/mixer-state/scenes.json",
  "relay_assignments_file": "/home/vantle/mixer-state/relay-assignments.json",
  "session_delay_file": "/home/vantle/mixer-state/session-delays.json",
  "ramp_ms": 40,
  "channels": [
    {
      "id": "mic",
      "label": "Mic 1",
      "kind": "mono",
      "main_gain": 0.8,
      "main_muted": true,
      "monitor_gain": 0.05,
      "cue_gain": 0.0,
      "pan": -0.25,
      "ingest_slot": 3
    },
    {
      "id": "aux",
      "label": "",
      "kind": "stereo",
      "main_gain": 1.0,
      "main_muted": false,
      "monitor_gain": 0.0,
      "cue_gain": 0.0,
      "pan": 0.0,
      "ingest_slot": null
    }
  ],
  "buses": {
    "main": [
      "out_1",
      "out_2"
    ],
    "main_gain": 1.0,
    "monitor": [
      "monitor_out_1",
      "monitor_out_2"
    ],
    "monitor_gain": 1.0,
    "cue": [
      "cue_out_1",
      "cue_out_2"
    ],
    "cue_gain": 1.0,
    "main_relay": [
      "main_relay_line_1",
      "main_relay_line_2"
    ],
    "main_relay_gain": 1.0,
    "main_relay_on": true,
    "monitor_relay": [
      "monitor_relay_line_1",
      "monitor_relay_line_2"
    ],
    "monitor_relay_gain": 1.0,
    "monitor_relay_on": true,
    "cue_relay": [
      "cue_relay_line_1",
      "cue_relay_line_2"
    ],
    "cue_relay_gain": 1.0,
    "cue_relay_on": false,
    "main_dsp": {
      "plugins": [
        {
          "type": "delay",
          "delay_ms": 200.0
        }
      ]
    },
    "monitor_dsp": {
      "plugins": []
    },
    "cue_dsp": {
      "plugins": []
    }
  },
  "autoconnect": [
    {
      "src": "system:capture_1",
      "dst": "studio:mic_in"
    }
  ],
  "ingest": {
    "slot_count": 4,
    "sender": [
      {
        "name": "desk",
        "channels": 2,
        "start_slot": 0
      }
    ]
  },
  "local_relay_sink": [],
  "midi": {
    "listen_port": 19999,
    "ardour_osc": "127.0.0.1:3819",
    "idle_timeout_ms": 3000,
    "fader_step": 0.05,
    "midi_state_file": null,
    "osc_feedback_port": 9000,
    "mode_keys": {
      "A3": "mute",
      "C4": "fader"
    },
    "channel_keys": {},
    "channel_action_keys": {},
    "transport_keys": {},
    "navigation_keys": {}
  },
  "multicast": {
    "enabled": true,
    "group_addr": "239.0.0.1",
    "group_port": 5006,
    "ttl": 1
  }
})";
  // Any change to defaults, member order, or number formatting breaks this comparison.
  EXPECT_EQ(config_to_json_text(c), expected);
}

// A default Config has no midi section and writes it as null. A default MidiConfig has a
// state-file path but no feedback port, which is written as null rather than omitted.
TEST(ConfigJsonWrite, AbsentOptionalsAreWrittenAsNull) {
  Config c;
  c.midi = MidiConfig{};
  const json::Json with_midi = config_to_json(c);
  EXPECT_EQ(with_midi["midi"]["midi_state_file"], "/home/vantle/mixer-state/midi-state.json");
  EXPECT_TRUE(with_midi["midi"]["osc_feedback_port"].is_null());
  const std::string text = config_to_json_text(Config{});
  // The search text includes the newline, indentation and trailing comma, so it checks formatting
  // as well as presence.
  EXPECT_NE(text.find("\n  \"midi\": null,\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  \"channels\": [],\n"), std::string::npos) << text;
}

// Each kind writes "type" first, then only its own parameters with their defaults. For example,
// echo writes delay_ms 200, feedback 0.3 and mix 0.25, while the filters write freq_hz 0 and q
// 0.707.
TEST(ConfigJsonWrite, PluginsWriteTypeFirstAndOnlyTheirOwnParameters) {
  struct Case {
    PluginKind kind;
    const char* json;
  };
  const Case cases[] = {
      {PluginKind::kEcho, R"({"type":"echo","delay_ms":200.0,"feedback":0.3,"mix":0.25})"},
      {PluginKind::kReverb, R"({"type":"reverb","wet_mix":0.3,"decay":0.5})"},
      {PluginKind::kHighPass, R"({"type":"high_pass","freq_hz":0.0,"q":0.707})"},
      {PluginKind::kLowPass, R"({"type":"low_pass","freq_hz":0.0,"q":0.707})"},
      {PluginKind::kMidPass, R"({"type":"mid_pass","freq_hz":0.0,"q":0.707})"},
      {PluginKind::kDelay, R"({"type":"delay","delay_ms":200.0})"},
  };
  for (const auto& tc : cases) {
    // `dump()` with no indent gives the compact form with no spaces, matching the literals above.
    EXPECT_EQ(plugin_to_json(PluginConfig{.kind = tc.kind}).dump(), tc.json);
    // Reading the compact form back must give a config equal to the default of that kind.
    EXPECT_EQ(plugin_from_json(json::parse(tc.json)), PluginConfig{.kind = tc.kind}) << tc.json;
  }
}

// Shortest form prints the shortest decimal that reads back to the same float. Widened prints the
// float's exact value as a double, so 0.8f becomes 0.800000011920929.
TEST(ConfigJsonWrite, WidenedFormShowsDoublePrecision) {
  Config c;
  c.channels = {channel("a", [](ChannelConfig& ch) { ch.main_gain = 0.8f; })};
  c.buses.main_dsp.plugins = {PluginConfig{.kind = PluginKind::kReverb, .wet_mix = 0.1f}};
  const json::Json shortest = config_to_json(c);
  const json::Json widened = config_to_json(c, FloatForm::kWidened);
  EXPECT_EQ(shortest["channels"][0]["main_gain"].dump(), "0.8");
  EXPECT_EQ(widened["channels"][0]["main_gain"].dump(), "0.800000011920929");
  EXPECT_EQ(widened["buses"]["main_dsp"]["plugins"][0]["wet_mix"].dump(), "0.10000000149011612");
  // Same members, same order, and both read back to the same configuration.
  EXPECT_EQ(config_from_json(widened), c);
  // Both forms narrow back to the same 32-bit value, so either can be stored without changing the
  // config.
  EXPECT_EQ(config_from_json(shortest), c);
}

// The second write must match the first text exactly, so loading and saving an unchanged file does
// not rewrite it.
TEST(ConfigJsonRoundTrip, RichConfigurationReadsBackEqual) {
  const Config original = rich_config();
  const std::string text = config_to_json_text(original);
  const Config read = config_from_json_text(text);
  EXPECT_EQ(read, original);
  EXPECT_EQ(config_to_json_text(read), text);
  EXPECT_EQ(config_from_json(config_to_json(original, FloatForm::kWidened)), original);
}

// jitter_ms is written only when non-zero, and a missing member reads back as 0. Old and new files
// stay interchangeable while the buffer is off.
TEST(ConfigJsonWrite, JitterBufferIsWrittenOnlyWhenOn) {
  Config c;
  c.ingest.slot_count = 2;
  EXPECT_FALSE(config_to_json(c)["ingest"].contains("jitter_ms"));
  c.ingest.jitter_ms = 30;
  EXPECT_EQ(config_to_json(c)["ingest"]["jitter_ms"], 30);
  EXPECT_EQ(config_from_json(config_to_json(c)).ingest.jitter_ms, 30u);
  EXPECT_EQ(config_from_json_text(R"({"channels": [], "ingest": {"slot_count": 1}})").ingest.jitter_ms, 0u);
}

// jack_input follows the same rule, written only when true. The integer 1 is rejected because the
// member must be a boolean.
TEST(ConfigJsonWrite, JackMidiInputIsWrittenOnlyWhenOn) {
  Config c;
  c.midi = MidiConfig{};
  EXPECT_FALSE(config_to_json(c)["midi"].contains("jack_input"));
  c.midi->jack_input = true;
  EXPECT_EQ(config_to_json(c)["midi"]["jack_input"], true);
  EXPECT_EQ(config_from_json(config_to_json(c)), c);
  EXPECT_FALSE(config_from_json_text(R"({"channels": [], "midi": {}})").midi->jack_input);
  // Any `Error` satisfies EXPECT_THROW; the message is not checked here.
  EXPECT_THROW(config_from_json_text(R"({"channels": [], "midi": {"jack_input": 1}})"), Error);
}

// A "//" member works as an in-file note when reading, but the writer keeps only known members, so
// the note is lost on the next save.
TEST(ConfigJsonRoundTrip, UnknownMembersAreDroppedOnRewrite) {
  const Config c = config_from_json_text(R"({"//": "studio B", "channels": [{"id": "a", "note": 1}]})");
  const std::string text = config_to_json_text(c);
  EXPECT_EQ(text.find("studio B"), std::string::npos);
  EXPECT_EQ(text.find("note"), std::string::npos);
  EXPECT_EQ(config_from_json_text(text), c);
}

// The file form must give back the exact 32-bit value, or every save would drift.
TEST(ConfigJsonUnknownMembers, TyposAreNamedByTheirPathAndKnownMembersNever) {
  struct Case {
    const char* name;
    std::string document;
    std::vector<std::string> unknown;
  };
  const std::vector<Case> cases = {
      {"nothing unknown, every kind of record present",
       R"({"jack_name": "x", "channels": [{"id": "mic", "kind": "mono", "ingest_slot": null, "label": "M"}],
           "buses": {"main_gain": 0.5, "cue_dsp": {"plugins": [{"type": "echo", "mix": 0.1}]}},
           "autoconnect": [{"src": "a", "dst": "b"}], "ingest": {"slot_count": 2, "sender": [{"name": "s",
           "channels": 2, "start_slot": 0}]}, "local_relay_sink": [{"name": "l", "ports": ["a", "b"]}],
           "midi": {"listen_port": 1, "midi_state_file": null, "mode_keys": {"C4": "idle", "D4": "x"}},
           "multicast": {"ttl": 2}})",
       {}},
      {"top level, in document order", R"({"contol_port": 1, "channels": [], "comment": "studio B"})",
       {"contol_port", "comment"}},
      {"inside lists and records",
       R"({"channels": [{"id": "a"}, {"id": "b"}, {"id": "c", "gian": 0.5}],
           "buses": {"main_dsp": {"plugins": [{"type": "delay", "delay_ms": 5, "feedback": 0.2}], "bypass": true}},
           "ingest": {"sender": [{"name": "s", "channels": 1, "start_slot": 0, "chanels": 2}]}, "multicast": {"enable": true},
           "midi": {"listen_prot": 5}})",
       {"channels[2].gian", "buses.main_dsp.plugins[0].feedback", "buses.main_dsp.bypass", "ingest.sender[0].chanels",
        "multicast.enable", "midi.listen_prot"}},
      // A null MIDI section has no members to look into.
      {"null records", R"({"channels": [], "midi": null})", {}},
      // Not written back when 0, yet a member of the ingest section all the same.
      {"jitter buffer off", R"({"channels": [], "ingest": {"jitter_ms": 0, "jiter_ms": 5}})", {"ingest.jiter_ms"}},
      {"JACK MIDI off", R"({"channels": [], "midi": {"jack_input": false, "jack_inptu": true}})", {"midi.jack_inptu"}},
  };
  // SCOPED_TRACE tags every failure inside the loop with the case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Json document = json::parse(c.document);
    const Config read = config_from_json(document);
    // Unknown names come back as paths in document order, with dots for records and [i] for list
    // items. The read config is passed alongside the document. A member such as "feedback" counts
    // as known only for plugin kinds that use it, which is why it is flagged on a delay.
    EXPECT_EQ(unknown_members(document, read), c.unknown);
  }
}

// An echo knows mix but not freq_hz, which belongs to the filter kinds. The typo and the foreign
// parameter are both reported, in document order.
TEST(ConfigJsonUnknownMembers, APluginsOwnParametersAreKnownOthersAreNot) {
  const json::Json echo = json::parse(R"({"type": "echo", "fedback": 0.4, "mix": 0.2, "freq_hz": 100})");
  EXPECT_EQ(unknown_plugin_members(echo, plugin_from_json(echo)), (std::vector<std::string>{"fedback", "freq_hz"}));
  const json::Json filter = json::parse(R"({"type": "low_pass", "freq_hz": 100, "q": 0.7})");
  EXPECT_TRUE(unknown_plugin_members(filter, plugin_from_json(filter)).empty());
}

TEST(ConfigJsonRoundTrip, EveryFiniteFloatReadsBackBitExact) {
  // The fixed values cover the extremes: largest finite, smallest normal, smallest denormal and
  // negative zero. 16777217.0f already rounds to a float neighbour, since 2^24 + 1 needs 25 bits.
  // 0.1f and 1/3 have no exact decimal form.
  std::vector<float> values = {std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                               std::numeric_limits<float>::min(), std::numeric_limits<float>::denorm_min(),
                               -0.0f, 16777217.0f, 0.1f, 1.0f / 3.0f};
  std::mt19937 random(20240611);
  // Random 32-bit patterns are reinterpreted as floats, skipping NaN and infinities, until there
  // are 20000 values. A fixed seed makes every run test the same set.
  while (values.size() < 20000) {
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
    if (std::isfinite(f)) values.push_back(f);
  }
  Config c;
  c.channels = {channel("x")};
  for (float f : values) {
    c.channels[0].pan = f;
    const Config back = config_from_json_text(config_to_json_text(c));
    // Comparing bit patterns catches a sign lost from -0.0, which float == would miss. ASSERT
    // stops at the first mismatch instead of flooding the log.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(back.channels[0].pan), std::bit_cast<std::uint32_t>(f))
        << json::format_f32(f);
  }
}

// Equality compares the kind and then only that kind's parameters. An echo ignores freq_hz and q,
// and a delay ignores feedback, but the same frequency under two filter kinds is still unequal.
TEST(PluginConfigEquality, ComparesOnlyTheParametersOfTheKind) {
  const PluginConfig echo{.kind = PluginKind::kEcho};
  EXPECT_EQ(echo, (PluginConfig{.kind = PluginKind::kEcho, .freq_hz = 500.0f, .q = 3.0f}));
  EXPECT_NE(echo, (PluginConfig{.kind = PluginKind::kEcho, .mix = 0.5f}));
  EXPECT_NE(echo, (PluginConfig{.kind = PluginKind::kDelay}));
  const PluginConfig delay{.kind = PluginKind::kDelay, .delay_ms = 10.0f};
  EXPECT_EQ(delay, (PluginConfig{.kind = PluginKind::kDelay, .delay_ms = 10.0f, .feedback = 0.9f}));
  EXPECT_NE((PluginConfig{.kind = PluginKind::kLowPass, .freq_hz = 100.0f}),
            (PluginConfig{.kind = PluginKind::kHighPass, .freq_hz = 100.0f}));
  const PluginConfig nan_filter{.kind = PluginKind::kMidPass, .freq_hz = std::numeric_limits<float>::quiet_NaN()};
  // A NaN frequency makes a filter unequal to itself, so its own parameters are compared with
  // float ==.
  EXPECT_NE(nan_filter, nan_filter);
}

}  // namespace
}  // namespace vantle::config
