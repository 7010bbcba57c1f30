/*
 * Checks how LedFeedback turns a surface mode into lit note keys and into note-on messages pushed
 * onto a MidiRing. Every test builds the same key map with keys(). lit() gives the set of notes a
 * mode lights. show() sends every mapped key the first time, then only the keys whose state
 * changed, until forget() clears what it has sent. take() drains the ring and checks that each
 * event is a three-byte 0x90 message, so the tests compare (note, velocity) pairs in send order.
 */
#include "midi/led_feedback.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace vantle::midi {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The expected numbers for the names in keys(); these tests pass only if the lights map C4 to 60.
constexpr std::uint8_t kSelect = 60, kTransport = 62, kNavigation = 64, kIdle = 65;  // C4 D4 E4 F4
constexpr std::uint8_t kMic = 72, kTape = 74;                                        // C5 D5

config::MidiConfig keys() {
  config::MidiConfig midi;
  midi.mode_keys = {{"C4", "channel_select"}, {"D4", "transport"}, {"E4", "navigation"}, {"F4", "idle"}};
  // C4 is a mode key too: the surface takes it as one, and so do the lights.
  midi.channel_keys = {{"C5", "mic"}, {"D5", "tape"}, {"C4", "tape"}};
  midi.channel_action_keys = {{"C6", "fader_up"}};  // never lit
  return midi;
}

// A sent note-on reduced to note and velocity; the defaulted == lets gmock matchers compare whole
// lists.
struct Led {
  int note, velocity;
  bool operator==(const Led&) const = default;
};
// Lets gtest print a mismatched Led as note@velocity instead of raw bytes.
void PrintTo(const Led& led, std::ostream* os) { *os << led.note << "@" << led.velocity; }

// Drains every queued event, so the next show() starts from an empty ring.
std::vector<Led> take(handoff::MidiRing& ring) {
  std::vector<Led> out;
  handoff::MidiEvent event;
  while (ring.pop(event)) {
    EXPECT_EQ(event.size, 3u);
    EXPECT_EQ(event.bytes[0], 0x90);
    out.push_back({event.bytes[1], event.bytes[2]});
  }
  return out;
}

// Lit notes in ascending order, the order the expected lists use.
std::vector<int> notes(const std::bitset<128>& lit) {
  std::vector<int> out;
  for (int n = 0; n < 128; ++n) {
    if (lit[n]) out.push_back(n);
  }
  return out;
}

TEST(LedFeedback, TheModeKeyAndTheSelectedChannelsKeyLight) {
  using Kind = SurfaceMode::Kind;
  struct Case {
    SurfaceMode mode;
    std::vector<int> lit;
  };
  // A channel with no key ("ghost") lights only the channel-select key.
  const Case cases[] = {
      {SurfaceMode::of(Kind::kIdle), {kIdle}},
      {SurfaceMode::of(Kind::kChannelSelect), {kSelect}},
      {SurfaceMode::channel_control("mic"), {kSelect, kMic}},
      {SurfaceMode::channel_control("tape"), {kSelect, kTape}},
      {SurfaceMode::channel_control("ghost"), {kSelect}},
      {SurfaceMode::of(Kind::kTransport), {kTransport}},
      {SurfaceMode::of(Kind::kNavigation), {kNavigation}},
  };
  const LedFeedback leds(keys());
  for (const auto& c : cases) EXPECT_EQ(notes(leds.lit(c.mode)), c.lit) << c.mode.name() << " " << c.mode.channel;
}

TEST(LedFeedback, SendsEveryKeyFirstThenOnlyWhatChanges) {
  LedFeedback leds(keys());
  handoff::MidiRing ring(64);
  leds.show(SurfaceMode::of(SurfaceMode::Kind::kIdle), ring);
  // The first show sends all six lit-able keys in ascending note order, each either off at 0 or on
  // at 127; the fader_up action key gets nothing.
  EXPECT_THAT(take(ring), ElementsAre(Led{kSelect, 0}, Led{kTransport, 0}, Led{kNavigation, 0}, Led{kIdle, 127},
                                      Led{kMic, 0}, Led{kTape, 0}));
  leds.show(SurfaceMode::of(SurfaceMode::Kind::kIdle), ring);
  EXPECT_THAT(take(ring), IsEmpty());

  leds.show(SurfaceMode::channel_control("mic"), ring);
  // From idle to mic control three keys change: select on, idle off, mic on; transport and
  // navigation stay off and are not sent.
  EXPECT_THAT(take(ring), ElementsAre(Led{kSelect, 127}, Led{kIdle, 0}, Led{kMic, 127}));
  leds.show(SurfaceMode::channel_control("tape"), ring);
  EXPECT_THAT(take(ring), ElementsAre(Led{kMic, 0}, Led{kTape, 127}));

  // A controller plugged in now gets the whole picture.
  leds.forget();
  leds.show(SurfaceMode::channel_control("tape"), ring);
  EXPECT_THAT(take(ring), ElementsAre(Led{kSelect, 127}, Led{kTransport, 0}, Led{kNavigation, 0}, Led{kIdle, 0},
                                      Led{kMic, 0}, Led{kTape, 127}));
}

TEST(LedFeedback, WhatAFullQueueCannotTakeIsSentLater) {
  LedFeedback leds(keys());
  // A ring this small cannot take all six keys in one show; the keys it refuses go out on later
  // passes, each exactly once, in the same order as one full send.
  handoff::MidiRing ring(2);
  const SurfaceMode transport = SurfaceMode::of(SurfaceMode::Kind::kTransport);
  std::vector<Led> sent;
  for (int pass = 0; pass < 5; ++pass) {
    leds.show(transport, ring);
    for (const Led& led : take(ring)) sent.push_back(led);
  }
  EXPECT_THAT(sent, ElementsAre(Led{kSelect, 0}, Led{kTransport, 127}, Led{kNavigation, 0}, Led{kIdle, 0},
                                Led{kMic, 0}, Led{kTape, 0}));
}

}  // namespace
}  // namespace vantle::midi
