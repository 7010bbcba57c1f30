// The times vantle-send gives its packets: the nominal rate of a clock that is off by
// some ppm, and random delays that are bounded, repeatable and never reorder.
#include "vantle-send/schedule.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantle::send {
namespace {

std::vector<Schedule::Packet> first(Schedule schedule, std::size_t count) {
  std::vector<Schedule::Packet> v;
  for (std::size_t i = 0; i < count; ++i) v.push_back(schedule.next());
  return v;
}

TEST(SendSchedule, DelaysAreBoundedAndKeepTheOrder) {
  struct Case {
    const char* what;
    unsigned frames;
    double rate_scale, ppm, jitter_ms;
  };
  // Packets 2.7 ms apart with up to 8 ms of delay often draw less than the one ahead;
  // 100 ms apart they almost never do.
  const Case cases[] = {
      {"delays longer than the period", 128, 1, 0, 8},
      {"delays shorter than the period", 4800, 1, 0, 8},
      {"the longest delay, on a slowed and slow clock", 128, 0.5, -100000, 1000},
      {"no delay", 128, 1, 200, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto packets = first(Schedule(c.frames, 48000, c.rate_scale, c.ppm, c.jitter_ms, 7), 20000);
    const double bound_s = c.jitter_ms * 1e-3;
    double largest_s = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const auto& p = packets[i];
      const double delay_s = p.leave_s - p.due_s;
      ASSERT_GE(delay_s, 0) << "packet " << i << " leaves before its time";
      if (c.jitter_ms == 0) {
        ASSERT_EQ(p.leave_s, p.due_s) << "packet " << i;
      } else {
        ASSERT_LT(delay_s, bound_s) << "packet " << i;
      }
      if (i > 0) {
        ASSERT_GE(p.leave_s, packets[i - 1].leave_s) << "packet " << i << " overtakes the one ahead";
      }
      largest_s = std::max(largest_s, delay_s);
    }
    // Spread over the whole range, not a fraction of it (or milliseconds taken as
    // something else).
    if (c.jitter_ms > 0) {
      EXPECT_GT(largest_s, 0.95 * bound_s);
    }
  }
}

TEST(SendSchedule, TheClocksErrorAndTheRateScaleSetTheFramesPerSecond) {
  struct Case {
    double rate_scale, ppm, frames_per_s;
  };
  const Case cases[] = {
      {1, 0, 48000},       {1, 200, 48009.6},  {1, -200, 47990.4},
      {1, 100000, 52800},  {2, -50000, 91200}, {0.5, 1000, 24024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("rate scale " + std::to_string(c.rate_scale) + ", " + std::to_string(c.ppm) + " ppm");
    // An hour of packets: the times are counted from the start, so none of the
    // error of a sum of periods adds up.
    Schedule schedule(128, 48000, c.rate_scale, c.ppm, 5, 1);
    const std::uint64_t packets = static_cast<std::uint64_t>(3600 * c.frames_per_s / 128);
    Schedule::Packet last;
    for (std::uint64_t i = 0; i <= packets; ++i) last = schedule.next();
    EXPECT_NEAR(128.0 * static_cast<double>(packets) / last.due_s, c.frames_per_s, 1e-6 * c.frames_per_s);
  }
}

TEST(SendSchedule, OneSeedGivesTheSameDelays) {
  auto delays = [](std::uint64_t seed) {
    std::vector<double> v;
    for (const auto& p : first(Schedule(480, 48000, 1, 0, 20, seed), 200)) v.push_back(p.leave_s - p.due_s);
    return v;
  };
  EXPECT_EQ(delays(42), delays(42));
  EXPECT_NE(delays(42), delays(43));
}

}  // namespace
}  // namespace vantle::send
