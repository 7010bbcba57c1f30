/*
 * Runs the page feed loop on its own thread. Each pass reads the meters frame and engine
 * statistics, asks the control plane for the scene and loudness when their periods come due, and
 * picks up new status texts. Each result is dumped to compact JSON and published on the EventBus
 * under its kind; the scene, sessions and loudness are also stored under mutex_ for the JSON API.
 * take_scene lets an edit publish a scene at once. Scenes are compared by their dumped text, so
 * the same scene is not sent twice.
 */
#include "web/live_feed.hpp"

#include <cmath>

#include "config/bus.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/threads.hpp"

namespace vantle::web {

namespace {

spdlog::logger& logger() {
  static spdlog::logger& instance = log::get("vantle_mixer::web");
  return instance;
}

// Each question waits at most 200 ms, so a pass that asks for both state and loudness is held up
// by at most 400 ms.
constexpr auto kAskTimeout = std::chrono::milliseconds(200);
// A scene that did not change is still sent now and then, for pages that missed it.
constexpr auto kStateRefresh = std::chrono::seconds(2);

json::Json pair_db(const meters::PeakPair& peaks) { return json::Json::array({peak_db(peaks.left), peak_db(peaks.right)}); }

// A reply's members after "kind".
json::Json without_kind(json::Json reply) {
  if (reply.is_object()) reply.erase("kind");
  return reply;
}

}  // namespace

json::Json peak_db(float peak) {
  // !(peak > 0) also catches NaN; zero, negative and infinite peaks all give null.
  if (!(peak > 0.0f) || !std::isfinite(peak)) return nullptr;
  // 20·log10 to a tenth of a dB. For 0.5, log10 is −0.30103; times 200 gives −60.206, rounded −60,
  // divided by 10 gives −6.0 dBFS.
  return std::round(200.0 * std::log10(static_cast<double>(peak))) / 10.0;
}

LiveFeed::LiveFeed(FeedSources sources, std::shared_ptr<EventBus> bus)
    : sources_(std::move(sources)), bus_(std::move(bus)) {}

void LiveFeed::start(std::shared_ptr<LiveFeed> feed, Lifeline lifeline) {
  with_context("spawn page feed", [&] {
    spawn_detached("page-feed", [feed, lifeline]() mutable {
      auto next = Clock::now();
      while (lifeline.alive() && !feed->bus_->closed()) {
        // An exception ends only this pass, so one bad answer does not stop the feed.
        try {
          feed->tick(Clock::now());
        } catch (const std::exception& e) {
          logger().warn("page feed: {}", e.what());
        }
        // On a fixed beat, so the rate does not sag by the work of each pass.
        next += kMeterPeriod;
        const auto now = Clock::now();
        // When a pass overruns, the beat restarts from now instead of running passes back to back
        // to catch up.
        if (next < now) next = now;
        // When sleep_for returns false, the loop ends at once.
        if (!lifeline.sleep_for(next - now)) break;
      }
    });
  });
}

json::Json LiveFeed::meters() const {
  json::Json lists = json::Json::object();
  json::Json buses = json::Json::object();
  std::shared_ptr<const meters::MeterFrame> frame;
  // latest() yields a pair; only the frame is used.
  if (sources_.meters) frame = sources_.meters->latest().first;
  // Channels past kMeteredChannels get no reading but keep their place in each list, so list
  // indexes match channel_ids.
  const std::size_t shown = std::min<std::size_t>(sources_.channel_ids.size(), meters::kMeteredChannels);
  // This order must match the frame's first index into channels.
  constexpr std::array<const char*, 4> kLists = {"input", "main", "monitor", "cue"};
  for (std::size_t list = 0; list < kLists.size(); ++list) {
    json::Json peaks = json::Json::array();
    for (std::size_t i = 0; i < sources_.channel_ids.size(); ++i) {
      // Channels the engine does not meter, and a frame from before the first cycle,
      // read as silence, as in the meters file.
      meters::PeakPair pair;
      if (frame && i < shown && i < frame->channel_count) pair = frame->channels[list][i];
      peaks.push_back(pair_db(pair));
    }
    lists[kLists[list]] = std::move(peaks);
  }
  for (config::Bus bus : config::kBuses) {
    // With no frame a bus reads 0.0, which peak_db turns into null.
    buses[std::string(config::bus_name(bus))] = peak_db(frame ? frame->bus_out[bus] : 0.0f);
  }
  return json::Json{{"channels", std::move(lists)}, {"buses", std::move(buses)}};
}

json::Json LiveFeed::jack() const {
  const auto& s = *sources_.stats;
  const auto rate = s.sample_rate.load(std::memory_order_relaxed);
  const auto buffer = s.buffer_size.load(std::memory_order_relaxed);
  // The period in microseconds: 256 frames at 48000 Hz give 5333.3 µs; a zero rate gives 0.
  const double period_us = rate == 0 ? 0.0 : static_cast<double>(buffer) / rate * 1'000'000.0;
  return json::Json{{"sample_rate", rate},
                    {"buffer_size", buffer},
                    {"xrun_count", s.totals().xrun_count.load(std::memory_order_relaxed)},
                    {"cpu_load_percent", s.cpu_load.load(std::memory_order_relaxed) / 10.0},
                    {"last_us", s.last_us.load(std::memory_order_relaxed)},
                    {"ewma_us", s.ewma_us()},
                    {"period_us", period_us},
                    {"headroom_us", s.headroom_us()}};
}

json::Json LiveFeed::scene() const {
  std::lock_guard lock(mutex_);
  return scene_;
}

json::Json LiveFeed::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

json::Json LiveFeed::loudness() const {
  std::lock_guard lock(mutex_);
  return loudness_locked();
}

bool LiveFeed::loudness_available() const {
  std::lock_guard lock(mutex_);
  return !figures_.is_null();
}

json::Json LiveFeed::loudness_locked() const {
  json::Json history = json::Json::object();
  for (config::Bus bus : config::kBuses) {
    json::Json points = json::Json::array();
    for (const auto& point : history_[config::bus_index(bus)]) points.push_back(point);
    history[std::string(config::bus_name(bus))] = std::move(points);
  }
  return json::Json{{"available", !figures_.is_null()},
                    {"figures", figures_},
                    {"history", std::move(history)},
                    {"history_period_s", std::chrono::duration<double>(kHistoryPeriod).count()},
                    {"target_lufs", kTargetLufs}};
}

void LiveFeed::take_scene(json::Json scene) {
  std::string text = scene.dump();
  {
    std::lock_guard lock(mutex_);
    // The text equals the last scene kept, so there is nothing to publish.
    if (text == scene_text_) return;
    scene_ = std::move(scene);
    scene_text_ = text;
  }
  bus_->publish("state", text);
  // Resets the refresh clock, so poll_state does not resend this scene before kStateRefresh has
  // passed.
  last_state_sent_ = Clock::now();
}

void LiveFeed::tick(Clock::time_point now) {
  json::Json meters_event = meters();
  // The engine figures ride in the meters event rather than in an event of their own.
  meters_event["jack"] = jack();
  bus_->publish("meters", meters_event.dump());
  if (now >= next_state_) poll_state(now);
  if (now >= next_loudness_) poll_loudness(now);
  // Runs every pass; it returns at once unless the status version moved.
  poll_sessions();
}

void LiveFeed::poll_state(Clock::time_point now) {
  // The next poll is scheduled before asking, so a failed ask also waits a full period.
  next_state_ = now + kStatePeriod;
  auto reply = sources_.control->ask(json::Json{{"op", "get_state"}}, "state", kAskTimeout);
  if (!reply) return;  // the control thread is busy (a reload): the page keeps what it has
  json::Json scene = without_kind(std::move(*reply));
  std::string text = scene.dump();
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    changed = text != scene_text_;
    if (changed) {
      scene_ = std::move(scene);
      scene_text_ = text;
    }
  }
  // An unchanged scene is still resent every kStateRefresh for pages that missed it.
  if (changed || now - last_state_sent_ >= kStateRefresh) {
    bus_->publish("state", text);
    last_state_sent_ = now;
  }
}

