// The control protocol's wire form: what is accepted as a request, and the exact
// bytes of replies and relay messages that operators' tools and relays parse.
#include "protocol/control.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config_json.hpp"
#include "util/error.hpp"

namespace vantle::protocol {
namespace {

using config::Bus;

using ::testing::HasSubstr;

// `variant` is the index of the expected alternative in the request variant, so reordering that
// variant changes these numbers.
struct Accepted {
  const char* datagram;
  std::size_t variant;
};

// Unknown extra fields, any member order and whitespace around the object are all accepted.
// reset_loudness with an unknown bus still decodes, because the bus is refused later by the
// handler.
TEST(ControlProtocol, AcceptsWellFormedRequests) {
  const Accepted cases[] = {
      {R"({"op":"get_state","extra":[1,2]})", 3},
      {R"({"channel":"mic","gain":0.5,"op":"set_fader","bus":"main"})", 5},
      {R"({"op":"set_pan","channel":"mic","pan":-1})", 6},
      {R"({"op":"set_mute","channel":"mic","bus":"cue","muted":false})", 7},
      {"  {\"op\":\"get_config\"}\r\n\t ", 0},
      {R"({"op":"reload_config","config":"a string is passed on"})", 13},
      {R"({"op":"set_bus_dsp","bus":"cue","plugins":[]})", 14},
      {R"({"op":"set_bus_dsp","bus":"main","plugins":[{"type":"low_pass","freq_hz":800}]})", 14},
      {R"({"op":"relay_bye","name":"booth"})", 21},
      {R"({"op":"get_loudness","bus":"main"})", 22},
      {R"({"op":"reset_loudness"})", 23},
      {R"({"bus":"cue","op":"reset_loudness"})", 23},
      {R"({"op":"reset_loudness","bus":"studio"})", 23},  // the handler refuses it, with a reply
  };
  for (const auto& c : cases) {
    try {
      // A thrown Error becomes a failure that names its datagram, so the loop goes on to the
      // remaining cases.
      EXPECT_EQ(decode_request(c.datagram).index(), c.variant) << c.datagram;
    } catch (const Error& e) {
      ADD_FAILURE() << c.datagram << ": " << e.what();
    }
  }
}

TEST(ControlProtocol, DecodesFieldValues) {
  // An integer JSON number is accepted for a float field: gain 2 decodes as 2.0f.
  auto fader = std::get<SetFader>(decode_request(R"({"op":"set_fader","channel":"mic","bus":"monitor","gain":2})"));
  EXPECT_EQ(fader.channel, "mic");
  EXPECT_EQ(fader.bus, "monitor");
  EXPECT_EQ(fader.gain, 2.0f);
  auto dsp = std::get<SetBusDsp>(
      decode_request(R"({"op":"set_bus_dsp","bus":"main","plugins":[{"type":"echo","delay_ms":120,"feedback":0.5}]})"));
  ASSERT_EQ(dsp.plugins.size(), 1u);
  EXPECT_EQ(dsp.plugins[0].kind, config::PluginKind::kEcho);
  EXPECT_EQ(dsp.plugins[0].delay_ms, 120.0f);
  EXPECT_EQ(dsp.plugins[0].feedback, 0.5f);
  // A scene request must carry every channel and bus field, as the refused case with only a name
  // shows.
  auto scene = std::get<SetScene>(decode_request(
      R"({"op":"set_scene","scene":{"name":"x","channels":[{"main":1,"monitor":0,"cue":0,"main_muted":0,"monitor_muted":0,"cue_muted":1}],
          "main_gain":1,"monitor_gain":1,"cue_gain":1,"main_relay_gain":1,"main_relay_on":true,"monitor_relay_gain":1,
          "monitor_relay_on":false,"cue_relay_gain":0.5,"cue_relay_on":true}})"));
  EXPECT_EQ(scene.scene.name, "x");
  EXPECT_EQ(scene.scene.channels.at(0).muted[Bus::kCue], 1.0f);
  EXPECT_FALSE(scene.scene.buses[Bus::kMonitor].relay_on);
  EXPECT_EQ(std::get<ResetLoudness>(decode_request(R"({"op":"reset_loudness","bus":"cue"})")).bus, "cue");
  // Leaving out the bus yields nullopt, while an explicit null is refused below.
  EXPECT_EQ(std::get<ResetLoudness>(decode_request(R"({"op":"reset_loudness"})")).bus, std::nullopt);
}

// `reason` must appear in the error text. An empty reason only requires that the request be
// refused.
TEST(ControlProtocol, RefusesMalformedRequests) {
  struct Refused {
    std::string datagram;
    const char* reason;
  };
  // Cases cover a wrong JSON type for a field, a number beyond float range, duplicate keys,
  // trailing data after the object, a non-object top level, empty input, invalid UTF-8, a leading
  // byte-order mark and nesting 200 levels deep.
  const Refused cases[] = {
      {R"({"op":"set_fader","channel":"mic","bus":"main"})", "missing field `gain`"},
      {R"({"op":"set_mute","channel":"mic","bus":"main","muted":1})", "muted"},
      {R"({"op":"set_fader","channel":"mic","bus":"main","gain":"0.5"})", "gain"},
      {R"({"op":"set_fader","channel":"mic","bus":"main","gain":true})", "gain"},
      {R"({"op":"set_pan","channel":"mic","pan":1e39})", "pan"},
      {R"({"op":"set_fader","channel":"mic","channel":"tape","bus":"main","gain":1})", "duplicate field `channel`"},
      {R"({"op":"get_state"}x)", ""},
      {R"({"op":"get_state"} {})", ""},
      {R"({"op":"fly"})", "fly"},
      {R"({"channel":"mic"})", "missing field `op`"},
      {R"({"op":5})", "op"},
      {R"(["op","get_state"])", ""},
      {"", ""},
      {R"({"op":"set_bus_dsp","bus":"main","plugins":{}})", "plugins"},
      {R"({"op":"set_bus_dsp","bus":"main","plugins":[{"type":"chorus"}]})", "plugins[0]"},
      {R"({"op":"set_scene","scene":{"name":"x"}})", "missing field"},
      {R"({"op":"reload_config"})", "missing field `config`"},
      {R"({"op":"jack_connect","src":"a:b"})", "missing field `dst`"},
      {R"({"op":"reset_loudness","bus":1})", "bus"},
      {R"({"op":"reset_loudness","bus":null})", "bus"},
      {R"({"op":"reset_loudness","bus":"main","bus":"cue"})", "duplicate field `bus`"},
      {"{\"op\":\"get_state\",\"x\":\"\xff\"}", ""},
      {"\xEF\xBB\xBF{\"op\":\"get_state\"}", ""},
      {std::string(200, '[') + std::string(200, ']'), "nesting"},
  };
  for (const auto& c : cases) {
    try {
      decode_request(c.datagram);
      ADD_FAILURE() << "accepted " << c.datagram;
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.reason)) << c.datagram;
    }
  }
}

