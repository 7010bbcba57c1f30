// What JACK's command-line tools print, as the control plane reads it: decoded as
// UTF-8 leniently, then parsed into the available ports and the whole graph.
//
// Input: the "jack_lsp -c" output, a NUL byte, the "jack_lsp -p" output; a missing
// part stands for a run that did not happen.
#include "control/jack_graph.hpp"
#include "fuzz_support.hpp"
#include "util/utf8.hpp"

using namespace vantle;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::split(data, size, std::string_view("\0", 1));
  const std::string connections = lenient_utf8(fuzz::text(parts[0]));
  if (parts.size() == 1) {
    (void)control::parse_available_ports(connections);
    (void)control::parse_jack_graph(connections, std::nullopt);
    (void)control::parse_jack_graph(std::nullopt, connections);
    return 0;
  }
  const std::string properties = lenient_utf8(fuzz::text(parts[1]));
  (void)control::parse_available_ports(properties);
  (void)control::parse_jack_graph(connections, properties);
  return 0;
}
