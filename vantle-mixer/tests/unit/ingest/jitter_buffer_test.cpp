// The jitter buffer against a simulated network and JACK clock: senders whose
// clocks are off, packets delayed at random, lost or swapped, and senders that
// misbehave outright. Time is simulated, so ten minutes of audio take a moment.
#include "ingest/jitter_buffer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <random>

#include "ingest/concealer.hpp"
#include "ingest/drift_loop.hpp"
#include "support/tone_analysis.hpp"

namespace vantle::ingest {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr double kPi = 3.14159265358979323846;

// The process callback's side: takes a period of frames each cycle, counts dry
// spells the way the engine does, and keeps what it played.
class PlayedOutput final : public FrameOutput {
 public:
  explicit PlayedOutput(std::size_t capacity) : capacity_(capacity) {}

  std::optional<std::size_t> queued(Clock::time_point) override { return frames_.size(); }
  void write(const float* interleaved, std::size_t frames) override {
    for (std::size_t f = 0; f < frames; ++f) {
      if (frames_.size() == capacity_) {
        ++dropped;
        continue;
      }
      frames_.push_back(interleaved[f]);  // first channel: the tests send one
    }
    max_queued = std::max(max_queued, frames_.size());
  }

  // One cycle; returns whether the reader ran dry in it.
  bool play(std::size_t period) {
    const bool whole = frames_.size() >= period;
    for (std::size_t f = 0; f < period; ++f) {
      float sample = 0.0f;
      if (!frames_.empty()) {
        sample = frames_.front();
        frames_.pop_front();
      }
      if (keep) played.push_back(sample);
    }
    const bool dry = !whole && flowing_;
    flowing_ = whole;
    return dry;
  }

  bool keep = false;
  std::vector<float> played;
  std::size_t dropped = 0;
  std::size_t max_queued = 0;

 private:
  std::size_t capacity_;
  std::deque<float> frames_;
  bool flowing_ = false;
};

// What the network and the sender do, packet by packet.
struct Network {
  double ppm = 0;           // the sender's clock against JACK's
  double jitter_ms = 0;     // each packet up to this much late, order kept
  double loss = 0;          // chance a packet never arrives
  double swap = 0;          // chance a packet is overtaken by the next one
  std::size_t packet_frames = 128;
  std::uint32_t period = 256;
  std::uint32_t target_ms = 20;
  double tone_hz = 1000;
  // Garbage timing: from `odd_from` to `odd_until` seconds, the sender does this (or,
  // kStall, the JACK server stops and then goes on where the clock has got to, as
  // after an xrun).
  enum class Odd { kNone, kBurst, kPause, kJump, kClock, kStall } odd = Odd::kNone;
  double odd_from = 0, odd_until = 0;
  double odd_clock = 1.0;  // kClock: rate factor
};

struct Result {
  ReceiveStats stats;
  std::size_t underruns_after_settling = 0;
  std::size_t overruns_after_settling = 0;
  std::size_t max_queued = 0;
  std::size_t dropped = 0;
  std::vector<float> played;  // after the settling time
  std::size_t packets_lost = 0;
};

// Runs `seconds` of simulated time; counts from `settle_s` on.
Result simulate(const Network& net, double seconds, double settle_s, std::uint64_t seed = 1) {
  PlayedOutput output(200000);
  JitterBuffer buffer({"guest", 1, kRate, net.target_ms, 200000}, output);
  ReceiveStats stats;
  Result result;
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);

  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  auto at = [&](double s) { return t0 + std::chrono::nanoseconds(static_cast<std::int64_t>(s * 1e9)); };

  // The sender's packets: when each leaves its clock, when it arrives.
  struct Packet {
    double arrival;
    std::uint32_t sequence;
    std::vector<float> samples;
  };
  std::deque<Packet> in_flight;
  double sender_time = 0, last_arrival = 0;
  std::uint64_t sender_frame = 0;
  std::uint32_t sequence = 0;
  const double sender_rate = kRate * (1.0 + net.ppm * 1e-6);

