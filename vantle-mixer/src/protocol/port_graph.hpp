// The JACK graph as the control protocol shows it: the ports a relay sink or a rule
// can name, and every client, port and connection of the machine.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vantle::protocol {

// A client and the full names ("client:port") of its ports, in the tool's order.
struct PortGroup {
  std::string client;
  std::vector<std::string> ports;
  bool operator==(const PortGroup&) const = default;
};

// Ports that produce audio ("capture") and ports that take it ("playback"), grouped
// by client, groups in byte order of the client name.
struct AvailablePorts {
  std::vector<PortGroup> capture;
  std::vector<PortGroup> playback;
  bool operator==(const AvailablePorts&) const = default;
};

struct GraphPort {
  std::string name;  // full name
  bool output = false;
  std::vector<std::string> connections;  // full names
  bool operator==(const GraphPort&) const = default;
};

struct GraphClient {
  std::string name;
  std::vector<GraphPort> ports;
  bool operator==(const GraphClient&) const = default;
};

// Every client, port and connection; clients in byte order of their names.
struct JackGraph {
  std::vector<GraphClient> clients;
  bool operator==(const JackGraph&) const = default;
};

// What "jack_lsp -c" prints: every port at the start of a line, the ports connected to
// it on the indented lines under it. Each listed port with its connections in listing
// order; names trimmed of white space.
std::map<std::string, std::vector<std::string>> parse_port_connections(std::string_view lsp_connections_output);

}  // namespace vantle::protocol
