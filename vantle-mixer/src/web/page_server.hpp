// The operator's page: an HTTP server (cpp-httplib) on the "http" thread of a `Mixer`,
// serving the page compiled into the program, its JSON API and a stream of
// server-sent events. Edits go to the control plane as control requests; nothing here
// touches the audio path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/token.hpp"
#include "util/json.hpp"
#include "util/lifeline.hpp"
#include "web/control_link.hpp"
#include "web/event_bus.hpp"
#include "web/live_feed.hpp"
#include "web/page_access.hpp"

namespace vantle::web {

struct PageSettings {
  std::string bind = "127.0.0.1";
  std::uint16_t port = 0;  // 0: the system picks one
  std::shared_ptr<const protocol::ControlToken> token;
  struct Channel {
    std::string id, label, kind;
  };
  std::vector<Channel> channels;
};

// Bounds that keep a hostile or broken client from costing more than a little memory.
struct PageLimits {
  static constexpr std::size_t kMaxStreams = 32;       // open event streams
  static constexpr std::size_t kWorkers = kMaxStreams + 8;
  static constexpr std::size_t kMaxQueued = 64;        // accepted connections waiting for a worker
  static constexpr std::size_t kMaxBody = 16 * 1024;   // request bodies
};

// How a request for a change is answered before it reaches the control plane: the
// status and message of a refusal, or nothing when it may go.
struct Refusal {
  int status;
  std::string message;
};
std::optional<Refusal> check_edit(const json::Json& body, const std::vector<PageSettings::Channel>& channels);

class PageServer {
 public:
  // Binds the listening socket. Throws Error "binding HTTP server on ADDR:PORT".
  PageServer(PageSettings settings, std::shared_ptr<LiveFeed> feed, std::shared_ptr<EventBus> bus,
             std::shared_ptr<ControlLink> control);
  // Stops serving (see stop).
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Starts the "http" thread and returns once it accepts connections. Throws Error.
  void start();
  // Closes the listening socket at once (the port is free for the next `Mixer`) and
  // ends the event streams; the threads finish what they hold on their own.
  void stop();

  std::uint16_t port() const;
  bool read_only() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantle::web
