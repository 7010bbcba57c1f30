#include "handoff/feed.hpp"

namespace vantle::handoff {

const char* feed_name(Feed feed) {
  if (feed == Feed::kOff) return "off";
  // Bus names are literals, so their data is a terminated string.
  const auto bus = bus_of_cell(static_cast<std::uint8_t>(feed));
  return config::bus_name(bus.value_or(config::Bus::kMain)).data();
}

std::optional<Feed> parse_feed(std::string_view name) {
  if (name == "off") return Feed::kOff;
  if (auto bus = config::parse_bus(name)) return feed_of(*bus);
  return std::nullopt;
}

}  // namespace vantle::handoff
