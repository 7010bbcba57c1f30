/*
 * Builds one atomic feed byte per configured local relay sink, seeded from its default bus, and
 * finds or changes a sink's byte by its name with a linear search.
 */
#include "handoff/local_sinks.hpp"

namespace vantle::handoff {

LocalSinkFeeds::LocalSinkFeeds(const std::vector<config::LocalRelaySinkConfig>& sinks)
    : cells_(std::make_unique<std::atomic<std::uint8_t>[]>(sinks.size())) {
  for (std::size_t i = 0; i < sinks.size(); ++i) {
    names_.push_back(sinks[i].name);
    // A default bus that names no feed seeds main.
    cells_[i].store(static_cast<std::uint8_t>(parse_feed(sinks[i].default_bus).value_or(Feed::kMain)));
  }
}

std::atomic<std::uint8_t>* LocalSinkFeeds::cell(std::string_view name) {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return &cells_[i];
  }
  return nullptr;
}

void LocalSinkFeeds::set(std::string_view name, Feed feed) {
  // An unknown sink name changes nothing.
  if (auto* c = cell(name)) c->store(static_cast<std::uint8_t>(feed), std::memory_order_relaxed);
}

}  // namespace vantle::handoff
