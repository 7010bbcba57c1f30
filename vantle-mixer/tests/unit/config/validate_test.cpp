/*
 * Table-driven checks of validate_config: each case edits a default Config through a lambda, then
 * the loop checks whether an error came back, its exact text, and that the config was not changed.
 * The cases cover slot-range arithmetic at both ends, including values at the top of uint64 that
 * must be reported without wrapping. They also cover duplicate names, which are checked within
 * each list only, the allowed sink bus names, plugin parameter ranges on every bus, and the size
 * limits. Several cases fix the order the checks run in, so that the first failure found is the
 * one reported.
 */
#include "config/validate.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "support/status_text.hpp"

namespace vantle::config {
namespace {

// Largest uint64 value. Expected texts print sums past it, such as 18446744073709551617 for a
// stereo channel here, so the slot end must be formed without wrapping back into range.
constexpr std::uint64_t kMaxU64 = 18446744073709551615u;

// Sets only id, kind and an optional ingest slot, leaving every other ChannelConfig field at its
// default; a bare channel("mic") has no slot and so never meets the range check.
ChannelConfig channel(std::string id, ChannelKind kind = ChannelKind::kStereo,
                      std::optional<std::uint64_t> slot = std::nullopt) {
  ChannelConfig c;
  c.id = std::move(id);
  c.kind = kind;
  c.ingest_slot = slot;
  return c;
}

// Sets one float member through a pointer-to-member after presetting freq_hz to 1000, so kinds
// that read a frequency start inside 0..24000; a case that passes &PluginConfig::freq_hz still
// overrides it.
PluginConfig plugin(PluginKind kind, float PluginConfig::*member, float value) {
  PluginConfig p;
  p.kind = kind;
  p.freq_hz = 1000.0f;
  p.*member = value;
  return p;
}

// Sink with an empty second field and the two names l and r; cases vary only the name and the
// default bus.
LocalRelaySinkConfig sink(std::string name, std::string bus = "main") {
  return {std::move(name), "", {"l", "r"}, std::move(bus)};
}

TEST(ValidateConfig, RulesAndMessages) {
  struct Case {
    const char* name;
    std::function<void(Config&)> build;
    std::optional<std::string> error;
  };
  // Ranges are half-open: a stereo channel at slot 3 covers 3..5, so slot_count 5 fits and 4
  // fails. A sender given as {name, width, start} covers start..start+width, so {"s", 0, 3} passes
  // with slot_count 3 while start 4 fails even with width 0.
  const Case cases[] = {
      {"default", [](Config&) {}, std::nullopt},
      {"stereo slot range fits exactly",
       [](Config& c) {
         c.ingest.slot_count = 5;
         c.channels = {channel("mic", ChannelKind::kStereo, 3)};
       },
       std::nullopt},
      {"stereo slot range one past the end",
       [](Config& c) {
         c.ingest.slot_count = 4;
         c.channels = {channel("mic", ChannelKind::kStereo, 3)};
       },
       "channel mic ingest_slot 3..5 exceeds ingest.slot_count 4"},
      {"mono needs one slot",
       [](Config& c) {
         c.ingest.slot_count = 1;
         c.channels = {channel("m", ChannelKind::kMono, 0)};
       },
       std::nullopt},
      {"any slot without ingest slots", [](Config& c) { c.channels = {channel("m", ChannelKind::kMono, 0)}; },
       "channel m ingest_slot 0..1 exceeds ingest.slot_count 0"},
      {"slot near the top of the range does not wrap around",
       [](Config& c) {
         c.ingest.slot_count = 5;
         c.channels = {channel("far", ChannelKind::kStereo, kMaxU64)};
       },
       "channel far ingest_slot 18446744073709551615..18446744073709551617 exceeds ingest.slot_count 5"},
      {"overlapping channel and sender slots are accepted",
       [](Config& c) {
         // Stereo a (0..2), mono b (1) and the sender desk (0..2) all overlap, yet success is
         // expected: only bounds are checked, not overlap.
         c.ingest = {2, {{"desk", 2, 0}}};
         c.channels = {channel("a", ChannelKind::kStereo, 0), channel("b", ChannelKind::kMono, 1)};
       },
       std::nullopt},
      {"sender without channels at the end", [](Config& c) { c.ingest = {3, {{"s", 0, 3}}}; }, std::nullopt},
      {"sender without channels past the end", [](Config& c) { c.ingest = {3, {{"s", 0, 4}}}; },
       "sender s slots 4..4 exceed ingest.slot_count 3"},
      {"sender past the end", [](Config& c) { c.ingest = {4, {{"desk", 2, 3}}}; },
       "sender desk slots 3..5 exceed ingest.slot_count 4"},
      {"sender slot does not wrap around", [](Config& c) { c.ingest = {4, {{"x", 255, kMaxU64}}}; },
       "sender x slots 18446744073709551615..18446744073709551870 exceed ingest.slot_count 4"},
      {"duplicate channel ids, otherwise valid",
       [](Config& c) { c.channels = {channel("mic"), channel("aux"), channel("mic")}; },
       "duplicate channel id: mic"},
      {"ids differ in case", [](Config& c) { c.channels = {channel("mic"), channel("Mic")}; }, std::nullopt},
      {"duplicate sender names", [](Config& c) { c.ingest = {8, {{"a", 1, 0}, {"b", 1, 1}, {"a", 1, 2}}}; },
       "duplicate ingest sender name: a"},
      {"names shared across channels, senders and sinks",
       [](Config& c) {
         // One name used in the channel, sender and sink lists at once is accepted, because
         // duplicates are looked for within each list separately.
         c.channels = {channel("x")};
         c.ingest = {1, {{"x", 1, 0}}};
         c.local_relay_sink = {sink("x")};
       },
       std::nullopt},
      {"duplicate sink names", [](Config& c) { c.local_relay_sink = {sink("booth"), sink("booth", "cue")}; },
       "duplicate local_relay_sink name: booth"},
      {"every sink bus name", [](Config& c) { c.local_relay_sink = {sink("a"), sink("b", "monitor"), sink("c", "cue")}; },
       std::nullopt},
      {"sink bus with a capital", [](Config& c) { c.local_relay_sink = {sink("booth", "Main")}; },
       "local_relay_sink booth: default_bus must be main|monitor|cue, got Main"},
      {"sink bus off is not a bus", [](Config& c) { c.local_relay_sink = {sink("booth", "off")}; },
       "local_relay_sink booth: default_bus must be main|monitor|cue, got off"},
      {"channels are checked before senders and sinks",
       [](Config& c) {
         // Three rules are broken here (duplicate channel, sender past zero slots, capitalised
         // bus), but only the channel one is expected, so checking stops at the first failure and
         // channels come first.
         c.channels = {channel("mic"), channel("mic")};
         c.ingest = {0, {{"s", 1, 0}}};
         c.local_relay_sink = {sink("b", "MAIN")};
       },
       "duplicate channel id: mic"},
      {"senders are checked before sinks",
       [](Config& c) {
         c.ingest = {0, {{"s", 1, 0}}};
         c.local_relay_sink = {sink("b", "MAIN")};
       },
       "sender s slots 0..1 exceed ingest.slot_count 0"},
      {"plugins at the ends of their ranges on every bus",
       [](Config& c) {
         c.buses.main_dsp.plugins = {plugin(PluginKind::kDelay, &PluginConfig::delay_ms, 500.0f)};
         c.buses.monitor_dsp.plugins = {plugin(PluginKind::kEcho, &PluginConfig::feedback, 0.95f)};
         c.buses.cue_dsp.plugins = {plugin(PluginKind::kLowPass, &PluginConfig::freq_hz, 24000.0f)};
       },
       std::nullopt},
      {"a delay line of eight hours on the main bus",
       [](Config& c) { c.buses.main_dsp.plugins = {plugin(PluginKind::kDelay, &PluginConfig::delay_ms, 3e7f)}; },
       "delay delay_ms must be >0 and <=500"},
      {"an echo beyond its range on the cue bus, after a good plugin",
       [](Config& c) {
         // The reverb is in range, so the error comes from the second plugin; the text names the
         // plugin kind but not the bus it sits on.
         c.buses.cue_dsp.plugins = {plugin(PluginKind::kReverb, &PluginConfig::decay, 0.9f),
                                    plugin(PluginKind::kEcho, &PluginConfig::delay_ms, 3e7f)};
       },
       "echo delay_ms must be >0 and <=500"},
      {"a reverb that would not decay on the monitor bus",
       [](Config& c) { c.buses.monitor_dsp.plugins = {plugin(PluginKind::kReverb, &PluginConfig::decay, 1.0f)}; },
       "reverb decay 0..0.99"},
      {"the largest sizes", [](Config& c) {
         // The kMax constants themselves are accepted; the next three cases show that one more
         // than each limit is refused with the limit in the text.
         c.broadcast_frames = kMaxBroadcastFrames;
         c.ingest.slot_count = kMaxSlotCount;
         c.ingest.jitter_ms = kMaxJitterMs;
       },
       std::nullopt},
      {"a jitter buffer longer than half a second", [](Config& c) { c.ingest.jitter_ms = 501; },
       "ingest.jitter_ms 501 is above 500"},
      {"blocks too long for a UDP datagram", [](Config& c) { c.broadcast_frames = 16375; },
       "broadcast_frames 16375 is above 16374"},
      {"a ring per slot for a trillion slots", [](Config& c) { c.ingest.slot_count = 1'000'000'000'000; },
       "ingest.slot_count 1000000000000 is above 1024"},
      {"sizes are checked before the slot ranges that depend on them",
       [](Config& c) {
         // A slot_count at the uint64 maximum is refused by the size check before any channel end
         // is computed, so the reported error is the size, not the far channel.
         c.ingest.slot_count = kMaxU64;
         c.channels = {channel("far", ChannelKind::kStereo, kMaxU64)};
       },
       "ingest.slot_count 18446744073709551615 is above 1024"},
      {"first failing channel wins",
       [](Config& c) { c.channels = {channel("a", ChannelKind::kMono, 9), channel("a")}; },
       "channel a ingest_slot 9..10 exceeds ingest.slot_count 0"},
  };
  // Each case starts from a fresh default Config; the copy taken before validation lets the last
  // check show validate_config leaves its argument as it was.
  for (const auto& tc : cases) {
    Config config;
    tc.build(config);
    const Config before = config;
    const Status problem = validate_config(config);
    EXPECT_EQ(problem.has_value(), tc.error.has_value()) << tc.name;
    // When no error is expected, value_or("") makes the test require that text_of renders a
    // success as empty text.
    EXPECT_EQ(test::text_of(problem), tc.error.value_or("")) << tc.name;
    EXPECT_EQ(config, before) << tc.name;
  }
}

}  // namespace
}  // namespace vantle::config
