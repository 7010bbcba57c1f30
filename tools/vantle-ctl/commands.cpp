/*
 * Holds the table of the control tool's commands and turns a command line into a JSON request for
 * the mixer. Each Command record pairs a command-line name with the op sent, its parameters, the
 * kind of answer, an optional reply name, a timeout in milliseconds and a help line. build_request
 * checks the argument count and binds arguments to parameters by position. argument_value then
 * reads each one by its ArgKind: fixed word lists, gains in decibels or as linear factors, numbers
 * a float holds, switches, and scene, plugin or configuration JSON. Each rejection throws
 * UsageError naming the parameter. encode_request serialises the request and refuses anything
 * larger than the mixer reads.
 */
#include "commands.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <iostream>
#include <iterator>
#include <limits>
#include <optional>

#include "common/program.hpp"
#include "config/config_json.hpp"
#include "config/scene.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace vantle::ctl {

namespace {

using json::Json;

// Queries answered from memory come back at once; the JACK queries run jack_lsp on
// the mixer's side; a reload rebuilds the mixer, which answers within 10 s.
constexpr int kQuickMs = 2000;
constexpr int kJackToolMs = 6000;
constexpr int kReloadMs = 15000;

// Shared parameters: the name shown in usage and errors, the request field it fills, how its text
// is read, and its help line.
const Param kChannel{"CHANNEL", "channel", ArgKind::kName, "Channel id of the configuration"};
const Param kRelayName{"NAME", "name", ArgKind::kName, "Relay name"};
const Param kAssignFeed{"FEED", "feed", ArgKind::kFeed, "main, monitor, cue or off"};
const Param kSrcPort{"SRC", "src", ArgKind::kName, "Output port, full JACK name (client:port)"};
const Param kDstPort{"DST", "dst", ArgKind::kName, "Input port, full JACK name (client:port)"};

std::vector<Command> make_commands() {
  using enum Answer;
  // In this table every kReply entry names a reply and a timeout, every kErrorOnly entry has a
  // timeout only, and every kNone entry has neither. reset-loudness alone marks its parameter
  // optional; left out, its field is simply absent from the request.
  return {
      {"get-config", "get_config", {}, kReply, "config", kQuickMs, "Show the buses and channels and the ramp time"},
      {"get-full-config", "get_full_config", {}, kReply, "full_config", kQuickMs,
       "Print the running configuration (as JSON a reload-config accepts)"},
      {"get-available-ports", "get_available_ports", {}, kReply, "available_ports", kJackToolMs,
       "List the JACK ports of other clients, grouped by client"},
      {"get-state", "get_state", {}, kReply, "state", kQuickMs, "Show the live faders, mutes, pans, masters and plugins"},
      {"set-scene", "set_scene", {{"FILE", "scene", ArgKind::kScene, "Scene JSON file, or - for standard input"}}, kNone,
       nullptr, 0, "Replace the live scene with the one in FILE"},
      {"set-fader", "set_fader",
       {kChannel,
        {"BUS", "bus", ArgKind::kMixBus, "main, monitor or cue"},
        {"GAIN", "gain", ArgKind::kGain, "Decibels (-6dB), -inf for silence, or a linear gain (0.5)"}},
       kNone, nullptr, 0, "Set a channel's send to a bus"},
      {"set-pan", "set_pan", {kChannel, {"PAN", "pan", ArgKind::kNumber, "-1 (left) to 1 (right)"}}, kNone, nullptr, 0,
       "Set a channel's pan"},
      {"set-mute", "set_mute",
       {kChannel,
        {"BUS", "bus", ArgKind::kMixBus, "main, monitor or cue"},
        {"MUTED", "muted", ArgKind::kSwitch, "on, off, true or false"}},
       kNone, nullptr, 0, "Mute or open a channel's send to a bus"},
      {"set-master", "set_master",
       {{"BUS", "bus", ArgKind::kMasterBus, "main, monitor, cue, main_relay, monitor_relay or cue_relay"},
        {"GAIN", "gain", ArgKind::kGain, "Decibels (-6dB), -inf for silence, or a linear gain (0.5)"}},
       kNone, nullptr, 0, "Set the master gain of a bus or relay line"},
      {"set-relay-on", "set_relay_on",
       {{"FEED", "feed", ArgKind::kRelayLine, "main, monitor or cue"},
        {"ON", "on", ArgKind::kSwitch, "on, off, true or false"}},
       kNone, nullptr, 0, "Switch a relay line on or off"},
      {"set-relay-assignment", "set_relay_assignment", {kRelayName, kAssignFeed}, kNone, nullptr, 0,
       "Assign a bus to a relay name (persisted by the mixer)"},
      {"set-relay-assignment-default", "set_relay_assignment_default", {kRelayName, kAssignFeed}, kNone, nullptr, 0,
       "Set the bus of a relay name unless one is assigned already"},
      {"get-midi-state", "get_midi_state", {}, kReply, "midi_state", kQuickMs, "Show the MIDI surface's mode and keys"},
      {"reload-config", "reload_config",
       {{"FILE", "config", ArgKind::kConfig, "Configuration JSON file, or - for standard input"}}, kReply,
       "reload_result", kReloadMs, "Rebuild the mixer with the configuration in FILE"},
      {"set-bus-dsp", "set_bus_dsp",
       {{"BUS", "bus", ArgKind::kMixBus, "main, monitor or cue"},
        {"PLUGINS", "plugins", ArgKind::kPlugins,
         "Plugin list: JSON text such as '[{\"type\":\"echo\"}]' or '[]', a file, or - for standard input"}},
       kErrorOnly, nullptr, kQuickMs, "Replace a bus's plugin chain"},
      {"set-session-delay", "set_session_delay",
       {kRelayName, {"MS", "delay_ms", ArgKind::kNumber, "Delay in milliseconds, 0 to 500"}}, kErrorOnly, nullptr,
       kQuickMs, "Delay the audio sent to a relay name"},
      {"get-jack-graph", "get_jack_graph", {}, kReply, "jack_graph", kJackToolMs,
       "Show every JACK client, port and connection"},
      {"jack-connect", "jack_connect", {kSrcPort, kDstPort}, kErrorOnly, nullptr, kJackToolMs, "Connect two JACK ports"},
      {"jack-disconnect", "jack_disconnect", {kSrcPort, kDstPort}, kErrorOnly, nullptr, kJackToolMs,
       "Disconnect two JACK ports"},
      {"register-relay", "register_relay", {kRelayName}, kReply, "welcome", kQuickMs,
       "Register as a multicast relay and show the bus and delay it gets"},
      {"relay-heartbeat", "relay_heartbeat", {kRelayName}, kNone, nullptr, 0, "Keep a multicast relay registered"},
      {"relay-bye", "relay_bye", {kRelayName}, kNone, nullptr, 0, "Unregister a multicast relay"},
      {"loudness", "get_loudness", {}, kReply, "loudness", kQuickMs,
       "Show each bus's loudness: momentary, short-term, integrated, range, true peak"},
      {"reset-loudness", "reset_loudness",
       {{"BUS", "bus", ArgKind::kMixBus, "main, monitor or cue (all three when left out)", true}}, kErrorOnly, nullptr,
       kQuickMs, "Start a new programme: integrated loudness, range and true peak measure anew"},
  };
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps tolower defined for bytes above 127, which UTF-8 text may
  // hold.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// The match is exact and case-sensitive; on failure the allowed words are listed in order, as in
// "BUS: expected one of main, monitor, cue, got 'Main'".
std::string one_of(const Param& param, std::string_view text, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed) {
    if (text == a) return std::string(text);
  }
  std::string list;
  for (auto a : allowed) list += (list.empty() ? "" : ", ") + std::string(a);
  throw UsageError(std::string(param.name) + ": expected one of " + list + ", got " + quoted(text));
}

// A finite number that a 32-bit float holds: the mixer keeps every value in one.
std::optional<double> number_of(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  // from_chars takes no leading '+' or whitespace; "inf" and "nan" do parse but isfinite rejects
  // them, and stop != end rejects trailing text such as "0.5x".
  auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || stop != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

float checked_float(const Param& param, std::string_view shown, double value) {
  // Written in negated form so NaN fails too. A gain such as "1000dB" becomes 1e50, beyond the
  // float range, and is refused here.
  if (!(std::fabs(value) <= std::numeric_limits<float>::max())) {
    throw UsageError(std::string(param.name) + ": " + quoted(shown) + " is out of range");
  }
  return static_cast<float>(value);
}

float number_argument(const Param& param, std::string_view text) {
  auto value = number_of(text);
  if (!value) throw UsageError(std::string(param.name) + ": expected a number, got " + quoted(text));
  return checked_float(param, text, *value);
}

// Marks a value that would otherwise read as an option; no option starts with it.
constexpr char kValueMark = '\x01';

std::string_view unmarked(std::string_view text) {
  // Only one leading mark is removed; the rest of the text is taken as it is.
  if (!text.empty() && text.front() == kValueMark) text.remove_prefix(1);
  return text;
}

// "-inf", "-infdB", "-inf dB" in any case: silence.
bool is_silence(std::string_view text) {
  std::string low = lower(text);
  if (low.size() >= 2 && low.substr(low.size() - 2) == "db") low.resize(low.size() - 2);
  while (!low.empty() && low.back() == ' ') low.pop_back();
  return low == "-inf";
}

// "-6dB" / "-6 dB" / "+3db", "-inf" (silence), or a linear factor of 0 or more.
float plain_gain(const Param& param, std::string_view text, bool linear) {
  const std::string low = lower(text);
  // The suffix check is case-insensitive, so "dB", "db" and "DB" all select decibels.
  const bool decibels = low.size() >= 2 && low.substr(low.size() - 2) == "db";
  if (linear) {
    // With --linear, any finite number passes, negative ones included; only decibel and silence
    // forms are refused.
    if (decibels || is_silence(text)) {
      throw UsageError(std::string(param.name) + ": with --linear the gain is a linear factor such as -0.5, got " +
                       quoted(text));
    }
    return number_argument(param, text);
  }
  // Tested before the decibel branch, because "-infdB" also ends in "db" and number_of would
  // refuse an infinite value.
  if (is_silence(text)) return 0.0f;
  if (!decibels) {
    const float gain = number_argument(param, text);
    // Without --linear or a dB suffix, a negative number is refused rather than sent as a polarity
    // flip.
    if (gain < 0.0f) {
      throw UsageError(std::string(param.name) + ": " + quoted(text) +
                       " is a negative linear gain, which turns the polarity over; write " + std::string(text) +
                       "dB for decibels, or add --linear to send it as it stands (--invert flips any gain)");
    }
    return gain + 0.0f;  // -0 is silence too, sent as 0
  }
  // For "+3 dB" this gives "+3 ", then "+3", then "3", and 10^(3/20) ≈ 1.413; "-6dB" gives
  // 10^(-0.3) ≈ 0.501.
  std::string_view db = text.substr(0, text.size() - 2);
  while (!db.empty() && db.back() == ' ') db.remove_suffix(1);
  // Removed because from_chars does not take a leading '+'.
  if (!db.empty() && db.front() == '+') db.remove_prefix(1);
  auto value = number_of(db);
  if (!value) throw UsageError(std::string(param.name) + ": expected a gain such as 0.5 or -6dB, got " + quoted(text));
  return checked_float(param, text, std::pow(10.0, *value / 20.0));
}

float gain_argument(const Param& param, std::string_view text, GainForm form) {
  const float gain = plain_gain(param, text, form.linear);
  // The sign is flipped after parsing, so --invert with "-6dB" sends about -0.501.
  return form.invert ? -gain : gain;
}

bool switch_argument(const Param& param, std::string_view text) {
  const std::string low = lower(text);
  if (low == "on" || low == "true") return true;
  if (low == "off" || low == "false") return false;
  throw UsageError(std::string(param.name) + ": expected on, off, true or false, got " + quoted(text));
}

// A whole file, or standard input for "-".
std::string read_input(const Param& param, const std::string& path) {
  if (path == "-") {
    // Read to the end as one string; standard input is checked for UTF-8 here, while a named file
    // goes through files::read_text.
    std::string text(std::istreambuf_iterator<char>(std::cin), {});
    if (!files::is_valid_utf8(text)) throw UsageError(std::string(param.name) + ": standard input is not UTF-8 text");
    return text;
  }
  try {
    return files::read_text(path);
  } catch (const Error& e) {
    // A file that cannot be read becomes a usage error that carries the path and the whole error
    // chain.
    throw UsageError("cannot read " + path + ": " + e.joined());
  }
}

Json json_input(const std::string& where, const std::string& text) {
  try {
    return json::parse(text);
  } catch (const Error& e) {
    // The caller's location (a file name, "standard input" or the parameter name) leads the parse
    // error.
    throw UsageError(where + ": invalid JSON: " + e.joined());
  }
}

std::string source_name(const std::string& path) { return path == "-" ? "standard input" : path; }

// The mixer drops a request it cannot decode without a word, so the scene and the
// plugins are read here first with the mixer's own readers; what is sent is the
// JSON as given.
Json scene_argument(const Param& param, const std::string& path) {
  const std::string where = source_name(path);
  Json scene = json_input(where, read_input(param, path));
  // Parsed only to validate; the result is dropped and the JSON as given is returned.
  try {
    (void)config::scene_from_json(scene);
  } catch (const Error& e) {
    throw UsageError(where + ": not a scene: " + e.joined());
  }
  return scene;
}

Json plugins_argument(const Param& param, const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // A first non-blank character of '[' or '{' marks inline JSON; any other text is taken as a path
  // or "-".
  const bool inline_json = first != std::string::npos && (text[first] == '[' || text[first] == '{');
  // Messages name the parameter for inline JSON, and otherwise the file or "standard input".
  const std::string where = inline_json ? std::string(param.name) : source_name(text);
  Json plugins = json_input(where, inline_json ? text : read_input(param, text));
  if (!plugins.is_array()) throw UsageError(where + ": expected a JSON array of plugins, got " + json::describe(plugins));
  // Each element must read as a plugin; messages number them from 1.
  for (std::size_t i = 0; i < plugins.size(); ++i) {
    config::PluginConfig read;
    try {
      read = config::plugin_from_json(plugins[i]);
    } catch (const Error& e) {
      throw UsageError(where + ": plugin " + std::to_string(i + 1) + ": " + e.joined());
    }
    // The mixer passes over a parameter its plugin does not have (a typo, most often):
    // said here, before the chain goes on air without it.
    for (const auto& member : config::unknown_plugin_members(plugins[i], read)) {
      // Only a warning: the list is still sent with the unknown members in it.
      tools::warn("%s: plugin %zu (%s): unknown member %s (ignored)", where.c_str(), i + 1,
                  config::plugin_type_name(read.kind), member.c_str());
    }
  }
  return plugins;
}

Json config_argument(const Param& param, const std::string& path) {
  const std::string where = source_name(path);
  Json config = json_input(where, read_input(param, path));
  // Its contents are the mixer's to judge: a reload answers with what is wrong.
  if (!config.is_object()) throw UsageError(where + ": a configuration is a JSON object, got " + json::describe(config));
  return config;
}

}  // namespace

const std::vector<Command>& commands() {
  // Built once on first use; the vector lives for the whole program, so pointers from find_command
  // and find_op stay valid.
  static const std::vector<Command> all = make_commands();
  return all;
}

const Command* find_command(std::string_view name) {
  for (const auto& c : commands()) {
    // A linear search that returns the first matching entry, or nullptr when none matches.
    if (name == c.name) return &c;
  }
  return nullptr;
}

const Command* find_op(std::string_view op) {
  for (const auto& c : commands()) {
    if (op == c.op) return &c;
  }
  return nullptr;
}

Json argument_value(const Param& param, const std::string& given, GainForm gain_form) {
  // The mark added by marked_value is removed before any kind is read, so a value such as "-6dB"
  // that was marked to keep it from reading as an option arrives here as itself.
  const std::string text(unmarked(given));
  switch (param.kind) {
    case ArgKind::kName:
      // A name only has to be non-empty UTF-8; whether it exists is for the mixer to judge.
      if (text.empty()) throw UsageError(std::string(param.name) + " must not be empty");
      if (!files::is_valid_utf8(text)) throw UsageError(std::string(param.name) + ": not UTF-8 text");
      return text;
    case ArgKind::kMixBus:
      return one_of(param, text, {"main", "monitor", "cue"});
    case ArgKind::kMasterBus:
      return one_of(param, text, {"main", "monitor", "cue", "main_relay", "monitor_relay", "cue_relay"});
    case ArgKind::kRelayLine:
      return one_of(param, text, {"main", "monitor", "cue"});
    case ArgKind::kFeed:
      return one_of(param, text, {"main", "monitor", "cue", "off"});
    case ArgKind::kGain:
      return json::f32(gain_argument(param, text, gain_form));
    case ArgKind::kNumber:
      return json::f32(number_argument(param, text));
    case ArgKind::kSwitch:
      return switch_argument(param, text);
    case ArgKind::kScene:
      return scene_argument(param, text);
    case ArgKind::kPlugins:
      return plugins_argument(param, text);
    case ArgKind::kConfig:
      return config_argument(param, text);
  }
  // Reached only when the kind holds a value none of the cases above lists.
  throw UsageError("unknown argument kind");
}

Json build_request(const Command& command, const std::vector<std::string>& args, GainForm gain_form) {
  // Only parameters not marked optional are required; since arguments bind by position, the ones
  // left out are those at the end.
  const auto required = static_cast<std::size_t>(
      std::count_if(command.args.begin(), command.args.end(), [](const Param& p) { return !p.optional; }));
  if (args.size() < required || args.size() > command.args.size()) {
    throw UsageError(std::string(command.name) + " takes " + std::to_string(command.args.size()) + " argument(s)");
  }
  Json request = Json::object();
  request["op"] = command.op;
  // A parameter with no argument gets no field, rather than a default value.
  for (std::size_t i = 0; i < args.size(); ++i) request[command.args[i].field] = argument_value(command.args[i], args[i], gain_form);
  return request;
}

bool takes_gain(const Command& command) {
  return std::any_of(command.args.begin(), command.args.end(), [](const Param& p) { return p.kind == ArgKind::kGain; });
}

// Exposes the silence test to callers outside this file, such as one telling "-inf" apart from an
// option.
bool is_silence_word(std::string_view word) { return is_silence(word); }

// Puts kValueMark before the word; argument_value and unmarked_value remove it again.
std::string marked_value(std::string_view word) { return kValueMark + std::string(word); }

std::string unmarked_value(std::string_view word) { return std::string(unmarked(word)); }

// Text that json::parse refuses but nlohmann accepts gives nullopt instead of an error; only text
// nlohmann also rejects is a usage error.
std::optional<Json> parse_raw(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const Error& e) {
    if (!nlohmann::json::accept(text)) throw UsageError("JSON: " + e.joined());
    return std::nullopt;
  }
}

bool names_token(const std::string& text) {
  // Parsing with exceptions off gives a discarded value for bad text, which is not an object, so
  // invalid text returns false.
  const auto value = nlohmann::json::parse(text, nullptr, false);
  return value.is_object() && value.contains("token");
}

std::string encode_request(const Json& request) {
  std::string bytes;
  try {
    bytes = request.dump();
  } catch (const std::exception& e) {
    // A failing dump becomes a usage error, so nothing is sent.
    throw UsageError(std::string("cannot encode the request: ") + e.what());
  }
  check_request_size(bytes);
  return bytes;
}

void check_request_size(std::string_view bytes) {
  // A request at exactly kMaxRequestBytes passes; one byte more is refused, and the message gives
  // both sizes.
  if (bytes.size() > kMaxRequestBytes) {
    throw UsageError("the request is " + std::to_string(bytes.size()) + " bytes; the mixer reads at most " +
                     std::to_string(kMaxRequestBytes) + " bytes of a datagram");
  }
}

}  // namespace vantle::ctl