  auto make_packets_until = [&](double now) {
    while (sender_time <= now) {
      const bool odd = sender_time >= net.odd_from && sender_time < net.odd_until;
      double rate = sender_rate;
      if (odd && net.odd == Network::Odd::kClock) rate *= net.odd_clock;
      if (odd && net.odd == Network::Odd::kBurst) rate *= 100;  // seconds of audio at once
      if (odd && net.odd == Network::Odd::kPause) {  // nothing sent, nothing numbered
        sender_frame += net.packet_frames;
        sender_time += static_cast<double>(net.packet_frames) / rate;
        continue;
      }
      Packet p;
      p.sequence = sequence++;
      if (odd && net.odd == Network::Odd::kJump) p.sequence += 100000;
      p.samples.resize(net.packet_frames);
      for (auto& s : p.samples) {
        s = static_cast<float>(0.5 * std::sin(2 * kPi * net.tone_hz * static_cast<double>(sender_frame++) / kRate));
      }
      sender_time += static_cast<double>(net.packet_frames) / rate;
      if (uniform(random) < net.loss) {
        ++result.packets_lost;
        continue;
      }
      p.arrival = std::max(last_arrival, sender_time + uniform(random) * net.jitter_ms / 1000.0);
      last_arrival = p.arrival;
      if (!in_flight.empty() && uniform(random) < net.swap) {
        std::swap(p, in_flight.back());  // overtakes its predecessor
        std::swap(p.arrival, in_flight.back().arrival);
      }
      in_flight.push_back(std::move(p));
    }
  };

  const double cycle = static_cast<double>(net.period) / kRate;
  double next_cycle = cycle, next_service = 0.001;
  bool stalled = false, xrun = false;  // JACK reports an xrun once it goes on
  while (true) {
    const double next_packet = in_flight.empty() ? 1e18 : in_flight.front().arrival;
    const double now = std::min({next_cycle, next_service, next_packet});
    if (now > seconds) break;
    make_packets_until(now + 0.1);
    const bool settled = now >= settle_s;
    if (now == next_packet) {
      Packet p = std::move(in_flight.front());
      in_flight.pop_front();
      buffer.on_packet(p.sequence, p.samples, at(now), stats);
    } else if (now == next_cycle) {
      xrun = xrun || std::exchange(stalled, false);
      output.keep = settled;
      if (output.play(net.period)) {
        ++stats.underruns;
        if (settled) ++result.underruns_after_settling;
        buffer.service(at(now), net.period, {.underruns = 1}, stats);
      }
      next_cycle += cycle;
      if (net.odd == Network::Odd::kStall && next_cycle >= net.odd_from && next_cycle < net.odd_until) {
        next_cycle = net.odd_until;
        stalled = true;
      }
    } else {
      const auto overruns = stats.overruns;
      buffer.service(at(now), net.period, {.xruns = std::exchange(xrun, false) ? 1u : 0u}, stats);
      if (settled) result.overruns_after_settling += stats.overruns - overruns;
      next_service += 0.001;
    }
  }
  result.stats = stats;
  result.max_queued = output.max_queued;
  result.dropped = output.dropped;
  result.played = std::move(output.played);
  return result;
}

// The largest step between neighbouring samples: a pure tone never steps further
// than its slope allows, a gap or a jump does.
double largest_step(const std::vector<float>& x) {
  double most = 0;
  for (std::size_t i = 1; i < x.size(); ++i) most = std::max(most, std::fabs(double{x[i]} - x[i - 1]));
  return most;
}

constexpr double kToneSlope = 0.5 * 2 * kPi * 1000.0 / kRate;  // the steepest step of the tone sent

TEST(JitterBuffer, FollowsADriftingSenderThroughJitterWithoutRunningDryOrOver) {
  struct Case {
    double ppm;
    double jitter_ms;
  };
  for (const Case c : {Case{0, 0}, Case{200, 8}, Case{-200, 8}, Case{1000, 8}, Case{-1000, 8}}) {
    SCOPED_TRACE(testing::Message() << c.ppm << " ppm, " << c.jitter_ms << " ms jitter");
    Network net;
    net.ppm = c.ppm;
    net.jitter_ms = c.jitter_ms;
    const Result r = simulate(net, 300, 5);
    EXPECT_EQ(r.underruns_after_settling, 0u);
    EXPECT_EQ(r.overruns_after_settling, 0u);
    EXPECT_EQ(r.stats.lost, 0u);
    EXPECT_EQ(r.stats.concealed_frames, 0u);
    EXPECT_NEAR(r.stats.fill_ms, 20.0, 2.0);
    EXPECT_NEAR(r.stats.drift_ppm, c.ppm, 10.0);
    // Resampled, the tone stays a tone: no step beyond its own slope.
    EXPECT_LT(largest_step(r.played), kToneSlope * 1.02);
  }
}

