/*
 * Turns the main loop's passes into service manager messages. READY=1 goes out once the engine has
 * counted a cycle, STATUS= lines at most once a second, and WATCHDOG=1 at half the watchdog
 * interval while the cycle count moves. Between calls the notifier keeps the readiness flag, the
 * last status sent, and the time and cycle count of the last ping.
 */
#include "main/service.hpp"

#include <fmt/format.h>

#include <utility>

namespace vantle::app {

std::string service_status(const Mixer& mixer) {
  const auto& stats = mixer.stats();
  return fmt::format("{} channels, {} relays, {} senders, {} xruns", mixer.config().channels.size(),
                     stats.relay_count.load(std::memory_order_relaxed),
                     stats.sender_count.load(std::memory_order_relaxed),
                     stats.totals().xrun_count.load(std::memory_order_relaxed));
}

ServiceNotifier::ServiceNotifier(notify::Notifier notifier, std::optional<Clock::duration> watchdog)
    : notifier_(std::move(notifier)) {
  // Half the interval leaves room for one late ping: with a 10 s watchdog, a ping is due every 5
  // s.
  if (watchdog) ping_period_ = *watchdog / 2;
}

ServiceNotifier ServiceNotifier::from_environment() {
  std::optional<Clock::duration> watchdog;
  if (auto interval = notify::watchdog_interval_from_environment()) {
    watchdog = std::chrono::duration_cast<Clock::duration>(*interval);
  }
  return ServiceNotifier(notify::Notifier::from_environment(), watchdog);
}

void ServiceNotifier::pass(std::uint64_t cycles, const std::string& status, Clock::time_point now) {
  if (!notifier_.enabled()) return;
  if (!ready_) {
    if (cycles == 0) return;  // activated, but JACK has not run us yet
    ready_ = true;
    notifier_.send("READY=1");
    last_ping_ = now;
    cycles_at_ping_ = cycles;
  }
  // An unchanged status is never resent. A changed one waits until a second has passed since the
  // previous send; because status_ still holds the old text, the new one goes out at the first
  // pass after that.
  if (status != status_ && (!status_sent_ || now - *status_sent_ >= kStatusInterval)) {
    notifier_.send("STATUS=" + status);
    status_ = status;
    status_sent_ = now;
  }
  // A reload brings an engine whose count starts again: any change is progress.
  if (ping_period_ && now - last_ping_ >= *ping_period_ && cycles != cycles_at_ping_) {
    notifier_.send("WATCHDOG=1");
    last_ping_ = now;
    cycles_at_ping_ = cycles;
  }
}

void ServiceNotifier::reloading() {
  if (!notifier_.enabled()) return;
  notifier_.send(fmt::format("RELOADING=1\nMONOTONIC_USEC={}", notify::monotonic_usec()));
}

void ServiceNotifier::reloaded() {
  // Marks the notifier ready, so pass goes on pinging without waiting for the new engine's first
  // cycle.
  ready_ = true;
  notifier_.send("READY=1");
}

void ServiceNotifier::stopping() { notifier_.send("STOPPING=1"); }

}  // namespace vantle::app
