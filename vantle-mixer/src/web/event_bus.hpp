// Server-sent events for every open page at once: the feed thread publishes each
// event once, already framed, and every stream sends the same text. A stream that
// falls behind skips what it missed (each event is a whole picture of its kind), so
// a slow reader costs nothing but its own socket.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vantle::web {

class EventBus {
 public:
  using Text = std::shared_ptr<const std::string>;

  // Events kept for streams that are a little behind.
  static constexpr std::size_t kKept = 32;

  // Any thread: frames `data` (one line of JSON) as the event `kind` and wakes the streams.
  void publish(const std::string& kind, const std::string& data);

  // The latest event of every kind, for a stream that has just opened, and the cursor
  // it goes on from.
  std::vector<Text> snapshot(std::uint64_t& cursor) const;

  // Waits up to `timeout` for events after `cursor` and returns them (none on timeout
  // or once closed), moving `cursor` on. Stream threads.
  std::vector<Text> wait_after(std::uint64_t& cursor, std::chrono::milliseconds timeout);

  // Ends every wait; streams then close.
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<std::uint64_t, Text>> recent_;
  std::map<std::string, Text> latest_;
  std::uint64_t next_ = 1;
  bool closed_ = false;
};

// "event: KIND\ndata: DATA\n\n"; `data` must hold no line break (compact JSON has none).
std::string frame_event(const std::string& kind, const std::string& data);

}  // namespace vantle::web