TEST(JitterBuffer, PutsSwappedPacketsBackAndMakesUpLostOnesWithoutAClick) {
  Network net;
  net.ppm = 200;
  net.jitter_ms = 8;
  net.swap = 0.02;
  const Result swapped = simulate(net, 60, 5);
  EXPECT_EQ(swapped.stats.late, 0u);
  EXPECT_EQ(swapped.stats.lost, 0u);
  EXPECT_EQ(swapped.underruns_after_settling, 0u);
  EXPECT_LT(largest_step(swapped.played), kToneSlope * 1.02);

  net.swap = 0;
  net.loss = 0.01;
  const Result lossy = simulate(net, 60, 5);
  // (The last one lost may not have been due yet when the run ended.)
  EXPECT_LE(lossy.packets_lost - lossy.stats.lost, 1u);
  EXPECT_EQ(lossy.stats.concealed_frames, lossy.stats.lost * net.packet_frames);
  EXPECT_EQ(lossy.stats.late, 0u);
  EXPECT_EQ(lossy.underruns_after_settling, 0u);
  EXPECT_EQ(lossy.overruns_after_settling, 0u);
  // Made-up audio continues the tone and hands back to it smoothly.
  EXPECT_LT(largest_step(lossy.played), kToneSlope * 1.3);
}

