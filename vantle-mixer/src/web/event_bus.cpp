/*
 * Fans framed server-sent events out to every stream. publish numbers each event, keeps the last
 * kKept events in order plus the newest of each kind, and wakes the waiters. A stream starts from
 * snapshot and then calls wait_after with the cursor it was given.
 */
#include "web/event_bus.hpp"

namespace vantle::web {

std::string frame_event(const std::string& kind, const std::string& data) {
  std::string text;
  // 16 covers the fixed parts: 7 + 7 + 2 characters.
  text.reserve(kind.size() + data.size() + 16);
  text.append("event: ").append(kind).append("\ndata: ").append(data).append("\n\n");
  return text;
}

void EventBus::publish(const std::string& kind, const std::string& data) {
  auto text = std::make_shared<const std::string>(frame_event(kind, data));
  {
    std::lock_guard lock(mutex_);
    recent_.emplace_back(next_++, text);
    if (recent_.size() > kKept) recent_.pop_front();
    latest_[kind] = std::move(text);
  }
  wake_.notify_all();
}

std::vector<EventBus::Text> EventBus::snapshot(std::uint64_t& cursor) const {
  std::lock_guard lock(mutex_);
  std::vector<Text> texts;
  for (const auto& [kind, text] : latest_) texts.push_back(text);
  // The last number given out, which is 0 before any event.
  cursor = next_ - 1;
  return texts;
}

std::vector<EventBus::Text> EventBus::wait_after(std::uint64_t& cursor, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, timeout, [&] { return closed_ || next_ - 1 > cursor; });
  std::vector<Text> texts;
  if (closed_) return texts;
  for (const auto& [number, text] : recent_) {
    // A stream more than kKept events behind gets only those still kept; the earlier ones are
    // skipped.
    if (number > cursor) texts.push_back(text);
  }
  cursor = next_ - 1;
  return texts;
}

void EventBus::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.notify_all();
}

bool EventBus::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace vantle::web
