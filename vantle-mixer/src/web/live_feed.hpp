// What the operator's page shows, gathered on the "page-feed" thread: the meters frame
// the meters writer takes, the engine statistics, the status texts of the broadcast
// thread, and the live scene and loudness figures asked of the control plane. Each is
// published on the event bus as it changes and kept for the JSON API.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "broadcast/sidecars.hpp"
#include "handoff/engine_stats.hpp"
#include "meters/meter_slot.hpp"
#include "util/json.hpp"
#include "util/lifeline.hpp"
#include "util/published.hpp"
#include "web/control_link.hpp"
#include "web/event_bus.hpp"

namespace vantle::web {

struct FeedSources {
  std::vector<std::string> channel_ids;  // configuration order
  std::shared_ptr<Published<meters::MeterFrame>> meters;
  std::shared_ptr<Published<broadcast::SidecarTexts>> status;
  std::shared_ptr<handoff::EngineStats> stats;
  std::shared_ptr<ControlLink> control;
};

// Peak (linear) to dBFS, to a tenth of a dB; null for silence.
json::Json peak_db(float peak);

class LiveFeed {
 public:
  using Clock = std::chrono::steady_clock;

  // Events a second: the meters go out at least ten times a second.
  static constexpr auto kMeterPeriod = std::chrono::milliseconds(80);
  static constexpr auto kStatePeriod = std::chrono::milliseconds(250);
  static constexpr auto kLoudnessPeriod = std::chrono::milliseconds(500);
  // One short-term point a second for the last five minutes.
  static constexpr auto kHistoryPeriod = std::chrono::seconds(1);
  static constexpr std::size_t kHistoryPoints = 300;
  static constexpr double kTargetLufs = -23.0;

  LiveFeed(FeedSources sources, std::shared_ptr<EventBus> bus);

  // Starts the "page-feed" thread; it ends with `lifeline` or when the bus closes.
  static void start(std::shared_ptr<LiveFeed> feed, Lifeline lifeline);

  // One pass: whatever is due at `now` is gathered and published. Feed thread (or a test).
  void tick(Clock::time_point now);

  // The latest of each, for the JSON API. Any thread.
  json::Json meters() const;
  json::Json jack() const;
  json::Json scene() const;  // the "state" reply's members; null before the first answer
  json::Json sessions() const;
  json::Json loudness() const;
  // Whether the last "get_loudness" brought figures (a mixer may measure no loudness).
  bool loudness_available() const;

  // After an edit: the scene as the control plane answered it. Any thread.
  void take_scene(json::Json scene);

 private:
  void poll_state(Clock::time_point now);
  void poll_loudness(Clock::time_point now);
  void poll_sessions();
  json::Json loudness_locked() const;

  FeedSources sources_;
  std::shared_ptr<EventBus> bus_;
  Clock::time_point next_state_{}, next_loudness_{}, next_history_{}, last_state_sent_{};
  std::uint64_t status_version_ = 0;

  mutable std::mutex mutex_;
  json::Json scene_;
  std::string scene_text_;
  json::Json sessions_ = json::Json::object();
  json::Json figures_;  // the "loudness" reply's members, or null
  std::array<std::deque<json::Json>, 3> history_;
};

}  // namespace vantle::web
