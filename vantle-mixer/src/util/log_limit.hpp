// Keeps warnings caused by network input to about one line a second per kind: a
// flood of bad datagrams writes a line with a count, not a line per datagram.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <spdlog/logger.h>

namespace vantle::log {

// One kind of warning. Not thread-safe: owned by the thread that writes the lines.
class LineLimit {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LineLimit(Clock::duration interval = std::chrono::seconds(1)) : interval_(interval) {}

  // Whether a line may be written at `now`: the number of lines held back since the
  // last one written, or nothing when this one is to be held back too.
  std::optional<std::uint64_t> admit(Clock::time_point now) {
    if (written_ && now - last_ < interval_) {
      ++held_;
      return std::nullopt;
    }
    written_ = true;
    last_ = now;
    const std::uint64_t held = held_;
    held_ = 0;
    return held;
  }

 private:
  Clock::duration interval_;
  bool written_ = false;
  Clock::time_point last_{};
  std::uint64_t held_ = 0;
};

// Writes the warning when `limit` admits one at `now`, with the count of those held
// back since the last one: "<text> (N more since the last report)". The text is only
// formatted for lines that are written, so a flood costs no formatting.
template <class... Args>
void warn_limited(spdlog::logger& logger, LineLimit& limit, LineLimit::Clock::time_point now,
                  fmt::format_string<Args...> format, Args&&... args) {
  const auto held = limit.admit(now);
  if (!held) return;
  std::string line = fmt::format(format, std::forward<Args>(args)...);
  if (*held > 0) line += fmt::format(" ({} more since the last report)", *held);
  logger.warn("{}", line);
}

}  // namespace vantle::log
