// The cost of measuring the three buses' loudness at 48 kHz, as a share of one core
// against the budget the loudness meters and the operator's page share (3 % of a
// core at 64 channels):
//   BM_LoudnessThread  a second of programme on all three buses through the rings and
//                      the meters, as the "loudness" thread takes it (every 20 ms);
//                      core_pct = CPU time per second of audio, budget_ratio = core_pct / 3 %
//   BM_LoudnessReading one get_loudness's figures (reading_pct: ten a second, as the
//                      operator's page asks)
//   BM_RingWrite       the process callback's side: one 256-frame cycle of the three
//                      buses interleaved into their rings, as a share of the period
// The mix cycle with this ring write in it is vantle-bench-engine.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

#include "handoff/loudness_rings.hpp"
#include "meters/loudness.hpp"

namespace {

using vantle::config::Bus;
using vantle::config::kBuses;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kCycle = 256;
constexpr double kBudgetPct = 3.0;
// Cycles between two passes of the loudness thread (about 20 ms).
constexpr std::uint32_t kCyclesPerPass = kRate / 50 / kCycle;

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Programme-like material: a few partials and noise, different on each side and bus.
std::vector<float> programme(std::size_t frames, int seed) {
  std::vector<float> out(2 * frames);
  std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(seed);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    for (int side = 0; side < 2; ++side) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      const double noise = static_cast<double>(x) / 4294967296.0 - 0.5;
      out[2 * i + side] = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * (220.0 + 30 * seed) * t + side) +
                                             0.1 * std::sin(2 * std::numbers::pi * 3100.0 * t) + 0.05 * noise);
    }
  }
  return out;
}

void BM_LoudnessThread(benchmark::State& state) {
  auto [feed, source] = vantle::handoff::make_loudness_rings(vantle::handoff::loudness_ring_frames(kRate));
  vantle::meters::LoudnessMeters meters(kRate, std::move(source));
  std::vector<std::vector<float>> audio;
  for (int bus = 0; bus < 3; ++bus) audio.push_back(programme(kRate, bus));
  double measuring = 0.0;
  std::uint64_t seconds = 0;
  for (auto _ : state) {
    for (std::uint32_t cycle = 0; cycle < kRate / kCycle; ++cycle) {
      for (Bus bus : kBuses) {
        feed.push(bus, audio[vantle::config::bus_index(bus)].data() + 2 * kCycle * cycle, kCycle);
      }
      if (cycle % kCyclesPerPass == kCyclesPerPass - 1) {
        const double before = thread_cpu_seconds();
        meters.pump(kRate);
        measuring += thread_cpu_seconds() - before;
      }
    }
    const double before = thread_cpu_seconds();
    meters.pump(kRate);
    measuring += thread_cpu_seconds() - before;
    ++seconds;
  }
  const double audio_seconds = static_cast<double>(seconds) * (kRate / kCycle) * kCycle / kRate;
  const double core_pct = measuring / audio_seconds * 100.0;
  state.counters["core_pct"] = core_pct;
  state.counters["budget_ratio"] = core_pct / kBudgetPct;
  const auto readings = meters.readings();
  state.counters["dropped"] = static_cast<double>(readings[Bus::kMain].dropped);
  state.SetLabel("3 buses, 48 kHz, momentary + short-term + integrated + range + true peak");
}

void BM_LoudnessReading(benchmark::State& state) {
  auto [feed, source] = vantle::handoff::make_loudness_rings(vantle::handoff::loudness_ring_frames(kRate));
  vantle::meters::LoudnessMeters meters(kRate, std::move(source));
  const auto audio = programme(kRate / 2, 0);
  for (int i = 0; i < 20; ++i) {  // ten seconds, so every figure has something to read
    for (Bus bus : kBuses) feed.push(bus, audio.data(), kRate / 2);
    meters.pump(kRate);
  }
  const double cpu_before = thread_cpu_seconds();
  for (auto _ : state) benchmark::DoNotOptimize(meters.readings());
  const double per_reading = (thread_cpu_seconds() - cpu_before) / static_cast<double>(state.iterations());
  state.counters["reading_pct"] = per_reading * 10.0 * 100.0;
  state.SetLabel("three buses' figures");
}

void BM_RingWrite(benchmark::State& state) {
  auto [feed, source] = vantle::handoff::make_loudness_rings(vantle::handoff::loudness_ring_frames(kRate));
  std::vector<float> left(kCycle), right(kCycle), interleaved(2 * kCycle);
  for (std::uint32_t i = 0; i < kCycle; ++i) left[i] = right[i] = 0.25f * std::sin(0.05f * static_cast<float>(i));
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (Bus bus : kBuses) {
      for (std::uint32_t i = 0; i < kCycle; ++i) {
        interleaved[2 * i] = left[i];
        interleaved[2 * i + 1] = right[i];
      }
      feed.push(bus, interleaved.data(), kCycle);
      source.drain(bus);
    }
    benchmark::ClobberMemory();
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const double period = static_cast<double>(kCycle) / kRate;
  state.counters["period_pct"] = elapsed.count() / static_cast<double>(state.iterations()) / period * 100.0;
  state.SetLabel("3 buses x 256 frames, ring drained by the reader (included)");
}

BENCHMARK(BM_LoudnessThread)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_LoudnessReading)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RingWrite);

}  // namespace

BENCHMARK_MAIN();
