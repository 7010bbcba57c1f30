// Keeping the encoder's JACK inputs connected to the bus it encodes. JACK drops a
// connection when either port goes away (the mixer restarts, the encoder restarts)
// and nothing makes it again, so the wrapper looks every few seconds and connects
// what is missing, with JACK's own command-line tools (jack_lsp, jack_connect) as the
// mixer does for its graph queries.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vantle::egress {

using Connection = std::pair<std::string, std::string>;  // output port → input port

class Wiring {
 public:
  // `wanted`: each source port to the encoder input it feeds; `filter`, a text every
  // encoder input contains, so that jack_lsp lists only those.
  Wiring(std::vector<Connection> wanted, std::string filter);

  // Connects what is missing; true when every wanted connection exists afterwards.
  // Says on standard error what it connected, and once per cause what it cannot.
  bool repair(bool quiet);

 private:
  std::vector<Connection> wanted_;
  std::string filter_;
  std::string last_problem_;
};

}  // namespace vantle::egress
