#include "engine/connections.hpp"

#include <cerrno>
#include <cstring>
#include <set>
#include <tuple>

#include "util/log.hpp"

namespace vantle::engine {

namespace {

spdlog::logger& logger() {
  static spdlog::logger& instance = log::get("vantle_mixer::jack_io");
  return instance;
}

struct NameList {
  const char** names;
  ~NameList() {
    if (names != nullptr) jack_free(static_cast<void*>(names));
  }
};

std::string short_name(const char* full) {
  const char* colon = std::strchr(full, ':');
  return colon == nullptr ? std::string(full) : std::string(colon + 1);
}

}  // namespace

std::vector<PortConnection> record_connections(jack_client_t* client) {
  std::vector<PortConnection> connections;
  // A connection between two of our own ports is seen from both ends: keep it once,
  // from its output.
  std::set<std::tuple<std::string, std::string>> own_pairs;

  // Every port, filtered by ownership: a name pattern would treat the client name as
  // a regular expression.
  NameList ports{jack_get_ports(client, nullptr, nullptr, 0)};
  if (ports.names == nullptr) return connections;
  for (const char** name = ports.names; *name != nullptr; ++name) {
    jack_port_t* port = jack_port_by_name(client, *name);
    if (port == nullptr || !jack_port_is_mine(client, port)) continue;
    const bool output = (jack_port_flags(port) & JackPortIsOutput) != 0;
    NameList peers{jack_port_get_all_connections(client, port)};
    if (peers.names == nullptr) continue;
    for (const char** peer = peers.names; *peer != nullptr; ++peer) {
      PortConnection connection;
      connection.own_port = short_name(*name);
      connection.own_is_output = output;
      jack_port_t* peer_port = jack_port_by_name(client, *peer);
      connection.peer_is_own = peer_port != nullptr && jack_port_is_mine(client, peer_port);
      connection.peer = connection.peer_is_own ? short_name(*peer) : std::string(*peer);
      if (connection.peer_is_own) {
        if (!output) continue;
        if (!own_pairs.emplace(connection.own_port, connection.peer).second) continue;
      }
      connections.push_back(std::move(connection));
    }
  }
  return connections;
}

std::size_t restore_connections(jack_client_t* client, const std::vector<PortConnection>& connections) {
  if (connections.empty()) return 0;
  const std::string own_prefix = std::string(jack_get_client_name(client)) + ":";
  std::size_t restored = 0;
  for (const auto& c : connections) {
    const std::string own = own_prefix + c.own_port;
    const std::string peer = c.peer_is_own ? own_prefix + c.peer : c.peer;
    const std::string& source = c.own_is_output ? own : peer;
    const std::string& destination = c.own_is_output ? peer : own;
    // A port the new configuration no longer has, or a peer that went away, ends the
    // connection; that is what the operator changed, not a failure.
    const std::string* gone = jack_port_by_name(client, own.c_str()) == nullptr    ? &own
                              : jack_port_by_name(client, peer.c_str()) == nullptr ? &peer
                                                                                   : nullptr;
    if (gone != nullptr) {
      logger().info("jack connection {} \u2192 {} dropped: {} no longer exists", source, destination, *gone);
      continue;
    }
    const int rc = jack_connect(client, source.c_str(), destination.c_str());
    if (rc == 0 || rc == EEXIST) {
      ++restored;
    } else {
      logger().warn("jack connection {} \u2192 {} not restored: JACK error code {}", source, destination, rc);
    }
  }
  logger().info("jack connections restored: {}", restored);
  return restored;
}

}  // namespace vantle::engine
