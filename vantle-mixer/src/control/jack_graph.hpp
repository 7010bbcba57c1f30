// The JACK graph of the whole machine as the control plane shows and rewires it,
// through JACK's command-line tools rather than the mixer's own client.
//
// Why tools and not a client of our own: a tool waiting on a frozen server can be
// killed, a call into the JACK library cannot be taken back; and a refusal carries the
// tool's complaint, which for a server that is gone is the library's own messages as a
// fresh process sees them. In this process they would come through one process-wide
// error callback, together with what the mixer's other clients of that server report.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/port_graph.hpp"
#include "util/error.hpp"

namespace vantle::control {

// The programs run and how long each may take; tests substitute fakes. A hung tool
// would otherwise hold the control thread, and every later request, for good.
struct JackTools {
  std::string lsp = "jack_lsp", connect = "jack_connect", disconnect = "jack_disconnect";
  std::chrono::milliseconds time_limit{5000};
};

// Pure parsers of the tools' output (text already decoded as UTF-8).
// `lsp_properties_output` is what "jack_lsp -p" printed, `lsp_connections_output`
// what "jack_lsp -c" printed; nullopt stands for a run that did not happen (not
// started, or killed at the time limit).
protocol::AvailablePorts parse_available_ports(std::string_view lsp_properties_output);
protocol::JackGraph parse_jack_graph(std::optional<std::string_view> lsp_connections_output,
                           std::optional<std::string_view> lsp_properties_output);

// The queries never fail: a tool that is missing, fails or runs past the limit gives
// empty lists. Control thread; each blocks for the tools' runs (at most the time
// limit per run).
protocol::AvailablePorts query_available_ports(const JackTools& tools = {});
protocol::JackGraph query_jack_graph(const JackTools& tools = {});

// Nothing on success, else an error whose joined text is the "error" reply:
// "jack_connect" (or "jack_disconnect") over the start failure, the time-out, or the
// tool's own complaint from its standard error. Control thread.
Status jack_connect(const std::string& src, const std::string& dst, const JackTools& tools = {});
Status jack_disconnect(const std::string& src, const std::string& dst, const JackTools& tools = {});

}  // namespace vantle::control
