#include "wiring.hpp"

#include <chrono>

#include "common/program.hpp"
#include "util/subprocess.hpp"

namespace vantle::egress {

using namespace std::chrono_literals;

PortListing parse_port_listing(std::string_view lsp_output) {
  PortListing found;
  std::string port;
  while (!lsp_output.empty()) {
    const auto end = lsp_output.find('\n');
    std::string_view line = lsp_output.substr(0, end);
    lsp_output = end == std::string_view::npos ? std::string_view{} : lsp_output.substr(end + 1);
    if (line.empty()) continue;
    if (line.front() != ' ' && line.front() != '\t') {
      port = std::string(line);
      found.ports.insert(port);
      continue;
    }
    const auto start = line.find_first_not_of(" \t");
    if (port.empty() || start == std::string_view::npos) continue;
    found.connections.emplace(port, std::string(line.substr(start)));
  }
  return found;
}

Wiring::Wiring(std::vector<Connection> wanted, std::string filter)
    : wanted_(std::move(wanted)), filter_(std::move(filter)) {}

bool Wiring::repair(bool quiet) {
  const ToolRun listing = run_tool("jack_lsp", {"-c", filter_}, 5s);
  if (!listing.succeeded()) {
    const std::string problem = !listing.started() ? "cannot run jack_lsp: " + std::string(listing.start_error->what())
                                : listing.timed_out ? "jack_lsp did not answer within 5 s"
                                                    : "jack_lsp failed: " + listing.err;
    if (problem != last_problem_) tools::warn("%s", problem.c_str());
    last_problem_ = problem;
    return false;
  }
  const auto listed = parse_port_listing(listing.out);
  bool complete = true;
  std::string problem;
  for (const auto& [from, to] : wanted_) {
    if (listed.connections.contains({to, from})) continue;
    // The encoder registers its inputs a moment after it starts: nothing to say yet.
    if (!listed.ports.contains(to)) {
      complete = false;
      continue;
    }
    const ToolRun connect = run_tool("jack_connect", {from, to}, 5s);
    if (connect.succeeded()) {
      tools::inform(!quiet, "connected %s → %s", from.c_str(), to.c_str());
      continue;
    }
    complete = false;
    if (problem.empty()) {
      problem = "cannot connect " + from + " → " + to + " yet";
      std::string why = connect.err.empty() ? connect.out : connect.err;
      while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
      if (!why.empty()) problem += " (" + why.substr(why.rfind('\n') + 1) + ")";
    }
  }
  // Once per cause: a mixer that is away for an hour is said once, not 700 times.
  if (!problem.empty() && problem != last_problem_) tools::warn("%s", problem.c_str());
  last_problem_ = problem;
  return complete;
}

}  // namespace vantle::egress
