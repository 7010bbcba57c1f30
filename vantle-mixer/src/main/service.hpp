// What the service manager hears from the main thread: ready, reloading, stopping, a
// short status line, and watchdog pings while the engine runs. Without NOTIFY_SOCKET
// every call does nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "main/mixer.hpp"
#include "util/notify.hpp"

namespace vantle::app {

// The status line: "{n} channels, {n} relays, {n} senders, {n} xruns".
std::string service_status(const Mixer& mixer);

// Main thread only.
class ServiceNotifier {
 public:
  using Clock = std::chrono::steady_clock;

  // `watchdog`: the interval the service manager expects a ping within; none, no pings.
  ServiceNotifier(notify::Notifier notifier, std::optional<Clock::duration> watchdog);
  // From NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID.
  static ServiceNotifier from_environment();

  // Whether there is a service manager to tell.
  bool enabled() const { return notifier_.enabled(); }

  // One pass of the supervision loop, with the running engine's cycle count and
  // status line. Says "READY=1" the first time the engine has run a cycle; then the
  // status line when it has changed, at most once a second; and "WATCHDOG=1" every
  // half watchdog interval, only when the cycle count has moved since the previous
  // ping: a stalled JACK server stops the pings and the service manager restarts us.
  void pass(std::uint64_t cycles, const std::string& status, Clock::time_point now);

  // Around a reload: "RELOADING=1" with the monotonic time, then "READY=1".
  void reloading();
  void reloaded();
  // On the way out.
  void stopping();

 private:
  static constexpr auto kStatusInterval = std::chrono::seconds(1);

  notify::Notifier notifier_;
  std::optional<Clock::duration> ping_period_;  // half the watchdog interval
  bool ready_ = false;
  std::string status_;
  std::optional<Clock::time_point> status_sent_;
  Clock::time_point last_ping_{};
  std::uint64_t cycles_at_ping_ = 0;
};

}  // namespace vantle::app