void LiveFeed::poll_loudness(Clock::time_point now) {
  next_loudness_ = now + kLoudnessPeriod;
  // A mixer without loudness meters answers with an error: no figures, and the page says so.
  json::Json figures;
  if (auto reply = sources_.control->ask(json::Json{{"op", "get_loudness"}}, "loudness", kAskTimeout)) {
    figures = without_kind(std::move(*reply));
  }
  std::string text;
  {
    std::lock_guard lock(mutex_);
    figures_ = figures;
    // At most one history point per kHistoryPeriod, and only from figures that carry buses. 300
    // points at one a second cover five minutes per bus.
    if (now >= next_history_ && figures.is_object() && figures.contains("buses")) {
      next_history_ = now + kHistoryPeriod;
      const auto& buses = figures["buses"];
      for (config::Bus bus : config::kBuses) {
        const std::string name(config::bus_name(bus));
        json::Json point = nullptr;
        // A bus missing from the reply, or one without short_term_lufs, adds a null point, so
        // every bus's history keeps the same length.
        if (buses.contains(name)) point = buses[name].value("short_term_lufs", json::Json());
        auto& history = history_[config::bus_index(bus)];
        history.push_back(point);
        if (history.size() > kHistoryPoints) history.pop_front();
      }
    }
    // Built under the lock, so the figures and the history come from one moment.
    text = loudness_locked().dump();
  }
  // Published on every poll, even when nothing changed.
  bus_->publish("loudness", text);
}

void LiveFeed::poll_sessions() {
  if (!sources_.status) return;
  auto [texts, version] = sources_.status->latest();
  if (!texts || version == status_version_) return;
  // The version is recorded before parsing, so a version whose texts fail to parse is not tried
  // again.
  status_version_ = version;
  json::Json sessions = json::Json::object();
  try {
    // Empty texts leave their members out; members missing inside the texts become empty arrays or
    // null.
    if (!texts->sessions.empty()) sessions["sessions"] = json::parse(texts->sessions).value("sessions", json::Json::array());
    if (!texts->diag.empty()) {
      const json::Json diag = json::parse(texts->diag);
      for (const char* member : {"relay_sessions", "broadcasters", "ingest"}) {
        sessions[member] = diag.value(member, json::Json::array());
      }
      sessions["uptime_sec"] = diag.value("uptime_sec", json::Json());
    }
  } catch (const std::exception& e) {
    logger().warn("page feed: status texts: {}", e.what());
    return;
  }
  std::string text = sessions.dump();
  {
    std::lock_guard lock(mutex_);
    sessions_ = std::move(sessions);
  }
  bus_->publish("sessions", text);
}

}  // namespace vantle::web
