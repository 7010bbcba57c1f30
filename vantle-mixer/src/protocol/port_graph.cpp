/*
 * Builds a map from each unindented port line to the trimmed, indented lines listed beneath it.
 */
#include "protocol/port_graph.hpp"

#include "util/utf8.hpp"

namespace vantle::protocol {

std::map<std::string, std::vector<std::string>> parse_port_connections(std::string_view text) {
  std::map<std::string, std::vector<std::string>> connections;
  std::vector<std::string>* current = nullptr;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a newline, the rest of the text is the last line.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    // Indented lines before any port line are dropped because current is still null; a repeated
    // port line appends to its existing entry.
    if (line.front() != '\t' && line.front() != ' ') {
      current = &connections[std::string(trim_white_space(line))];
    } else if (current != nullptr) {
      current->emplace_back(trim_white_space(line));
    }
  }
  return connections;
}

}  // namespace vantle::protocol
