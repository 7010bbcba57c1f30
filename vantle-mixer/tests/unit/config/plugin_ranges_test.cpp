/*
 * Tests the per-kind parameter ranges. check_plugins reports a value that lies outside its range,
 * and clamp_plugins moves it to the nearest bound and returns one record for each value it
 * changed. Each case builds a single plugin and sets one float member through a pointer-to-member.
 * member_named finds that member by name in parameter_ranges, so the test addresses a parameter
 * the same way the range table does. Each case checks, clamps and checks again, which shows that
 * clamping leaves nothing a later check would still refuse.
 */
#include "config/plugin_ranges.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace vantle::config {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// This is the smallest positive float. The cases expect zero and negative delays or low-pass
// frequencies to clamp to this value and not to 0.
const float kLeastAboveZero = std::nextafter(0.0f, 1.0f);

PluginConfig plugin(PluginKind kind, float PluginConfig::*member, float value) {
  PluginConfig p;
  p.kind = kind;
  p.freq_hz = 1000.0f;  // the one parameter whose default is outside its range
  // This assignment comes after freq_hz, so a case that targets freq_hz itself overrides the
  // in-range 1000.
  p.*member = value;
  return p;
}

// Returns nullptr when the kind has no parameter by that name. The caller turns that into a failed
// ASSERT before any dereference.
float PluginConfig::*member_named(PluginKind kind, const std::string& name) {
  for (const auto& range : parameter_ranges(kind)) {
    if (name == range.name) return range.member;
  }
  return nullptr;
}

// What a stored value becomes, and that it then passes the check a request meets.
TEST(PluginRanges, ClampingBringsEveryParameterInsideItsRange) {
  struct Case {
    PluginKind kind;
    const char* parameter;
    float value;
    float clamped;
  };
  // The table shows the rules. A value above the top bound, or +inf, goes to the top bound (3e7
  // becomes 500). A value below the bottom bound, or -inf, goes to the bottom bound. NaN goes to
  // the lower bound. A value already on a bound (500, 0.5) counts as inside and stays unchanged.
  const Case cases[] = {
      {PluginKind::kDelay, "delay_ms", 3e7f, 500.0f},
      {PluginKind::kDelay, "delay_ms", 500.0f, 500.0f},
      {PluginKind::kDelay, "delay_ms", 0.0f, kLeastAboveZero},
      {PluginKind::kDelay, "delay_ms", -20.0f, kLeastAboveZero},
      {PluginKind::kDelay, "delay_ms", kInf, 500.0f},
      {PluginKind::kDelay, "delay_ms", kNaN, kLeastAboveZero},
      {PluginKind::kEcho, "delay_ms", 3.6e6f, 500.0f},
      {PluginKind::kEcho, "delay_ms", 120.0f, 120.0f},
      {PluginKind::kEcho, "feedback", 2.0f, 0.95f},
      {PluginKind::kEcho, "feedback", -kInf, 0.0f},
      {PluginKind::kEcho, "mix", 1.5f, 1.0f},
      {PluginKind::kEcho, "mix", kNaN, 0.0f},
      {PluginKind::kReverb, "wet_mix", -0.1f, 0.0f},
      {PluginKind::kReverb, "decay", 1.0f, 0.99f},
      {PluginKind::kHighPass, "freq_hz", 96000.0f, 24000.0f},
      {PluginKind::kLowPass, "freq_hz", 0.0f, kLeastAboveZero},
      {PluginKind::kMidPass, "q", 50.0f, 10.0f},
      {PluginKind::kMidPass, "q", 0.5f, 0.5f},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(plugin_type_name(c.kind)) + " " + c.parameter + " " + std::to_string(c.value);
    const auto member = member_named(c.kind, c.parameter);
    ASSERT_NE(member, nullptr) << what;
    BusConfig buses;
    buses.monitor_dsp.plugins = {plugin(c.kind, member, c.value)};
    // A case counts as in range when its value equals its clamped result. NaN compares unequal to
    // everything, so the NaN cases count as outside and must produce a record.
    const bool inside = c.value == c.clamped;
    EXPECT_EQ(check_plugins(buses).has_value(), !inside) << what;

    const auto changed = clamp_plugins(buses);
    EXPECT_EQ(buses.monitor_dsp.plugins.at(0).*member, c.clamped) << what;
    EXPECT_EQ(check_plugins(buses), std::nullopt) << what;
    if (inside) {
      EXPECT_TRUE(changed.empty()) << what;
    } else {
      ASSERT_EQ(changed.size(), 1u) << what;
      EXPECT_STREQ(changed[0].bus, "monitor_dsp");
      EXPECT_STREQ(changed[0].parameter, c.parameter);
      EXPECT_EQ(changed[0].kind, c.kind);
      EXPECT_EQ(changed[0].now, c.clamped);
    }
  }
}

// Records come in bus order, main_dsp before cue_dsp. Within a bus they follow plugin index, and
// for echo delay_ms comes before feedback. Plugins and members that are already in range produce
// no record and keep their values.
TEST(PluginRanges, ClampingNamesEachChangeByBusAndPosition) {
  BusConfig buses;
  buses.main_dsp.plugins = {plugin(PluginKind::kLowPass, &PluginConfig::freq_hz, 800.0f),
                            plugin(PluginKind::kDelay, &PluginConfig::delay_ms, 3e7f)};
  PluginConfig echo = plugin(PluginKind::kEcho, &PluginConfig::delay_ms, 9000.0f);
  echo.feedback = 1.2f;
  buses.cue_dsp.plugins = {echo};
  const BusConfig before = buses;

  const auto changed = clamp_plugins(buses);
  ASSERT_EQ(changed.size(), 3u);
  EXPECT_STREQ(changed[0].bus, "main_dsp");
  EXPECT_EQ(changed[0].index, 1u);
  EXPECT_STREQ(changed[0].parameter, "delay_ms");
  // The record keeps the value before clamping in was, next to now, so a caller can report both.
  EXPECT_EQ(changed[0].was, 3e7f);
  EXPECT_STREQ(changed[1].bus, "cue_dsp");
  EXPECT_EQ(changed[1].index, 0u);
  EXPECT_STREQ(changed[1].parameter, "delay_ms");
  EXPECT_STREQ(changed[2].parameter, "feedback");
  EXPECT_EQ(buses.main_dsp.plugins[0], before.main_dsp.plugins[0]);
  EXPECT_EQ(buses.cue_dsp.plugins[0].mix, echo.mix);
}

}  // namespace
}  // namespace vantle::config
