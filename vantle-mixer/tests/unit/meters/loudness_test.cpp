// The loudness meters against cases built from signals the way the EBU's test sets
// for loudness meters (Tech 3341) and loudness range (Tech 3342) build theirs: 1 kHz
// sines on both channels at known levels, in sequences that exercise the gates.
#include "meters/loudness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <thread>
#include <vector>

namespace vantle::meters {
namespace {

using config::Bus;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kCycle = 256;

// `seconds` of a sine at `dbfs` (peak) on both channels, in `kCycle`-frame steps.
struct Segment {
  double seconds;
  double dbfs;  // -inf for digital silence
};

// Feeds the segments in order, the phase running on from one to the next.
void play(BusLoudness& meter, const std::vector<Segment>& segments) {
  double phase = 0.0;
  std::vector<float> block(2 * kCycle);
  for (const Segment& s : segments) {
    const double amplitude = std::isinf(s.dbfs) ? 0.0 : std::pow(10.0, s.dbfs / 20.0);
    const double step = 2.0 * std::numbers::pi * 1000.0 / kRate;
    auto frames = static_cast<std::size_t>(std::llround(s.seconds * kRate));
    while (frames > 0) {
      const std::size_t n = std::min(frames, kCycle);
      for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<float>(amplitude * std::sin(phase));
        block[2 * i] = block[2 * i + 1] = x;
        phase = std::fmod(phase + step, 2.0 * std::numbers::pi);
      }
      meter.add(block.data(), n);
      frames -= n;
    }
  }
}

constexpr double kSilence = -std::numeric_limits<double>::infinity();

TEST(Loudness, SteadyTonesAndGatedSequencesReadTheirProgrammeLoudness) {
  struct Case {
    const char* name;
    std::vector<Segment> programme;
    double integrated;
    bool steady_at_end;  // the last 3 s hold the integrated level: M and S read it too
  };
  const Case cases[] = {
      {"-23 dBFS for 20 s", {{20, -23}}, -23.0, true},
      {"-33 dBFS for 20 s", {{20, -33}}, -33.0, true},
      {"silence below the absolute gate, then -23", {{20, kSilence}, {20, -23}}, -23.0, true},
      {"-36 around -23: below the relative gate", {{10, -36}, {60, -23}, {10, -36}}, -23.0, false},
      {"-72 and -36 around -23: both gates", {{10, -72}, {10, -36}, {60, -23}, {10, -36}, {10, -72}}, -23.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BusLoudness meter(kRate);
    play(meter, c.programme);
    const LoudnessReading r = meter.reading();
    ASSERT_TRUE(r.integrated_lufs.has_value());
    EXPECT_NEAR(*r.integrated_lufs, c.integrated, 0.1);
    if (c.steady_at_end) {
      ASSERT_TRUE(r.momentary_lufs && r.short_term_lufs);
      EXPECT_NEAR(*r.momentary_lufs, c.integrated, 0.1);
      EXPECT_NEAR(*r.short_term_lufs, c.integrated, 0.1);
    }
    EXPECT_EQ(r.dropped, 0u);
  }
}

TEST(Loudness, RangeSpansTheProgrammesLevels) {
  struct Case {
    std::vector<Segment> programme;
    double range;
  };
  const Case cases[] = {
      {{{20, -20}, {20, -30}}, 10.0},
      {{{20, -20}, {20, -15}}, 5.0},
      {{{20, -40}, {20, -20}}, 20.0},
      {{{40, -23}}, 0.0},
  };
  for (const Case& c : cases) {
    BusLoudness meter(kRate);
    play(meter, c.programme);
    const auto range = meter.reading().range_lu;
    ASSERT_TRUE(range.has_value());
    EXPECT_NEAR(*range, c.range, 1.0) << c.programme.front().dbfs << " then " << c.programme.back().dbfs;
  }
}

TEST(Loudness, TruePeakFindsThePeakBetweenSamples) {
  // A sine at a quarter of the rate, a quarter period off: every sample lies at
  // +-0.707 of the wave's peak, so samples at -6 dBFS hide a true peak near -3 dBTP.
  BusLoudness meter(kRate);
  const double amplitude = std::pow(10.0, -6.0 / 20.0) / std::sin(std::numbers::pi / 4);
  std::vector<float> block(2 * kCycle);
  float sample_peak = 0.0f;
  for (int cycle = 0; cycle < 400; ++cycle) {
    for (std::size_t i = 0; i < kCycle; ++i) {
      const auto n = static_cast<double>(cycle * kCycle + i);
      const auto x = static_cast<float>(amplitude * std::sin(std::numbers::pi / 2 * n + std::numbers::pi / 4));
      block[2 * i] = block[2 * i + 1] = x;
      sample_peak = std::max(sample_peak, std::fabs(x));
    }
    meter.add(block.data(), kCycle);
  }
  EXPECT_NEAR(20.0 * std::log10(sample_peak), -6.0, 0.01);
  const auto true_peak = meter.reading().true_peak_dbtp;
  ASSERT_TRUE(true_peak.has_value());
  EXPECT_NEAR(*true_peak, -3.0, 0.2);

  // A 1 kHz tone has nothing between its samples to find.
  BusLoudness tone(kRate);
  play(tone, {{2, -23}});
  EXPECT_NEAR(*tone.reading().true_peak_dbtp, -23.0, 0.1);
}

TEST(Loudness, NothingIsReadWhereNothingCanBeMeasured) {
  BusLoudness meter(kRate);
  auto r = meter.reading();
  EXPECT_FALSE(r.momentary_lufs || r.short_term_lufs || r.integrated_lufs || r.range_lu || r.true_peak_dbtp);

  // 300 ms of tone: too little for the 400 ms window and its first gated block.
  play(meter, {{0.3, -23}});
  r = meter.reading();
  EXPECT_FALSE(r.momentary_lufs || r.short_term_lufs || r.integrated_lufs || r.range_lu);
  EXPECT_TRUE(r.true_peak_dbtp.has_value());

  // A second in: momentary and integrated, but no 3 s window and so no range yet.
  play(meter, {{0.7, -23}});
  r = meter.reading();
  EXPECT_TRUE(r.momentary_lufs && r.integrated_lufs);
  EXPECT_FALSE(r.short_term_lufs || r.range_lu);

  // Digital silence only: nothing at all.
  BusLoudness quiet(kRate);
  play(quiet, {{5, kSilence}});
  r = quiet.reading();
  EXPECT_FALSE(r.momentary_lufs || r.short_term_lufs || r.integrated_lufs || r.range_lu || r.true_peak_dbtp);
}

TEST(Loudness, ANewProgrammeForgetsTheOldOneButTheWindowsRunOn) {
  BusLoudness meter(kRate);
  play(meter, {{10, -18}});
  meter.restart_programme();
  auto r = meter.reading();
  EXPECT_FALSE(r.integrated_lufs || r.range_lu || r.true_peak_dbtp);
  // The 400 ms and 3 s windows still hold the audio just before the restart.
  ASSERT_TRUE(r.momentary_lufs && r.short_term_lufs);
  EXPECT_NEAR(*r.momentary_lufs, -18.0, 0.1);
  EXPECT_NEAR(*r.short_term_lufs, -18.0, 0.1);

  // One second into the new programme the short-term window straddles both.
  play(meter, {{1, -28}});
  r = meter.reading();
  ASSERT_TRUE(r.short_term_lufs && r.momentary_lufs);
  EXPECT_GT(*r.short_term_lufs, -28.0 + 1.0);
  EXPECT_NEAR(*r.momentary_lufs, -28.0, 0.1);

  // A second restart within the same 100 ms is the same new programme.
  play(meter, {{0.05, -28}});
  meter.restart_programme();
  meter.restart_programme();
  EXPECT_FALSE(meter.reading().integrated_lufs.has_value());

  play(meter, {{20, -28}});
  r = meter.reading();
  ASSERT_TRUE(r.integrated_lufs && r.range_lu && r.true_peak_dbtp);
  EXPECT_NEAR(*r.integrated_lufs, -28.0, 0.1);
  EXPECT_NEAR(*r.range_lu, 0.0, 1.0);
  EXPECT_NEAR(*r.true_peak_dbtp, -28.0, 0.1);
  EXPECT_NEAR(*r.short_term_lufs, -28.0, 0.1);
}

TEST(Loudness, SamplesThatAreNotFiniteCountAsSilenceAndLeaveNoTrace) {
  BusLoudness meter(kRate);
  play(meter, {{5, -23}});
  const float broken[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(), 0.1f};
  meter.add(broken, 2);
  play(meter, {{15, -23}});
  const auto r = meter.reading();
  ASSERT_TRUE(r.integrated_lufs && r.momentary_lufs && r.true_peak_dbtp && r.range_lu);
  EXPECT_NEAR(*r.integrated_lufs, -23.0, 0.1);
  EXPECT_NEAR(*r.momentary_lufs, -23.0, 0.1);
  EXPECT_NEAR(*r.true_peak_dbtp, -20.0, 0.1);  // the one real sample of 0.1
}

// ---- the three buses behind their rings -----------------------------------------

// A second of 1 kHz at `dbfs` on both channels, fed as the process callback does, in
// cycles of 240 frames (five whole periods, so cycles and seconds join without a click).
constexpr std::size_t kRingCycle = 240;
constexpr std::size_t kCyclesPerSecond = kRate / kRingCycle;

std::vector<float> one_second(double dbfs) {
  std::vector<float> block(2 * kRate);
  const double amplitude = std::pow(10.0, dbfs / 20.0);
  for (std::size_t i = 0; i < kRate; ++i) {
    block[2 * i] = block[2 * i + 1] =
        static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / kRate));
  }
  return block;
}

