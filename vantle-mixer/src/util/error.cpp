/*
 * Builds Error's one-line joined text, creates an Error from an errno value, and formats the
 * start-up failure report. rebuild must run after every change to chain_ so that joined() and
 * what() stay current. fatal_report reads chain.front() without a check, relying on the
 * constructor always putting one message in the chain.
 */
#include "util/error.hpp"

#include <cstring>

namespace vantle {

void Error::rebuild() {
  joined_.clear();
  for (const auto& part : chain_) {
    if (!joined_.empty()) joined_ += ": ";
    joined_ += part;
  }
}

Error Error::from_os(int err) {
  Error error(os_error_text(err));
  error.os_code_ = err;
  return error;
}

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::string fatal_report(const Error& error) {
  const auto& chain = error.chain();
  std::string out = "Error: " + chain.front() + "\n";
  if (chain.size() == 1) return out;
  out += "\nCaused by:\n";
  // Example: a chain of {"a", "b"} prints "Caused by:" and "    b" with no number; a chain of
  // three entries prints its causes as "0:" and "1:".
  const bool numbered = chain.size() > 2;
  for (std::size_t i = 1; i < chain.size(); ++i) {
    out += "    ";
    if (numbered) out += std::to_string(i - 1) + ": ";
    out += chain[i] + "\n";
  }
  return out;
}

}  // namespace vantle