// In a config reply, "kind" comes first and every object's members follow in sorted order,
// whatever order the payload was built in.
TEST(ControlProtocol, ConfigAndFullConfigPayloadsAreSortedAndWidened) {
  json::Json config_payload = {{"ramp_ms", 150},
                               {"channels", json::Json::array({{{"label", "Mic"}, {"kind", "mono"}, {"id", "mic"}}})},
                               {"buses", json::Json::array({{{"label", "Main"}, {"id", "main"}}})}};
  EXPECT_EQ(encode_reply(ConfigReply{config_payload}),
            R"({"kind":"config","buses":[{"id":"main","label":"Main"}],)"
            R"("channels":[{"id":"mic","kind":"mono","label":"Mic"}],"ramp_ms":150})");

  config::Config config;
  config.buses.main_gain = 0.8f;
  const std::string full = encode_reply(FullConfigReply{config::config_to_json(config, config::FloatForm::kWidened)});
  // The widened float form prints a float's exact double value, so 0.8f appears as
  // 0.800000011920929.
  EXPECT_THAT(full, HasSubstr(R"("main_gain":0.800000011920929)"));
  EXPECT_EQ(full.rfind(R"({"kind":"full_config","autoconnect":[],"broadcast_frames":)", 0), 0u) << full;
  EXPECT_LT(full.find(R"("buses")"), full.find(R"("channels")"));

  // A null payload leaves only the kind member.
  EXPECT_EQ(encode_reply(FullConfigReply{nullptr}), R"({"kind":"full_config"})");
}

