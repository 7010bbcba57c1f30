// Stopping a tool on SIGINT or SIGTERM without losing its report: the signals only
// set a flag, and every wait of the tool lets them through, so a stop request ends
// the wait at once instead of slipping in just before it.
#pragma once

#include <chrono>

struct pollfd;

namespace vantle::tools {

using Clock = std::chrono::steady_clock;

// Catches SIGINT and SIGTERM and keeps them blocked except inside the waits below.
// Call once, before the first wait.
void install_stop_signals();

// Whether a stop signal has arrived.
bool stopping();

// Until `fd` has a datagram pending, `until` passes or a stop signal arrives; the
// caller looks at the clock and at stopping().
void wait_readable(int fd, Clock::time_point until);

// Until one of `fds` has an event, `until` passes or a stop signal arrives; returns
// ppoll's count (0 for the time or a signal). The revents of `fds` say which.
int poll_until(struct pollfd* fds, unsigned long count, Clock::time_point until);

// Sleeps to an absolute point of the monotonic clock, so waking late once does not
// push every later deadline back; a stop signal ends the sleep.
void sleep_until(Clock::time_point until);

Clock::duration seconds(double s);
double seconds_between(Clock::time_point from, Clock::time_point to);

}  // namespace vantle::tools
