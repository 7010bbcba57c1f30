// The JACK connections of the mixer's own ports, kept across a reload: recorded just
// before the old client closes and made again once the new one is active, so that
// what someone wired by hand (not through autoconnect) stays wired and the station
// does not go silent.
#pragma once

#include <jack/jack.h>

#include <string>
#include <vector>

namespace vantle::engine {

// One connection seen from one of our ports. `own_port` is the port's short name
// ("main_L"); `peer` the other port's full name ("system:playback_1"), or, for a
// connection between two of our own ports, the other's short name with `peer_is_own`.
struct PortConnection {
  std::string own_port;
  std::string peer;
  bool own_is_output = false;
  bool peer_is_own = false;

  bool operator==(const PortConnection&) const = default;
};

// Every connection of the ports `client` owns, each once. Main thread.
std::vector<PortConnection> record_connections(jack_client_t* client);

// Makes each recorded connection again on `client` where both ports exist (matched by
// short name for our own ports); one that is already there counts as restored. Logs
// "jack connections restored: {}" when there was something to restore, and a
// warning naming both ports for each one that cannot be made. Returns how many are
// in place. Main thread, with the client active.
std::size_t restore_connections(jack_client_t* client, const std::vector<PortConnection>& connections);

}  // namespace vantle::engine