// An object payload is sorted after "kind". Any other non-null payload encodes to an empty string,
// and null gives just the kind.
TEST(ControlProtocol, MidiStatePayloadsThatAreNotObjectsGoOutEmpty) {
  EXPECT_EQ(encode_reply(MidiStateReply{json::Json{{"mode", "idle"}, {"channel", nullptr}}}),
            R"({"kind":"midi_state","channel":null,"mode":"idle"})");
  EXPECT_EQ(encode_reply(MidiStateReply{json::Json::array({1, 2})}), "");
  EXPECT_EQ(encode_reply(MidiStateReply{json::Json("idle")}), "");
  EXPECT_EQ(encode_reply(MidiStateReply{json::Json(3)}), "");
  EXPECT_EQ(encode_reply(MidiStateReply{nullptr}), R"({"kind":"midi_state"})");
}

// Record replies keep their declared field order (name before channels) and print floats in
// shortest form, so 0.8f becomes 0.8. A whole number keeps its ".0", as in 120.0.
TEST(ControlProtocol, RecordRepliesKeepTheirOrderAndShortestFloats) {
  config::Scene scene;
  scene.name = "live";
  scene.channels = {config::ChannelFaders{0.8f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, -0.5f}};
  config::PluginConfig echo;
  echo.delay_ms = 120.0f;
  scene.buses[Bus::kCue].plugins = {echo};
  const std::string state = encode_reply(StateReply{scene});
  EXPECT_EQ(state.rfind(R"({"kind":"state","name":"live","channels":[{"main":0.8,)", 0), 0u) << state;
  EXPECT_THAT(state, HasSubstr(R"("cue_dsp_plugins":[{"type":"echo","delay_ms":120.0,)"));

  EXPECT_EQ(encode_reply(ReloadResultReply{true, std::nullopt}), R"({"kind":"reload_result","success":true,"error":null})");
  EXPECT_EQ(encode_reply(ReloadResultReply{false, "reload timeout"}),
            R"({"kind":"reload_result","success":false,"error":"reload timeout"})");
  EXPECT_EQ(encode_reply(WelcomeReply{"main", 0.0f}), R"({"kind":"welcome","bus":"main","delay_ms":0.0})");
  EXPECT_EQ(encode_reply(WelcomeReply{"cue", 12.5f}), R"({"kind":"welcome","bus":"cue","delay_ms":12.5})");
  EXPECT_EQ(encode_reply(ErrorReply{"invalid bus"}), R"({"kind":"error","message":"invalid bus"})");
  EXPECT_EQ(encode_reply(AvailablePortsReply{}), R"({"kind":"available_ports","capture":[],"playback":[]})");

  // A port flagged true is encoded with the direction "output".
  JackGraph graph{{GraphClient{"system", {GraphPort{"system:capture_1", true, {"desk:mic_in"}}}}}};
  EXPECT_EQ(encode_reply(JackGraphReply{graph}),
            R"({"kind":"jack_graph","clients":[{"name":"system","ports":[{"name":"system:capture_1",)"
            R"("direction":"output","connections":["desk:mic_in"]}]}]})");
}

// Buses are listed by name in sorted order, with each figure sorted inside. A figure that was not
// measured is null, and dropped counts default to 0.
TEST(ControlProtocol, LoudnessReplyListsBusesAndFiguresByNameWithNullForNothingMeasured) {
  LoudnessReply reply;
  reply.buses[Bus::kMain] = BusLoudness{3, -23.04, -22.9, 5.5, -23.1, -1.25};
  reply.buses[Bus::kCue].momentary_lufs = -70.0;
  EXPECT_EQ(encode_reply(reply),
            R"({"kind":"loudness","buses":{)"
            R"("cue":{"dropped":0,"integrated_lufs":null,"momentary_lufs":-70.0,"range_lu":null,)"
            R"("short_term_lufs":null,"true_peak_dbtp":null},)"
            R"("main":{"dropped":3,"integrated_lufs":-23.04,"momentary_lufs":-22.9,"range_lu":5.5,)"
            R"("short_term_lufs":-23.1,"true_peak_dbtp":-1.25},)"
            R"("monitor":{"dropped":0,"integrated_lufs":null,"momentary_lufs":null,"range_lu":null,)"
            R"("short_term_lufs":null,"true_peak_dbtp":null}},"target_lufs":-23.0})");
}

// Relay messages sort every member, "op" included, and the delay uses the widened float form.
TEST(ControlProtocol, RelayMessagesHaveSortedMembers) {
  EXPECT_EQ(encode_relay_assignment("booth", "off"), R"({"feed":"off","name":"booth","op":"set_relay_assignment"})");
  EXPECT_EQ(encode_relay_delay("booth", 0.8f), R"({"delay_ms":0.800000011920929,"name":"booth","op":"set_session_delay"})");
}

}  // namespace
}  // namespace vantle::protocol
