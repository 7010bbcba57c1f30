// Small formatting helpers the tools' reports and messages share.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/wire.hpp"

namespace vantle::tools {

// "0x0000002a": how the tools show a session id.
std::string session_hex(std::uint32_t id);

// `value` with exactly `decimals` digits after the point.
std::string fixed(double value, int decimals);

// `value` as printf's %g writes it.
std::string number(double value);

// A text field (a name) as the bytes the wire codec takes.
protocol::wire::Bytes bytes_of(const std::string& s);

}  // namespace vantle::tools
