/*
 * Turns a snapshot of relay sessions, local sinks, ingest senders, multicast relays and engine
 * statistics into two JSON texts, sessions and diag, and writes them as sessions.json and
 * diag.json in one directory. build_sidecars serializes each text inside its own guard, and
 * write_sidecars takes that result and replaces each file in turn. A text that failed to serialize
 * is never written; its problem is logged like a write failure, and the other file is still
 * written.
 */
#include "broadcast/sidecars.hpp"

#include <cmath>
#include <system_error>

#include "util/files.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace vantle::broadcast {

namespace {

using json::Json;

// Function-local static: log::get runs on the first call only, and later calls reuse the same
// logger reference.
spdlog::logger& logger() {
  static spdlog::logger& instance = log::get("vantle_mixer::broadcast");
  return instance;
}

// Seconds from `since` to `now`, never negative.
double seconds_between(Clock::time_point since, Clock::time_point now) {
  // A `since` later than `now` gives zero; for example, a difference of -0.2 s is reported as 0.0.
  const double s = std::chrono::duration<double>(now - since).count();
  return s > 0.0 ? s : 0.0;
}

// JSON has no number for NaN or infinity, so such values become null; a NaN drift_ppm shows as
// null.
Json f64(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// Cell values 0 to 3 are cast to a Feed and named by feed_name, and any larger value is reported
// as "main"; for example, a cell holding 7 shows "main".
const char* cell_feed_name(std::uint8_t cell) {
  return cell < 4 ? handoff::feed_name(static_cast<handoff::Feed>(cell)) : "main";
}

// Compact output with indent -1. With the replace handler, invalid UTF-8 in a name is replaced
// rather than making dump throw.
std::string dump(const Json& doc) { return doc.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

// Fills one "sessions" array in a fixed order: UDP relays, local sinks, ingest senders, then
// multicast relays. Every entry carries kind, session_id, name, peer, version, bus,
// seconds_since_ping and delay_ms.
std::string sessions_json(const SidecarView& view) {
  Json sessions = Json::array();
  for (const auto& [id, session] : view.relays) {
    sessions.push_back({{"kind", "udp"},
                        {"session_id", id},
                        {"name", session.name},
                        {"peer", session.peer.to_string()},
                        {"version", session.version},
                        {"bus", handoff::feed_name(session.bus)},
                        {"seconds_since_ping", f64(seconds_between(session.last_ping, view.now))},
                        {"delay_ms", json::f32(session.delay_ms)}});
  }
  // Local sinks have no id, peer or ping, so they get session_id 0, peer "local", version 2, zero
  // age and zero delay. Their bus is read relaxed from the sink's atomic cell, and a sink without
  // a cell shows feed 0.
  for (const auto& sink : view.sinks) {
    Json entry = {{"kind", "local"}, {"session_id", 0}, {"name", sink.name}};
    if (!sink.label.empty()) entry["label"] = sink.label;
    auto* cell = view.sink_feeds.cell(sink.name);
    entry["peer"] = "local";
    entry["version"] = 2;
    entry["bus"] = cell_feed_name(cell ? cell->load(std::memory_order_relaxed) : 0);
    entry["seconds_since_ping"] = f64(0.0);
    entry["delay_ms"] = json::f32(0.0f);
    sessions.push_back(std::move(entry));
  }
  for (const auto& [id, sender] : view.ingest.sessions()) {
    const auto* channel = view.ingest.channel_of(sender.name);
    // A sender whose name maps to no channel is left out here, while diag_json still lists it with
    // empty channel fields.
    if (channel == nullptr) continue;
    sessions.push_back({{"kind", "broadcaster"},
                        {"session_id", id},
                        {"name", sender.name},
                        {"label", channel->label},
                        {"peer", sender.peer.to_string()},
                        {"version", sender.version},
                        {"bus", channel->id},
                        {"seconds_since_ping", f64(seconds_between(sender.last_packet, view.now))},
                        {"delay_ms", json::f32(0.0f)}});
  }
  // Multicast relays are known only by name and last-seen time, so each one reports an empty peer,
  // version 0 and bus "main".
  for (const auto& [name, seen] : view.multicast_relays) {
    sessions.push_back({{"kind", "multicast_relay"},
                        {"session_id", 0},
                        {"name", name},
                        {"peer", ""},
                        {"version", 0},
                        {"bus", "main"},
                        {"seconds_since_ping", f64(seconds_between(seen, view.now))},
                        {"delay_ms", json::f32(0.0f)}});
  }
  return dump(Json{{"sessions", std::move(sessions)}});
}

// Collects per-relay traffic, per-sender traffic and receive statistics, per-slot drop counts, and
// the engine's timing into one object.
std::string diag_json(const SidecarView& view) {
  auto& stats = view.stats;
  Json relays = Json::array();
  for (const auto& [id, session] : view.relays) {
    relays.push_back({{"name", session.name},
                      {"peer", session.peer.to_string()},
                      {"bus", handoff::feed_name(session.bus)},
                      {"total_bytes", session.total_bytes},
                      {"total_pkts", session.total_pkts},
                      {"last_ping_age_sec", f64(seconds_between(session.last_ping, view.now))},
                      {"uptime_sec", f64(seconds_between(session.created, view.now))}});
  }
  Json broadcasters = Json::array();
  for (const auto& [id, sender] : view.ingest.sessions()) {
    const auto* channel = view.ingest.channel_of(sender.name);
    broadcasters.push_back({{"name", sender.name},
                            {"peer", sender.peer.to_string()},
                            {"channel_id", channel ? channel->id : ""},
                            {"channel_label", channel ? channel->label : ""},
                            {"total_bytes", sender.total_bytes},
                            {"total_pkts", sender.total_pkts},
                            {"last_packet_age_sec", f64(seconds_between(sender.last_packet, view.now))},
                            {"uptime_sec", f64(seconds_between(sender.created, view.now))},
                            {"underruns", sender.receive.underruns},
                            {"overruns", sender.receive.overruns},
                            {"lost", sender.receive.lost},
                            {"late", sender.receive.late},
                            {"concealed_frames", sender.receive.concealed_frames},
                            {"resets", sender.receive.resets},
                            {"fill_ms", f64(sender.receive.fill_ms)},
                            {"target_ms", view.ingest.jitter_ms()},
                            {"drift_ppm", f64(sender.receive.drift_ppm)}});
  }
  Json ingest = Json::array();
  // One entry per ingest slot, each holding its drop counter read relaxed.
  for (std::size_t slot = 0; slot < stats.slot_count(); ++slot) {
    ingest.push_back({{"slot", slot}, {"drops", stats.slot_drops(slot).load(std::memory_order_relaxed)}});
  }
  const double ewma_us = stats.ewma_us();
  // cpu_load is stored in tenths of a percent, so a stored 735 is reported as 73.5.
  Json doc = {
      {"uptime_sec", f64(seconds_between(stats.totals().start, view.now))},
      {"jack",
       {{"sample_rate", stats.sample_rate.load(std::memory_order_relaxed)},
        {"buffer_size", stats.buffer_size.load(std::memory_order_relaxed)},
        {"cpu_load_percent", json::f32(static_cast<float>(stats.cpu_load.load(std::memory_order_relaxed)) / 10.0f)},
        {"xrun_count", stats.totals().xrun_count.load(std::memory_order_relaxed)}}},
      {"process",
       {{"last_us", stats.last_us.load(std::memory_order_relaxed)},
        {"max_us_window", stats.take_max_us()},
        {"ewma_us", f64(ewma_us)},
        {"headroom_us", f64(stats.headroom_us())}}},
      {"relay_sessions", std::move(relays)},
      {"broadcasters", std::move(broadcasters)},
      {"ingest", std::move(ingest)}};
  return dump(doc);
}

// Because each document is serialized in its own try, an exception in one only records a problem
// with context, and the other text is still built.
SidecarTexts build_sidecars(const SidecarView& view) {
  SidecarTexts texts;
  try {
    texts.sessions = sessions_json(view);
  } catch (const std::exception& e) {
    texts.sessions_problem = Error(e.what()).context("serialize sessions");
  }
  try {
    texts.diag = diag_json(view);
  } catch (const std::exception& e) {
    texts.diag_problem = Error(e.what()).context("serialize diag");
  }
  return texts;
}

void write_sidecars(const std::filesystem::path& dir, const SidecarTexts& texts) {
  std::error_code ignored;
  // Errors from creating the directory are ignored here; only the per-file problems below are
  // logged.
  std::filesystem::create_directories(dir, ignored);
  struct File {
    const char* name;
    const char* what;
    files::StepTexts steps;
    const std::string SidecarTexts::*text;
    const Status SidecarTexts::*problem;
  };
  // Each row pairs a file name with its step labels and member pointers into SidecarTexts, so the
  // loop treats both files alike.
  static constexpr File kFiles[] = {
      {"sessions.json", "sessions",
       {"create tmp sessions file", "write tmp sessions file", "rename tmp \u2192 sessions file"},
       &SidecarTexts::sessions, &SidecarTexts::sessions_problem},
      {"diag.json", "diag", {"create tmp diag file", "write tmp diag file", "rename tmp \u2192 diag file"},
       &SidecarTexts::diag, &SidecarTexts::diag_problem},
  };
  for (const auto& file : kFiles) {
    // When serialization already failed, the write is skipped and the file on disk keeps its
    // previous contents.
    Status problem = texts.*file.problem;
    if (!problem) {
      problem = files::replace_reporting(dir / file.name, texts.*file.text, file.steps, files::Durability::kRenameOnly);
    }
    if (problem) logger().warn("{} sidecar write: {}", file.what, problem->joined());
  }
}

}  // namespace vantle::broadcast