void push_cycle(handoff::LoudnessFeed& feed, Bus bus, const std::vector<float>& second, std::size_t cycle) {
  feed.push(bus, second.data() + 2 * kRingCycle * (cycle % kCyclesPerSecond), kRingCycle);
}

TEST(LoudnessMeters, AFullRingDropsAndCountsWithoutWaitingForTheMeters) {
  constexpr std::size_t kRingFrames = 4 * kRingCycle;
  auto [feed, source] = handoff::make_loudness_rings(kRingFrames);
  LoudnessMeters meters(kRate, std::move(source));
  const auto tone = one_second(-23);

  // The meters are stalled for a second: four cycles fit, the rest are dropped whole.
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t cycle = 0; cycle < kCyclesPerSecond; ++cycle) push_cycle(feed, Bus::kMain, tone, cycle);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  auto readings = meters.readings();
  EXPECT_EQ(readings[Bus::kMain].dropped, (kCyclesPerSecond - 4) * kRingCycle);
  EXPECT_EQ(readings[Bus::kMonitor].dropped, 0u);

  // Once they measure again, the ring takes audio again.
  EXPECT_EQ(meters.pump(kRate), kRingFrames);
  for (std::size_t cycle = 0; cycle < 4 * kCyclesPerSecond; ++cycle) {
    push_cycle(feed, Bus::kCue, tone, cycle);
    push_cycle(feed, Bus::kMain, tone, cycle);
    if (cycle % 4 == 3) meters.pump(kRate);
  }
  readings = meters.readings();
  EXPECT_EQ(readings[Bus::kMain].dropped, (kCyclesPerSecond - 4) * kRingCycle);
  EXPECT_EQ(readings[Bus::kCue].dropped, 0u);
  ASSERT_TRUE(readings[Bus::kCue].integrated_lufs && readings[Bus::kCue].short_term_lufs);
  EXPECT_NEAR(*readings[Bus::kCue].integrated_lufs, -23.0, 0.1);
  EXPECT_NEAR(*readings[Bus::kCue].short_term_lufs, -23.0, 0.1);
  EXPECT_FALSE(readings[Bus::kMonitor].momentary_lufs.has_value());
}

