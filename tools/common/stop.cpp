/*
 * A stop signal only sets a flag. install_stop_signals blocks SIGINT and SIGTERM in the normal
 * mask and records a wait mask that has them open. Each wait passes that mask to ppoll, so a stop
 * signal is delivered only during a wait and ends it at once. Before installation the mask pointer
 * is null and ppoll keeps the current mask. Every wait is given as an absolute steady-clock
 * deadline and turned into a relative timeout just before the call.
 */
#include "stop.hpp"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <csignal>

namespace vantle::tools {

using namespace std::chrono_literals;

namespace {

volatile std::sig_atomic_t g_stop = 0;
bool g_signals_installed = false;
// Taken from the mask in force before the stop signals were blocked, minus those two signals.
sigset_t g_wait_mask;  // the signal mask while waiting: the stop signals open

void on_stop_signal(int) { g_stop = 1; }

const sigset_t* wait_mask() { return g_signals_installed ? &g_wait_mask : nullptr; }

timespec timespec_until(Clock::time_point until, Clock::time_point now) {
  // Capped at one hour, so the count fits any time_t and a longer wait returns early for the
  // caller to recheck the clock; 2.5 s left gives tv_sec 2 and tv_nsec 500000000.
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(std::min<Clock::duration>(until - now, 1h));
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
  return ts;
}

}  // namespace

void install_stop_signals() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: the wait must return
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &stop_signals, &g_wait_mask);
  sigdelset(&g_wait_mask, SIGINT);
  sigdelset(&g_wait_mask, SIGTERM);
  g_signals_installed = true;
}

bool stopping() { return g_stop != 0; }

void wait_readable(int fd, Clock::time_point until) {
  const auto now = Clock::now();
  if (until <= now) return;
  const timespec ts = timespec_until(until, now);
  pollfd p{fd, POLLIN, 0};
  (void)::ppoll(&p, 1, &ts, wait_mask());
}

int poll_until(pollfd* fds, unsigned long count, Clock::time_point until) {
  const auto now = Clock::now();
  // A deadline already past becomes a zero timeout, so ppoll only reports events already there.
  const timespec ts = timespec_until(std::max(until, now), now);
  for (unsigned long i = 0; i < count; ++i) fds[i].revents = 0;
  const int n = ::ppoll(fds, count, &ts, wait_mask());
  // A failure, including EINTR from a stop signal, is reported as no event.
  return n < 0 ? 0 : n;
}

void sleep_until(Clock::time_point until) {
  // Checked before each wait, so a signal that came earlier returns without sleeping, and a wake
  // before the deadline sleeps again for the rest.
  while (!stopping()) {
    const auto now = Clock::now();
    if (now >= until) return;
    const timespec ts = timespec_until(until, now);
    (void)::ppoll(nullptr, 0, &ts, wait_mask());
  }
}

Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace vantle::tools
