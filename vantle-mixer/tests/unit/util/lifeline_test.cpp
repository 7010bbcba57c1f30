/*
 * Tests how `Lifeline` and `StopSignal` keep a stop waiting for worker threads. `enlist` hands out
 * a copyable token, and `wait_for_workers` returns true only once no copy is left, or false when
 * its time runs out. A worker loops on `Lifeline::sleep_for`, which keeps returning true until
 * `request_stop`.
 */
#include "util/lifeline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "util/threads.hpp"

namespace vantle {
namespace {

using namespace std::chrono_literals;

TEST(Lifeline, ADroppedMixerWaitsForItsWritersToFinish) {
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto stop = std::make_shared<StopSignal>();
  Lifeline lifeline(running, stop);
  std::atomic<bool> last_write_done{false};

  {
    // Taken before the thread runs; its copy travels with the thread's body.
    auto shift = lifeline.enlist();
    // The token is captured by value, so it lives as long as the thread's body. The 100 ms write
    // after the loop must finish before the wait succeeds.
    spawn_detached("test-writer", [shift, lifeline, &last_write_done]() mutable {
      while (lifeline.sleep_for(10ms)) {
      }
      std::this_thread::sleep_for(100ms);  // the last write, after the stop
      last_write_done = true;
    });
  }

  // The writer still holds its token, so a 20 ms wait times out.
  EXPECT_FALSE(stop->wait_for_workers(20ms)) << "the writer is still running";
  stop->request_stop();
  EXPECT_TRUE(stop->wait_for_workers(5s));
  EXPECT_TRUE(last_write_done);
}

TEST(Lifeline, WaitingIsBoundedAndNobodyEnlistedMeansNoWait) {
  auto stop = std::make_shared<StopSignal>();
  EXPECT_TRUE(stop->wait_for_workers(0ms));
  const Lifeline lifeline(std::make_shared<std::atomic<bool>>(true), stop);
  {
    auto stuck = lifeline.enlist();
    // The copy counts as a worker too. Both are destroyed at the end of the scope, and only then
    // does a zero wait succeed.
    auto copy = stuck;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(stop->wait_for_workers(50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
  }
  EXPECT_TRUE(stop->wait_for_workers(0ms));
}

}  // namespace
}  // namespace vantle