TEST(LoudnessMeters, ARestartTakesOneBusOrAll) {
  auto [feed, source] = handoff::make_loudness_rings(handoff::loudness_ring_frames(kRate));
  LoudnessMeters meters(kRate, std::move(source));
  const auto tone = one_second(-23);
  for (std::size_t cycle = 0; cycle < kCyclesPerSecond; ++cycle) {
    for (Bus bus : config::kBuses) push_cycle(feed, bus, tone, cycle);
  }
  meters.pump(kRate);
  auto measured = [&](Bus bus) { return meters.readings()[bus].integrated_lufs.has_value(); };
  ASSERT_TRUE(measured(Bus::kMain) && measured(Bus::kMonitor) && measured(Bus::kCue));
  meters.restart_programme(Bus::kMonitor);
  EXPECT_TRUE(measured(Bus::kMain) && !measured(Bus::kMonitor) && measured(Bus::kCue));
  meters.restart_programme(std::nullopt);
  EXPECT_FALSE(measured(Bus::kMain) || measured(Bus::kMonitor) || measured(Bus::kCue));
}

TEST(LoudnessMeters, ANewSampleRateStartsEveryMeasureAgain) {
  auto [feed, source] = handoff::make_loudness_rings(handoff::loudness_ring_frames(kRate));
  LoudnessMeters meters(kRate, std::move(source));
  const auto tone = one_second(-23);
  for (std::size_t cycle = 0; cycle < kCyclesPerSecond; ++cycle) push_cycle(feed, Bus::kMain, tone, cycle);
  meters.pump(kRate);
  ASSERT_TRUE(meters.readings()[Bus::kMain].integrated_lufs.has_value());
  meters.pump(44100);
  EXPECT_FALSE(meters.readings()[Bus::kMain].integrated_lufs.has_value());
}

}  // namespace
}  // namespace vantle::meters
