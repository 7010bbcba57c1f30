// Messages from the control thread to the broadcast thread.
#pragma once

#include <string>
#include <variant>

#include "handoff/feed.hpp"
#include "util/channel.hpp"

namespace vantle::broadcast {

// Always stores the feed for the name and retunes its live sessions and sink.
struct SetAssignment {
  std::string name;
  handoff::Feed feed;
};
// Applied only when the name has no assignment yet.
struct SetDefaultAssignment {
  std::string name;
  handoff::Feed feed;
};
// Sets the name's delay line and its sessions' delay_ms, then queues a save.
struct SetSessionDelayCommand {
  std::string name;
  float delay_ms;
};
// Registration and heartbeat both just stamp the name with the current time.
struct RegisterMulticastRelay {
  std::string name;
};
struct MulticastRelayHeartbeat {
  std::string name;
};
struct RemoveMulticastRelay {
  std::string name;
};

using BroadcastCommand = std::variant<SetAssignment, SetDefaultAssignment, SetSessionDelayCommand,
                                      RegisterMulticastRelay, MulticastRelayHeartbeat, RemoveMulticastRelay>;
using CommandChannel = Channel<BroadcastCommand>;

}  // namespace vantle::broadcast
