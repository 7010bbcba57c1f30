/*
 * Formats session ids and numbers with snprintf into stack buffers, and presents a string's bytes
 * to the wire codec.
 */
#include "text.hpp"

#include <cstdio>

namespace vantle::tools {

std::string session_hex(std::uint32_t id) {
  char text[16];
  // %08x pads to eight hex digits, so 42 gives "0x0000002a"; ten characters and the terminator fit
  // the buffer.
  std::snprintf(text, sizeof text, "0x%08x", id);
  return text;
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

protocol::wire::Bytes bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace vantle::tools
