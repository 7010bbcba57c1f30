// Bus and feed names as every text form spells them, and the feed cells the process
// callback reads: a bus whose name, feed or cell byte points at another bus would
// send one bus's audio where another's belongs.
#include "handoff/feed.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vantle::handoff {
namespace {

using config::Bus;

TEST(BusAndFeed, EveryBusHasItsOwnNameFeedAndCell) {
  std::set<std::string> names;
  for (Bus bus : config::kBuses) {
    const std::string name(config::bus_name(bus));
    SCOPED_TRACE(name);
    names.insert(name);
    EXPECT_EQ(config::parse_bus(name), bus);
    EXPECT_EQ(parse_feed(name), feed_of(bus));
    EXPECT_EQ(std::string(feed_name(feed_of(bus))), name);
    EXPECT_EQ(bus_of_cell(static_cast<std::uint8_t>(feed_of(bus))), bus);
  }
  EXPECT_EQ(names, (std::set<std::string>{"main", "monitor", "cue"}));
}

TEST(BusAndFeed, OffIsAFeedButNoBus) {
  EXPECT_EQ(parse_feed("off"), Feed::kOff);
  EXPECT_STREQ(feed_name(Feed::kOff), "off");
  EXPECT_EQ(config::parse_bus("off"), std::nullopt);
  EXPECT_EQ(bus_of_cell(static_cast<std::uint8_t>(Feed::kOff)), std::nullopt);
}

TEST(BusAndFeed, NamesAreTakenExactlyAsWritten) {
  for (const char* text : {"", "Main", "main ", "cue_relay", "monitor_relay", " cue"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(config::parse_bus(text), std::nullopt);
    EXPECT_EQ(parse_feed(text), std::nullopt);
  }
}

// A byte no feed has carries main rather than reading past the buses.
TEST(BusAndFeed, AnUnknownCellCarriesMain) {
  for (std::uint8_t cell : {std::uint8_t{4}, std::uint8_t{17}, std::uint8_t{255}}) {
    EXPECT_EQ(bus_of_cell(cell), Bus::kMain) << int(cell);
  }
}

}  // namespace
}  // namespace vantle::handoff
