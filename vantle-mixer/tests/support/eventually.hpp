// Waiting in tests for something another thread or process does: the condition is
// polled, so a test takes as long as the system needs and no longer.
#pragma once

#include <chrono>
#include <thread>

namespace vantle::test {

// Polls `condition` every 10 ms until it holds or `timeout` has passed (it is asked
// once more at the end); returns whether it held.
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vantle::test
