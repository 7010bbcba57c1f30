/*
 * Decides which operations can be checked after they are sent, and for those whose effect shows in
 * the live state, compares the request with the mixer's "config" and "state" replies.
 * confirmation_of sorts an op by fixed lists. unconfirmed runs check, which finds a channel's row
 * by its position in the configuration's channel list, reads the member the op changed, and
 * returns a sentence naming the difference. An exception derived from std::exception that is
 * thrown while reading a state of an unexpected shape becomes such a sentence instead of escaping.
 */
#include "confirm.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <vector>

#include "config/config.hpp"
#include "config/config_json.hpp"
#include "config/scene.hpp"
#include "render.hpp"

namespace vantle::ctl {

namespace {

using json::Json;

// Gives one shared static null for a non-object or a missing member, so lookups can be chained
// without checks; the returned reference stays valid for the whole run.
const Json& member(const Json& object, const std::string& name) {
  static const Json absent;
  if (!object.is_object()) return absent;
  auto it = object.find(name);
  return it == object.end() ? absent : *it;
}

// Empty when the member is missing or not a string, so a request without "channel" looks up the id
// "".
std::string text_of(const Json& request, const char* name) {
  const Json& v = member(request, name);
  return v.is_string() ? v.get<std::string>() : "";
}

// The state holds 32-bit floats written in their shortest form; a little room covers
// the rounding of a value that went through another program.
bool same_number(const Json& shown, double wanted) {
  // The room is relative above magnitude 1 and a fixed 1e-6 below it: wanted 0.5 accepts 0.500001,
  // wanted 1000 accepts 1000.001.
  if (!shown.is_number()) return false;
  const double got = shown.get<double>();
  return std::fabs(got - wanted) <= 1e-6 * std::max(1.0, std::fabs(wanted));
}

// A null member is reported as "missing", anything else as its JSON text.
std::string shown_text(const Json& shown) { return shown.is_null() ? "missing" : shown.dump(); }

// For example, differs("the pan of mic", "0.2", "0.5") gives "the pan of mic is 0.2, not 0.5".
std::string differs(const std::string& what, const std::string& shown, const std::string& wanted) {
  return what + " is " + shown + ", not " + wanted;
}

// The state's row for a channel id: its position in the configuration's list (the
// later one when two share an id, as the mixer has it).
std::optional<std::string> channel_row(const std::string& id, const Json& config, const Json& state,
                                       const Json*& row) {
  // The scan never stops early, so the last match wins: for ids a, b, a, the id a gives position
  // 2.
  const Json& channels = member(config, "channels");
  std::optional<std::size_t> position;
  std::vector<std::string> known;
  if (channels.is_array()) {
    for (std::size_t i = 0; i < channels.size(); ++i) {
      const std::string each = text_of(channels[i], "id");
      known.push_back(each);
      if (each == id) position = i;
    }
  }
  // The message lists every known id in configuration order, separated by commas.
  if (!position) {
    std::string list;
    for (const auto& k : known) list += (list.empty() ? "" : ", ") + k;
    return "unknown channel '" + id + "' (the mixer has " + (list.empty() ? "no channels" : list) + ")";
  }
  const Json& rows = member(state, "channels");
  // Rows are matched by index, so a state with fewer rows than the configuration gets its own
  // message rather than an out-of-range read.
  if (!rows.is_array() || *position >= rows.size()) {
    return "the mixer's live scene has no entry for channel '" + id + "'";
  }
  // The out-parameter is set only on success and points into `state`, which must outlive its use.
  row = &rows[*position];
  return std::nullopt;
}

// Both chains are compared as plugin settings rather than as JSON text, so a member order or
// number spelling that differs does not count as a change.
std::vector<config::PluginConfig> plugins_of(const Json& list) {
  std::vector<config::PluginConfig> out;
  for (const auto& p : list) out.push_back(config::plugin_from_json(p));
  return out;
}

std::optional<std::string> check(const Json& request, const Json& config, const Json& state) {
  const std::string op = text_of(request, "op");
  const Json* row = nullptr;
  // The three channel ops share the row lookup; pan has no bus, while fader and mute read a member
  // per bus.
  if (op == "set_fader" || op == "set_pan" || op == "set_mute") {
    const std::string channel = text_of(request, "channel");
    if (auto problem = channel_row(channel, config, state, row)) return problem;
    if (op == "set_pan") {
      // The wanted pan is clamped first, so a request of 1.5 is confirmed by a shown 1.0.
      const double wanted = std::clamp(member(request, "pan").get<double>(), -1.0, 1.0);
      const Json& shown = member(*row, "pan");
      if (!same_number(shown, wanted)) return differs("the pan of " + channel, shown_text(shown), Json(wanted).dump());
      return std::nullopt;
    }
    const std::string bus = text_of(request, "bus");
    if (op == "set_fader") {
      const Json& wanted = member(request, "gain");
      // The send level sits in the row member named after the bus itself, for example "main".
      const Json& shown = member(*row, bus);
      if (!same_number(shown, wanted.get<double>())) {
        return differs(channel + "'s " + bus + " send", gain_text(shown), gain_text(wanted));
      }
      return std::nullopt;
    }
    // Only a JSON true counts as muting; the state keeps the mute as a number, 1.0 muted and 0.0
    // open.
    const bool muted = member(request, "muted") == Json(true);
    const Json& shown = member(*row, bus + "_muted");
    if (!same_number(shown, muted ? 1.0 : 0.0)) {
      return differs(channel + "'s " + bus + " mute", shown.is_number() ? shown.dump() : shown_text(shown),
                     muted ? "1.0 (muted)" : "0.0 (open)");
    }
    return std::nullopt;
  }
  if (op == "set_master") {
    const std::string bus = text_of(request, "bus");
    const Json& wanted = member(request, "gain");
    // The master gain is the state member "<bus>_gain", for example "cue_gain".
    const Json& shown = member(state, bus + "_gain");
    if (!same_number(shown, wanted.get<double>())) return differs("the " + bus + " master", gain_text(shown), gain_text(wanted));
    return std::nullopt;
  }
  if (op == "set_relay_on") {
    const std::string feed = text_of(request, "feed");
    const Json& wanted = member(request, "on");
    const Json& shown = member(state, feed + "_relay_on");
    // The switch is compared as JSON values, not numerically, so a shown 1 does not match a wanted
    // true.
    if (shown != wanted) return differs("the " + feed + " relay line", shown_text(shown), wanted.dump());
    return std::nullopt;
  }
  if (op == "set_bus_dsp") {
    const std::string bus = text_of(request, "bus");
    const Json& shown = member(state, bus + "_dsp_plugins");
    // A shown chain that is not an array is reported without being converted.
    if (!shown.is_array() || plugins_of(shown) != plugins_of(member(request, "plugins"))) {
      return differs("the " + bus + " plugin chain", shown_text(shown), member(request, "plugins").dump());
    }
    return std::nullopt;
  }
  if (op == "set_scene") {
    const Json& wanted = member(request, "scene");
    // The whole live state is read back as a scene and compared with the scene that was sent.
    if (config::scene_from_json(state) != config::scene_from_json(wanted)) {
      return "the live scene is not the one sent (the mixer refuses a scene whose plugin parameters are out of "
             "range, and its log says why)";
    }
    return std::nullopt;
  }
  // Any other op has nothing to compare here.
  return std::nullopt;
}

}  // namespace

// Any op in neither list gets kNone, including relay heartbeat and bye.
Confirmation confirmation_of(const std::string& op) {
  for (const char* state_op :
       {"set_fader", "set_pan", "set_mute", "set_master", "set_relay_on", "set_bus_dsp", "set_scene"}) {
    if (op == state_op) return Confirmation::kState;
  }
  for (const char* handled_op : {"set_relay_assignment", "set_relay_assignment_default", "set_session_delay",
                                 "jack_connect", "jack_disconnect", "reset_loudness"}) {
    if (op == handled_op) return Confirmation::kHandled;
  }
  return Confirmation::kNone;
}

// check assumes the replies have the mixer's shape; the catch keeps a malformed reply from ending
// the program.
std::optional<std::string> unconfirmed(const Json& request, const Json& config, const Json& state) {
  try {
    return check(request, config, state);
  } catch (const std::exception& e) {
    // A state of another shape than the mixer's proves nothing either way.
    return std::string("the mixer's state could not be read: ") + e.what();
  }
}

}  // namespace vantle::ctl
