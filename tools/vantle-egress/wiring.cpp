/*
 * Brings the JACK graph in line with the wanted connections: jack_lsp lists the filtered inputs
 * and their sources, and jack_connect makes each wanted pair that is not listed. last_problem_
 * limits warnings to one per cause across calls.
 */
#include "wiring.hpp"

#include <algorithm>
#include <chrono>

#include "common/program.hpp"
#include "protocol/port_graph.hpp"
#include "util/subprocess.hpp"

namespace vantle::egress {

using namespace std::chrono_literals;

Wiring::Wiring(std::vector<Connection> wanted, std::string filter)
    : wanted_(std::move(wanted)), filter_(std::move(filter)) {}

bool Wiring::repair(bool quiet) {
  const ToolRun listing = run_tool("jack_lsp", {"-c", filter_}, 5s);
  if (!listing.succeeded()) {
    // Any failure leaves the inputs unknown, so the pass reports false.
    const std::string problem = !listing.started() ? "cannot run jack_lsp: " + std::string(listing.start_error->what())
                                : listing.timed_out ? "jack_lsp did not answer within 5 s"
                                                    : "jack_lsp failed: " + listing.err;
    if (problem != last_problem_) tools::warn("%s", problem.c_str());
    last_problem_ = problem;
    return false;
  }
  const auto listed = protocol::parse_port_connections(listing.out);
  bool complete = true;
  std::string problem;
  for (const auto& [from, to] : wanted_) {
    const auto input = listed.find(to);
    // The encoder registers its inputs a moment after it starts: nothing to say yet.
    if (input == listed.end()) {
      complete = false;
      continue;
    }
    if (std::find(input->second.begin(), input->second.end(), from) != input->second.end()) continue;
    const ToolRun connect = run_tool("jack_connect", {from, to}, 5s);
    if (connect.succeeded()) {
      tools::inform(!quiet, "connected %s → %s", from.c_str(), to.c_str());
      continue;
    }
    complete = false;
    // Only a pass's first failed connection is described, which keeps the message stable.
    if (problem.empty()) {
      problem = "cannot connect " + from + " → " + to + " yet";
      std::string why = connect.err.empty() ? connect.out : connect.err;
      while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
      // Keeps the tool's last output line; with no newline, rfind gives npos and npos + 1 wraps to
      // 0, which takes the whole text.
      if (!why.empty()) problem += " (" + why.substr(why.rfind('\n') + 1) + ")";
    }
  }
  // Once per cause: a mixer that is away for an hour is said once, not 700 times.
  if (!problem.empty() && problem != last_problem_) tools::warn("%s", problem.c_str());
  // This is cleared to empty on a pass without problems, so a cause that returns later is warned
  // about again.
  last_problem_ = problem;
  return complete;
}

}  // namespace vantle::egress
