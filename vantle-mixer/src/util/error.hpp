// One error type for the whole mixer: a message with a chain of context texts,
// outermost first, so a failure reads from "what we were doing" down to "why".
//
// One convention for failures: a step whose failure ends what its caller is doing
// throws `Error`; a step whose failure is an answer its caller handles (a refused
// configuration, a datagram not sent, a status file not written this time) returns a
// `Status`, empty when it worked. Neither returns bare errno values, empty strings for
// success or optional texts.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantle {

class Error : public std::exception {
 public:
  explicit Error(std::string message) : chain_{std::move(message)} { rebuild(); }

  // A failure the system reported, with its text ("Connection refused (os error
  // 111)") as the message and its number kept for callers that act on which one it was.
  static Error from_os(int err);

  // Wraps this error in an outer context ("reading /x" over "permission denied").
  Error& context(std::string outer) {
    chain_.insert(chain_.begin(), std::move(outer));
    rebuild();
    return *this;
  }

  // Outermost context first, root cause last.
  const std::vector<std::string>& chain() const noexcept { return chain_; }
  const std::string& outermost() const noexcept { return chain_.front(); }
  // The errno value of an error from `from_os`, else 0.
  int os_code() const noexcept { return os_code_; }

  // The whole chain on one line, joined by ": ".
  const std::string& joined() const noexcept { return joined_; }
  const char* what() const noexcept override { return joined_.c_str(); }

 private:
  void rebuild();

  std::vector<std::string> chain_;
  std::string joined_;
  int os_code_ = 0;
};

// The outcome of a step whose failure its caller handles: nothing when it worked.
using Status = std::optional<Error>;

// Runs `body`; any error escaping it gets `outer` as its outermost context. Other
// exceptions are turned into an `Error` with their message as the cause.
template <class Body>
auto with_context(std::string_view outer, Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (Error& e) {
    e.context(std::string(outer));
    throw;
  } catch (const std::exception& e) {
    throw Error(e.what()).context(std::string(outer));
  }
}

// The system's text for an errno value: "Connection refused (os error 111)".
std::string os_error_text(int err);

// The report printed when start-up fails: "Error: " with the outermost context, then
// "Caused by:" and the inner causes, numbered when there is more than one.
std::string fatal_report(const Error& error);

}  // namespace vantle
