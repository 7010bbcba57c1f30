/*
 * Turns control datagrams into `Request` values and `Reply` values into compact JSON datagrams. A
 * request is parsed, its "op" string picks a decoder lambda from a table keyed by name, and that
 * lambda reads the op's own members through an `ObjectReader`; any `Error` on the way gains
 * context naming the op. Replies go through a visitor over the `Reply` variant: generic payloads
 * are rebuilt with "kind" inserted before their sorted members, typed replies are assembled as
 * JSON objects, and everything is dumped on one line with invalid UTF-8 replaced instead of
 * thrown.
 */
#include "protocol/control.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <map>

#include "config/config_json.hpp"
#include "util/error.hpp"

namespace vantle::protocol {

namespace {

using json::Json;
using json::ObjectReader;

// Numbers are held as 32-bit floats; one beyond their range is refused rather than
// turned into an infinity that would reach the mix.
float number(const ObjectReader& r, std::string_view key) { return r.finite_f32(key); }

// A member that is not an array is refused with a description of what was found; an element that
// fails to convert gets its position added to the error, e.g. "plugins[2]", and
// decode_request_value then adds the op around it.
std::vector<config::PluginConfig> plugin_list(const ObjectReader& r, std::string_view key) {
  const Json& list = r.require(key);
  if (!list.is_array()) throw Error("invalid type for `" + std::string(key) + "`: expected a sequence, got " + json::describe(list));
  std::vector<config::PluginConfig> plugins;
  for (std::size_t i = 0; i < list.size(); ++i) {
    try {
      plugins.push_back(config::plugin_from_json(list[i]));
    } catch (Error& e) {
      e.context(std::string(key) + "[" + std::to_string(i) + "]");
      throw;
    }
  }
  return plugins;
}

using Decoder = std::function<Request(const ObjectReader&)>;

// Each op name maps to a lambda that builds its request from the reader; ops without members
// ignore it. The function-local static is initialised once, and C++ makes that first
// initialisation thread-safe.
const std::map<std::string, Decoder, std::less<>>& decoders() {
  // Never destroyed: a control thread that is not waited for may still decode a request
  // while the process exits.
  static const auto* table = new std::map<std::string, Decoder, std::less<>>{
      {"get_config", [](const ObjectReader&) -> Request { return GetConfig{}; }},
      {"get_full_config", [](const ObjectReader&) -> Request { return GetFullConfig{}; }},
      {"get_available_ports", [](const ObjectReader&) -> Request { return GetAvailablePorts{}; }},
      {"get_state", [](const ObjectReader&) -> Request { return GetState{}; }},
      {"set_scene", [](const ObjectReader& r) -> Request { return SetScene{config::scene_from_json(r.require("scene"))}; }},
      {"set_fader",
       [](const ObjectReader& r) -> Request { return SetFader{r.string("channel"), r.string("bus"), number(r, "gain")}; }},
      {"set_pan", [](const ObjectReader& r) -> Request { return SetPan{r.string("channel"), number(r, "pan")}; }},
      {"set_mute",
       [](const ObjectReader& r) -> Request { return SetMute{r.string("channel"), r.string("bus"), r.boolean("muted")}; }},
      {"set_master", [](const ObjectReader& r) -> Request { return SetMaster{r.string("bus"), number(r, "gain")}; }},
      {"set_relay_on", [](const ObjectReader& r) -> Request { return SetRelayOn{r.string("feed"), r.boolean("on")}; }},
      {"set_relay_assignment",
       [](const ObjectReader& r) -> Request { return SetRelayAssignment{r.string("name"), r.string("feed")}; }},
      {"set_relay_assignment_default",
       [](const ObjectReader& r) -> Request { return SetRelayAssignmentDefault{r.string("name"), r.string("feed")}; }},
      {"get_midi_state", [](const ObjectReader&) -> Request { return GetMidiState{}; }},
      {"reload_config", [](const ObjectReader& r) -> Request { return ReloadConfig{r.require("config")}; }},
      {"set_bus_dsp",
       [](const ObjectReader& r) -> Request { return SetBusDsp{r.string("bus"), plugin_list(r, "plugins")}; }},
      {"set_session_delay",
       [](const ObjectReader& r) -> Request { return SetSessionDelay{r.string("name"), number(r, "delay_ms")}; }},
      {"get_jack_graph", [](const ObjectReader&) -> Request { return GetJackGraph{}; }},
      {"jack_connect", [](const ObjectReader& r) -> Request { return JackConnect{r.string("src"), r.string("dst")}; }},
      {"jack_disconnect",
       [](const ObjectReader& r) -> Request { return JackDisconnect{r.string("src"), r.string("dst")}; }},
      {"register_relay", [](const ObjectReader& r) -> Request { return RegisterRelay{r.string("name")}; }},
      {"relay_heartbeat", [](const ObjectReader& r) -> Request { return RelayHeartbeat{r.string("name")}; }},
      {"relay_bye", [](const ObjectReader& r) -> Request { return RelayBye{r.string("name")}; }},
      {"get_loudness", [](const ObjectReader&) -> Request { return GetLoudness{}; }},
      {"reset_loudness",
       [](const ObjectReader& r) -> Request {
         // "bus" is optional: absent gives nullopt, which resets every bus, while a present member
         // that is not a string throws.
         const Json* bus = r.find("bus");
         return ResetLoudness{bus ? std::optional(json::as_string(*bus, "bus")) : std::nullopt};
       }},
  };
  return *table;
}

// Generic payloads: floats were widened when the payload was built; here only the
// member order changes.
std::string with_kind(const char* kind, const Json& payload) {
  // An array or scalar payload cannot carry a "kind" member, so it yields the empty string that
  // encode_reply documents; a null payload yields only the kind, e.g. {"kind":"full_config"}.
  if (!payload.is_null() && !payload.is_object()) return {};
  Json out = Json::object();
  out["kind"] = kind;
  if (payload.is_object()) {
    // sorted reorders nested objects as well, so the loop copies members at every depth in
    // ascending byte order.
    const Json members = sorted(payload);
    for (const auto& [key, value] : members.items()) out[key] = value;
  }
  // Indent -1 gives a single line, false leaves non-ASCII characters unescaped, and replace
  // substitutes invalid UTF-8 sequences instead of throwing from dump.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Groups keep the order they were given; each becomes {"client":..., "ports":[...]}.
Json port_groups(const std::vector<PortGroup>& groups) {
  Json list = Json::array();
  for (const auto& group : groups) list.push_back(Json{{"client", group.client}, {"ports", group.ports}});
  return list;
}

// Each port becomes an object with its full name, "output" or "input" from its flag, and the full
// names it is connected to.
Json graph_clients(const JackGraph& graph) {
  Json clients = Json::array();
  for (const auto& client : graph.clients) {
    Json ports = Json::array();
    for (const auto& port : client.ports) {
      ports.push_back(Json{{"name", port.name},
                           {"direction", port.output ? "output" : "input"},
                           {"connections", port.connections}});
    }
    clients.push_back(Json{{"name", client.name}, {"ports", std::move(ports)}});
  }
  return clients;
}

// A figure in its shortest 32-bit form, or null when there is none.
Json figure(const std::optional<double>& value) {
  // An absent figure stays present as null rather than being omitted, so every bus object always
  // has the same members.
  return value ? json::f32(static_cast<float>(*value)) : Json(nullptr);
}

// Members in ascending byte order, as the page and other dashboards read them.
Json bus_loudness(const BusLoudness& b) {
  return Json{{"dropped", b.dropped},
              {"integrated_lufs", figure(b.integrated_lufs)},
              {"momentary_lufs", figure(b.momentary_lufs)},
              {"range_lu", figure(b.range_lu)},
              {"short_term_lufs", figure(b.short_term_lufs)},
              {"true_peak_dbtp", figure(b.true_peak_dbtp)}};
}

// Same dump options as with_kind, so typed and generic replies share one byte form.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

// Parse errors from json::parse propagate to the caller like decode errors.
Request decode_request(std::string_view datagram) { return decode_request_value(json::parse(datagram)); }

// A missing or non-string "op" throws before the lookup, an unknown op throws "unknown variant",
// and errors inside a decoder are tagged with the op, e.g. "op `set_fader`".
Request decode_request_value(const Json& value) {
  const ObjectReader r(value, "a request");
  const std::string op = r.string("op");
  const auto& table = decoders();
  auto it = table.find(op);
  if (it == table.end()) throw Error("unknown variant `" + op + "`");
  try {
    return it->second(r);
  } catch (Error& e) {
    e.context("op `" + op + "`");
    throw;
  }
}

// Arrays keep their element order but each element is sorted in turn; scalars come back unchanged.
// Example: {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}.
Json sorted(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(sorted(item));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::string> keys;
  for (const auto& [key, _] : value.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());  // std::string compares bytes as unsigned
  Json out = Json::object();
  for (const auto& key : keys) out[key] = sorted(value.at(key));
  return out;
}

// One overload per `Reply` alternative; std::visit needs every alternative covered, so a new reply
// type without an overload does not compile.
std::string encode_reply(const Reply& reply) {
  struct Encoder {
    std::string operator()(const ConfigReply& r) const { return with_kind("config", r.payload); }
    std::string operator()(const FullConfigReply& r) const { return with_kind("full_config", r.payload); }
    std::string operator()(const MidiStateReply& r) const { return with_kind("midi_state", r.payload); }
    std::string operator()(const AvailablePortsReply& r) const {
      return compact(Json{{"kind", "available_ports"},
                          {"capture", port_groups(r.ports.capture)},
                          {"playback", port_groups(r.ports.playback)}});
    }
    std::string operator()(const StateReply& r) const {
      Json out = Json::object();
      out["kind"] = "state";
      // The scene's members are flattened into the top level after "kind" rather than nested under
      // a member.
      const Json scene = config::scene_to_json(r.scene);
      for (const auto& [key, value] : scene.items()) out[key] = value;
      return compact(out);
    }
    std::string operator()(const ReloadResultReply& r) const {
      return compact(Json{{"kind", "reload_result"},
                          {"success", r.success},
                          {"error", r.error ? Json(*r.error) : Json(nullptr)}});
    }
    std::string operator()(const JackGraphReply& r) const {
      return compact(Json{{"kind", "jack_graph"}, {"clients", graph_clients(r.graph)}});
    }
    std::string operator()(const WelcomeReply& r) const {
      return compact(Json{{"kind", "welcome"}, {"bus", r.bus}, {"delay_ms", json::f32(r.delay_ms)}});
    }
    std::string operator()(const ErrorReply& r) const {
      return compact(Json{{"kind", "error"}, {"message", r.message}});
    }
    std::string operator()(const LoudnessReply& r) const {
      Json buses = Json::object();
      // kBuses is copied and sorted by name so the buses object is filled in name order regardless
      // of the enum's order.
      std::vector<config::Bus> by_name(config::kBuses.begin(), config::kBuses.end());
      std::sort(by_name.begin(), by_name.end(),
                [](config::Bus a, config::Bus b) { return config::bus_name(a) < config::bus_name(b); });
      for (config::Bus bus : by_name) buses[std::string(config::bus_name(bus))] = bus_loudness(r.buses[bus]);
      return compact(Json{{"kind", "loudness"}, {"buses", std::move(buses)}, {"target_lufs", figure(r.target_lufs)}});
    }
  };
  return std::visit(Encoder{}, reply);
}

std::string encode_relay_assignment(std::string_view name, std::string_view feed) {
  // Members are written in ascending byte order: feed, name, op.
  return compact(Json{{"feed", feed}, {"name", name}, {"op", "set_relay_assignment"}});
}

std::string encode_relay_delay(std::string_view name, float delay_ms) {
  // The delay goes through json::f32_widened, the same widening that generic payloads receive.
  return compact(Json{{"delay_ms", json::f32_widened(delay_ms)}, {"name", name}, {"op", "set_session_delay"}});
}

}  // namespace vantle::protocol