TEST(JitterBuffer, GarbageTimingResetsTheBufferAndNeverLetsItGrow) {
  struct Case {
    const char* name;
    Network::Odd odd;
    double clock;
    double seconds;
    std::uint64_t ReceiveStats::*shows;  // the counter that tells, if any
    double loss = 0;
  };
  const Case cases[] = {
      {"a burst of seconds of audio", Network::Odd::kBurst, 1.0, 2, &ReceiveStats::overruns},
      // Nothing waits for a lost packet while the buffer is being cut back.
      {"a burst, and packets lost", Network::Odd::kBurst, 1.0, 2, &ReceiveStats::overruns, 0.01},
      {"a long silence", Network::Odd::kPause, 1.0, 2, &ReceiveStats::underruns},
      {"a sequence jump (there and back)", Network::Odd::kJump, 1.0, 2, &ReceiveStats::resets},
      {"a clock 10 % fast", Network::Odd::kClock, 1.10, 2, &ReceiveStats::overruns},
      // Too slow to follow: packets miss their turn, are made up, and come late.
      {"a clock 10 % slow", Network::Odd::kClock, 0.90, 2, &ReceiveStats::late},
      {"the JACK server stalling for 100 ms", Network::Odd::kStall, 1.0, 0.1, &ReceiveStats::overruns},
      // A short one is the server's business, not the sender's: cut back, not counted.
      {"the JACK server stalling for 15 ms", Network::Odd::kStall, 1.0, 0.015, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Network net;
    net.jitter_ms = 4;
    net.odd = c.odd;
    net.odd_clock = c.clock;
    net.odd_from = 10;
    net.odd_until = 10 + c.seconds;
    net.loss = c.loss;
    const Result r = simulate(net, 60, 40);  // counted once everything is normal again
    if (c.shows) {
      EXPECT_GT(r.stats.*c.shows, 0u);
    }
    // Bounded all along: never more than the target and its headroom (plus a packet).
    EXPECT_LE(r.max_queued, 2 * 960 + 2 * 960 + 128 + 256) << r.max_queued;
    EXPECT_EQ(r.dropped, 0u);
    // And back to normal afterwards.
    EXPECT_EQ(r.underruns_after_settling, 0u);
    EXPECT_EQ(r.overruns_after_settling, 0u);
    EXPECT_NEAR(r.stats.fill_ms, 20.0, 2.0);
    // None of it was the sender's clock, which the loop must not take it for.
    EXPECT_NEAR(r.stats.drift_ppm, 0.0, 50.0);
    // (Made-up audio hands back to the real one with a little more than its slope.)
    EXPECT_LT(largest_step(r.played), kToneSlope * (c.loss > 0 ? 1.3 : 1.02));
  }
}

TEST(JitterBuffer, ResamplingLeavesTheToneClean) {
  // The ratio follows the fill, so jitter reaches it as a slow wobble in pitch:
  // the loop must be slow enough that a distortion meter barely sees it.
  struct Case {
    double ppm;
    double jitter_ms;
  };
  for (const Case c : {Case{200, 0}, Case{200, 8}, Case{-1000, 8}}) {
    SCOPED_TRACE(testing::Message() << c.ppm << " ppm, " << c.jitter_ms << " ms jitter");
    Network net;
    net.ppm = c.ppm;
    net.jitter_ms = c.jitter_ms;
    const Result r = simulate(net, 60, 20);
    const test::ToneReport report = test::analyse_tone(r.played, kRate, 1000.0);
    ASSERT_TRUE(report.median_thd_n_db && report.worst_thd_n_db);
    EXPECT_LT(*report.median_thd_n_db, -90.0);
    EXPECT_LT(*report.worst_thd_n_db, -80.0);
  }
}

TEST(JitterBuffer, LatePacketsAndSecondCopiesAreDroppedAndCounted) {
  PlayedOutput output(100000);
  JitterBuffer buffer({"guest", 1, kRate, 20, 100000}, output);
  ReceiveStats stats;
  const std::vector<float> packet(128, 0.25f);
  const auto now = Clock::time_point{} + std::chrono::hours(1);
  EXPECT_TRUE(buffer.on_packet(10, packet, now, stats));
  EXPECT_TRUE(buffer.on_packet(12, packet, now, stats));   // 11 is missing: 12 waits
  EXPECT_FALSE(buffer.on_packet(12, packet, now, stats));  // a second copy of a waiting one
  EXPECT_FALSE(buffer.on_packet(10, packet, now, stats));  // already played
  EXPECT_TRUE(buffer.on_packet(11, packet, now, stats));   // fills the gap; 12 follows
  EXPECT_FALSE(buffer.on_packet(12, packet, now, stats));
  EXPECT_EQ(stats.late, 3u);
  EXPECT_EQ(stats.lost, 0u);
  // A packet far off is a stray; a few in a row are a sender that jumped (here, one
  // that started again a million back).
  for (std::uint32_t k = 0; k < 2; ++k) EXPECT_FALSE(buffer.on_packet(13 - 1'000'000u + k, packet, now, stats));
  EXPECT_EQ(stats.resets, 0u);
  EXPECT_TRUE(buffer.on_packet(13 - 1'000'000u + 2, packet, now, stats));
  EXPECT_EQ(stats.resets, 1u);
  EXPECT_TRUE(buffer.on_packet(13 - 1'000'000u + 3, packet, now, stats));
  // The two held back as strays were the new numbering's first: made up, not late.
  EXPECT_EQ(stats.late, 3u);
  EXPECT_EQ(stats.lost, 2u);
  EXPECT_EQ(stats.concealed_frames, 2u * packet.size());
}

TEST(Concealer, ContinuesAToneThenFadesAndHandsBackWithoutAStep) {
  Concealer concealer(1, kRate);
  auto tone = [](std::size_t n) { return static_cast<float>(0.5 * std::sin(2 * kPi * 440.0 * n / kRate)); };
  std::vector<float> heard(4800);
  for (std::size_t n = 0; n < heard.size(); ++n) heard[n] = tone(n);
  concealer.pass(heard);

  std::vector<float> made;
  concealer.conceal(480, made);  // the first 10 ms: the tone as it would have gone on
  double error = 0, energy = 0;
  for (std::size_t k = 0; k < made.size(); ++k) {
    error += std::pow(made[k] - tone(heard.size() + k), 2);
    energy += std::pow(tone(heard.size() + k), 2);
  }
  EXPECT_LT(10 * std::log10(error / energy), -30.0);
  EXPECT_NEAR(static_cast<double>(concealer.repeat_period()), kRate / 440.0, 1.0);

  concealer.conceal(2400, made);  // then it fades away
  for (std::size_t k = made.size() - 100; k < made.size(); ++k) EXPECT_EQ(made[k], 0.0f);

  // Real audio that comes back at a different phase is faded in, not cut in.
  std::vector<float> back(480);
  for (std::size_t n = 0; n < back.size(); ++n) back[n] = tone(n + 123);
  std::vector<float> joined = {made.back()};
  concealer.pass(back);
  joined.insert(joined.end(), back.begin(), back.end());
  EXPECT_LT(largest_step(joined), 0.5 * 2 * kPi * 440.0 / kRate * 1.5);
}

TEST(Concealer, SilenceBeforeAnyAudioIsMadeUpAsSilence) {
  Concealer concealer(2, kRate);
  std::vector<float> made;
  concealer.conceal(256, made);
  ASSERT_EQ(made.size(), 512u);
  for (float s : made) EXPECT_EQ(s, 0.0f);
}

TEST(DriftLoop, SettlesOnTheDriftAndKeepsTheRatioWithinItsLimit) {
  for (double ppm : {-1000.0, -200.0, 0.0, 200.0, 1000.0, 50000.0}) {
    SCOPED_TRACE(ppm);
    DriftLoop loop;
    double error = 0.0;  // seconds above the target
    double worst = 0.0;
    for (int step = 0; step < 60000; ++step) {  // 10 minutes in 10 ms steps
      loop.update(error, 0.01);
      error += (ppm * 1e-6 + (loop.ratio() - 1.0)) * 0.01;
      worst = std::max(worst, std::fabs(loop.ratio() - 1.0));
    }
    EXPECT_LE(worst, 2000e-6 + 1e-12);
    if (std::fabs(ppm) <= 1000) {
      EXPECT_NEAR(loop.drift_ppm(), ppm, 1.0);
      EXPECT_NEAR(error, 0.0, 0.0001);
    } else {
      EXPECT_NEAR(loop.drift_ppm(), 2000.0, 1e-6);  // followed as far as it goes
    }
  }
}

}  // namespace
}  // namespace vantle::ingest
