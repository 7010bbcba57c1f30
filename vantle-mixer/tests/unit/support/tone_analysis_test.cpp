// The tone analysis the quality tests and the load tools rely on, on synthetic
// signals whose faults are known: it must find every gap and click where they are,
// report none in a clean tone, and measure THD+N close to what was put in.
#include "support/tone_analysis.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace vantle::test {
namespace {

constexpr double kRate = 48000;

struct Tone {
  double hz = 1000;
  double level = 0.5;
  double phase = 0;
  double offset = 0;
  bool quantise = true;  // to 16 bits, as a recording holds it
};

double sample_of(const Tone& t, double n) {
  return t.offset + t.level * std::sin(2 * std::numbers::pi * t.hz * n / kRate + t.phase);
}

float stored(const Tone& t, double v) {
  return t.quantise ? static_cast<float>(std::lround(v * 32768) / 32768.0) : static_cast<float>(v);
}

std::vector<float> tone(const Tone& t, std::size_t count) {
  std::vector<float> x(count);
  for (std::size_t n = 0; n < count; ++n) x[n] = stored(t, sample_of(t, static_cast<double>(n)));
  return x;
}

// Uniform white noise of the given RMS (a uniform value in [-u, u] has RMS u / sqrt 3).
void add_noise(std::vector<float>& x, double rms, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  const double u = rms * std::sqrt(3.0);
  for (auto& v : x) v += static_cast<float>((static_cast<double>(random() >> 11) * 0x1.0p-53 * 2 - 1) * u);
}

TEST(ToneAnalysis, FitsTheToneAndMeasuresWhatIsLeft) {
  struct Case {
    const char* what;
    Tone tone;
    double analysed_hz;
    double noise_rms;  // relative to the tone's RMS
    double low_db, high_db;
  };
  // 16-bit quantisation leaves about -92 dB of a -6 dBFS tone, -87.6 dB of one at 0.3.
  const Case cases[] = {
      {"clean 16-bit tone at -6 dBFS", {}, 1000, 0, -200, -90},
      {"a tone at 1000.2 Hz analysed as 1 kHz", {1000.2, 0.5, 1.0}, 1000, 0, -200, -90},
      {"3 % off, with an offset and a phase", {970, 0.3, -2.0, 0.01}, 1000, 0, -200, -86},
      {"white noise at -60 dB", {}, 1000, 1e-3, -61.5, -58.5},
      {"white noise at -30 dB, unquantised", {.quantise = false}, 1000, 0.0316228, -31.5, -28.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto x = tone(c.tone, 4096);
    if (c.noise_rms > 0) add_noise(x, c.noise_rms * c.tone.level / std::numbers::sqrt2, 3);
    const auto fit = fit_sine(x, kRate, c.analysed_hz);
    ASSERT_TRUE(fit);
    EXPECT_NEAR(fit->frequency_hz, c.tone.hz, 0.01 + 0.5 * c.noise_rms);
    EXPECT_NEAR(fit->amplitude, c.tone.level, 1e-4 + c.noise_rms);
    EXPECT_NEAR(fit->offset, c.tone.offset, 1e-4 + c.noise_rms);
    EXPECT_NEAR(std::remainder(fit->phase - c.tone.phase, 2 * std::numbers::pi), 0, 1e-3 + 10 * c.noise_rms);
    EXPECT_GT(fit->thd_n_db, c.low_db);
    EXPECT_LT(fit->thd_n_db, c.high_db);
  }
  EXPECT_FALSE(fit_sine(std::vector<float>(4096, 0.0f), kRate, 1000)) << "no tone in silence";
  EXPECT_FALSE(fit_sine(tone({}, 10), kRate, 1000)) << "too short to say";
}

TEST(ToneAnalysis, FindsGapsAndClicksWhereTheyAre) {
  using Kind = Dropout::Kind;
  struct Expected {
    Kind kind;
    std::size_t position, length;
  };
  struct Case {
    const char* what;
    std::function<std::vector<float>()> signal;
    std::vector<Expected> expected;
  };
  const std::size_t kCount = 48000;
  auto with = [&](Tone t, std::function<void(std::vector<float>&)> change) {
    return [t, change, kCount] {
      auto x = tone(t, kCount);
      change(x);
      return x;
    };
  };
  auto gap = [](std::size_t at, std::size_t length) {
    return [at, length](std::vector<float>& x) { std::fill(x.begin() + at, x.begin() + at + length, 0.0f); };
  };
  // From `at` on the wave continues `radians` further on.
  auto jump = [](std::size_t at, double radians) {
    return [at, radians](std::vector<float>& x) {
      Tone shifted;
      shifted.phase = radians;
      for (std::size_t n = at; n < x.size(); ++n) x[n] = stored(shifted, sample_of(shifted, static_cast<double>(n)));
    };
  };
  // 1 kHz at 48 kHz: a zero crossing every 24 samples, an upward one every 48.
  const Case cases[] = {
      {"a clean tone", with({}, [](auto&) {}), {}},
      {"silence before and after the tone is no dropout",
       with({}, [](std::vector<float>& x) {
         std::fill(x.begin(), x.begin() + 1000, 0.0f);
         std::fill(x.end() - 1000, x.end(), 0.0f);
       }),
       {}},
      {"a 200-sample gap", with({}, gap(10010, 200)), {{Kind::silence, 10010, 200}}},
      // The wave passes through zero on the sample after the gap, which is silent too.
      {"a gap from a zero crossing to a zero crossing", with({}, gap(9600, 240)), {{Kind::silence, 9600, 241}}},
      {"a gap shorter than a silence, still a click", with({}, gap(5005, 4)), {{Kind::discontinuity, 5005, 0}}},
      {"a quarter-turn phase jump", with({}, jump(20005, std::numbers::pi / 2)), {{Kind::discontinuity, 20005, 0}}},
      {"a 10-degree phase jump", with({}, jump(30001, 10 * std::numbers::pi / 180)), {{Kind::discontinuity, 30001, 0}}},
      {"a gap, then a jump",
       with({},
            [&](std::vector<float>& x) {
              gap(4000, 333)(x);
              jump(40000, 2.0)(x);
            }),
       {{Kind::silence, 4000, 333}, {Kind::discontinuity, 40000, 0}}},
      {"a tone 3 % off the frequency given", with({.hz = 1030}, [](auto&) {}), {}},
      {"noise at -60 dB", with({}, [](std::vector<float>& x) { add_noise(x, 0.5e-3 / std::numbers::sqrt2, 9); }), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto found = find_dropouts(c.signal(), kRate, 1000);
    ASSERT_EQ(found.size(), c.expected.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].kind, c.expected[i].kind) << i;
      if (c.expected[i].kind == Kind::silence) {
        EXPECT_EQ(found[i].position, c.expected[i].position) << i;
        EXPECT_EQ(found[i].length, c.expected[i].length) << i;
      } else {
        // A click may show a sample early where the changed sample is near the old one.
        EXPECT_NEAR(static_cast<double>(found[i].position), static_cast<double>(c.expected[i].position), 2) << i;
        EXPECT_LE(found[i].length, 8u) << i;
      }
    }
  }
}

TEST(ToneAnalysis, ThdNIsTakenOverTheWindowsWithoutDropouts) {
  // Ten windows of 4096; a gap in the fourth, silence across the last.
  auto x = tone({}, 10 * 4096);
  std::fill(x.begin() + 3 * 4096 + 100, x.begin() + 3 * 4096 + 400, 0.0f);
  std::fill(x.begin() + 9 * 4096 + 2000, x.end(), 0.0f);
  const auto report = analyse_tone(x, kRate, 1000);
  ASSERT_EQ(report.dropouts.size(), 1u);
  ASSERT_EQ(report.windows.size(), 10u);
  for (std::size_t i = 0; i < report.windows.size(); ++i) {
    EXPECT_EQ(report.windows[i].start, i * 4096);
    EXPECT_EQ(report.windows[i].clean, i != 3 && i != 9) << "window " << i;
  }
  EXPECT_GT(report.windows[3].fit.thd_n_db, -40) << "the gap shows in its own window";
  EXPECT_EQ(report.clean_windows, 8u);
  ASSERT_TRUE(report.median_thd_n_db && report.worst_thd_n_db);
  EXPECT_LT(*report.worst_thd_n_db, -90);
  EXPECT_LE(*report.median_thd_n_db, *report.worst_thd_n_db);
}

}  // namespace
}  // namespace vantle::test
