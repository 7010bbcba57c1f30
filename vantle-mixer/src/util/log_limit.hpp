// Keeps warnings caused by network input or by JACK's xruns to about one line a second
// per kind: a flood of bad datagrams or xruns writes a line with a count, not a line per
// datagram or xrun.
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

// Events that come in floods (JACK's xruns) as lines: the first one after a quiet
// interval gets a line of its own at once; those that follow are held and reported
// together, at most one line an interval. Whoever counts the events keeps the exact
// total; this only decides the lines. Not thread-safe: one owner, which calls `note`
// several times an interval, with or without new events, so a held count goes out
// within about an interval even when no more events come.
class BurstLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // A line to write: the single event that opens a burst (`first`, count 1), or the
  // number of events held since the last line.
  struct Line {
    bool first = false;
    std::uint64_t count = 0;
    bool operator==(const Line&) const = default;
  };

  explicit BurstLimit(Clock::duration interval = std::chrono::seconds(1)) : interval_(interval) {}

  // `events` came since the last call; the line to write at `now`, if any.
  std::optional<Line> note(std::uint64_t events, Clock::time_point now) {
    const bool was_holding = held_ > 0;
    held_ += events;
    if (held_ == 0 || (written_ && now - last_ < interval_)) return std::nullopt;
    written_ = true;
    last_ = now;
    if (!was_holding) {
      held_ -= 1;  // the rest of a first batch waits for the next interval
      return Line{true, 1};
    }
    return Line{false, std::exchange(held_, 0)};
  }

  // What is still held, with `events` that came since the last call, as one line:
  // for an owner that goes away before the interval is over.
  std::optional<Line> drain(std::uint64_t events, Clock::time_point now) {
    const bool was_holding = held_ > 0;
    held_ += events;
    if (held_ == 0) return std::nullopt;
    const bool first = !was_holding && held_ == 1 && (!written_ || now - last_ >= interval_);
    return Line{first, std::exchange(held_, 0)};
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
