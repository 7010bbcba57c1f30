/*
 * Every 100 ms a detached "meters" thread takes the latest frame from the MeterSlot, encodes it as
 * one line of JSON and replaces the meters file with it. encode_meters builds the input list, each
 * bus's output peak and, when there are rows, each bus's send list. A failed encode or write is
 * logged and the next period tries again, so the thread only ends through its lifeline.
 */
#include "meters/meters_writer.hpp"

#include <chrono>
#include <cstdio>

#include "config/bus.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/threads.hpp"

namespace vantle::meters {

namespace {

spdlog::logger& logger() {
  static spdlog::logger& instance = log::get("vantle_mixer::meters");
  return instance;
}

constexpr auto kPeriod = std::chrono::milliseconds(100);

// Rows stop at the smaller of the frame's channel count and the number of ids. Channels past the
// 32 metered ones get zero peaks: 40 channels with 40 ids give 40 rows, the last 8 as [id, 0, 0].
json::Json peak_list(const MeterFrame& frame, MeterList list, const std::vector<std::string>& ids) {
  json::Json out = json::Json::array();
  for (std::size_t i = 0; i < frame.channel_count && i < ids.size(); ++i) {
    PeakPair peak = i < kMeteredChannels ? frame.channels[list][i] : PeakPair{};
    out.push_back(json::Json::array({ids[i], json::f32(peak.left), json::f32(peak.right)}));
  }
  return out;
}

}  // namespace

std::string encode_meters(const MeterFrame& frame, const std::vector<std::string>& channel_ids) {
  json::Json doc = json::Json::object();
  doc["channels"] = peak_list(frame, kInput, channel_ids);
  for (config::Bus bus : config::kBuses) {
    doc[std::string(config::bus_name(bus)) + "_out"] = json::f32(frame.bus_out[bus]);
  }
  // Per bus the sends, when there are channels to show.
  json::Json levels = json::Json::object();
  for (config::Bus bus : config::kBuses) {
    levels[std::string(config::bus_name(bus))] = peak_list(frame, send_list(bus), channel_ids);
  }
  // All three send lists have the same length, so an empty main list means none has rows and
  // "bus_levels" is left out.
  if (!levels.at("main").empty()) doc["bus_levels"] = std::move(levels);
  // This is compact output, and an id holding invalid UTF-8 is replaced rather than throwing.
  return doc.dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

Status write_meters_file(const std::filesystem::path& path, const std::string& content) {
  static constexpr files::StepTexts kSteps{"create tmp meters file", "write tmp meters file",
                                           "rename tmp \u2192 meters file"};
  return files::replace_reporting(path, content, kSteps, files::Durability::kRenameOnly);
}

void start_meters_writer(std::filesystem::path path, std::shared_ptr<MeterSlot> slot,
                         std::vector<std::string> channel_ids, Lifeline lifeline,
                         std::shared_ptr<Published<MeterFrame>> shown) {
  with_context("spawn meters writer", [&] {
    // Enlisted before the thread starts: a `Mixer` dropped at once still waits for it.
    auto shift = lifeline.enlist();
    spawn_detached("meters", [path = std::move(path), slot = std::move(slot), ids = std::move(channel_ids),
                              shift, lifeline = std::move(lifeline), shown = std::move(shown)]() mutable {
      logger().info("meters writer \u2192 {}", path.string());
      while (lifeline.alive()) {
        Status problem;
        try {
          // Only this thread may call latest(), because the slot swaps its front frame for a
          // single reader.
          const MeterFrame& frame = slot->latest();
          if (shown) shown->publish(frame);
          problem = write_meters_file(path, encode_meters(frame, ids));
        } catch (const std::exception& e) {
          // An exception from encoding becomes a Status just like a failed write, so it is logged
          // and the loop goes on.
          problem = Error(e.what()).context("serialize meters");
        }
        if (problem) logger().warn("meters write: {}", problem->joined());
        // A false result ends the loop at once, without waiting out the rest of the period.
        if (!lifeline.sleep_for(kPeriod)) break;
      }
    });
  });
}

}  // namespace vantle::meters
