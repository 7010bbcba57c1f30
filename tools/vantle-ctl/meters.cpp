/*
 * Turns one parsed meters object into a text frame of level bars and keeps a held peak for each
 * meter across frames, then hands reading, refreshing and output to a LiveView. render_meters
 * builds channel rows from the louder of each channel's two peaks and always builds three bus
 * rows. It converts peak amplitudes to dBFS and asks one PeakHold for each row's held level. The
 * frame callback captures a single PeakHold, so holds carry from one frame to the next.
 */
#include "meters.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "live_view.hpp"

namespace vantle::ctl {

namespace {

using json::Json;

constexpr double kFloorDb = -60.0;
constexpr int kBarWidth = 40;
// Five frames a second: the file changes ten times a second, the eye follows five.
constexpr std::chrono::milliseconds kRefresh{200};

double peak_of(const Json& v) { return v.is_number() ? std::fabs(v.get<double>()) : 0.0; }

// Amplitude to dBFS; peak_of never gives a negative value, so silence maps to -inf. For example,
// 0.5 gives 20 * log10(0.5) ≈ -6.0.
double db_of(double peak) { return peak > 0.0 ? 20.0 * std::log10(peak) : -INFINITY; }

std::string db_text(double db) {
  if (!std::isfinite(db)) return "-inf";
  char out[16];
  std::snprintf(out, sizeof out, "%.1f", db);
  return out;
}

// "########    |     ": the level filled in, the held peak as a bar of its own.
std::string bar(double db, double held_db) {
  auto cells = [](double d) {
    // Negated comparison so that -inf, NaN and anything at or below -60 dB all give an empty bar.
    if (!(d > kFloorDb)) return 0;
    // Maps -60..0 dB onto 0..40 cells, and levels above 0 clamp to full. For example, -15 dB gives
    // -15 / 60 * 40 + 40 = 30 cells.
    return static_cast<int>(std::lround(std::min(d, 0.0) / -kFloorDb * kBarWidth + kBarWidth));
  };
  std::string out(static_cast<std::size_t>(kBarWidth), ' ');
  std::fill_n(out.begin(), cells(db), '#');
  const int hold = cells(held_db);
  // The marker sits in the held level's last cell and overwrites a '#' when the held level is at
  // or below the current one; hold is at most 40, so the index stays in range.
  if (hold > 0) out[static_cast<std::size_t>(hold - 1)] = '|';
  return out;
}

struct Row {
  std::string name;
  double db;
};

}  // namespace

double PeakHold::update(const std::string& name, double db, Clock::time_point now) {
  auto [it, added] = held_.try_emplace(name, Held{db, now});
  Held& h = it->second;
  // A first reading is stored as it is; later readings replace the hold only when they reach it or
  // when it is kHold old.
  if (!added && (db >= h.db || now - h.since >= kHold)) h = Held{db, now};
  return h.db;
}

std::string render_meters(const Json& meters, PeakHold& hold, PeakHold::Clock::time_point now) {
  std::vector<Row> channels;
  if (meters.is_object() && meters.contains("channels") && meters["channels"].is_array()) {
    for (const auto& c : meters["channels"]) {
      // Each channel entry needs a name and two peak slots; anything shorter or unnamed is
      // skipped.
      if (!c.is_array() || c.size() < 3 || !c[0].is_string()) continue;
      channels.push_back({c[0].get<std::string>(), db_of(std::max(peak_of(c[1]), peak_of(c[2])))});
    }
  }
  std::vector<Row> buses;
  for (const char* bus : {"main", "monitor", "cue"}) {
    const std::string member = std::string(bus) + "_out";
    // A missing bus member reads as silence, so all three bus rows always appear.
    buses.push_back({bus, db_of(meters.is_object() && meters.contains(member) ? peak_of(meters[member]) : 0.0)});
  }
  // Starts at 7, the length of "monitor", so bus names fit in the same column as channel names.
  std::size_t width = 7;
  for (const auto& r : channels) width = std::max(width, r.name.size());

  std::string out;
  auto section = [&](const char* title, const std::vector<Row>& rows, const std::string& prefix) {
    out += title;
    out += "\n";
    for (const auto& r : rows) {
      // The prefix keeps a channel and a bus with the same name from sharing one hold.
      const double held = hold.update(prefix + r.name, r.db, now);
      std::string name = r.name;
      name.resize(width, ' ');
      out += "  " + name + " [" + bar(r.db, held) + "] " + db_text(r.db) + " dBFS (peak " + db_text(held) + ")\n";
    }
  };
  section("channels", channels, "channel:");
  if (channels.empty()) out += "  (none)\n";
  section("buses", buses, "bus:");
  return out;
}

int run_meters(const MetersOptions& options) {
  PeakHold hold;
  LiveView view;
  view.file = options.file;
  view.what = "meters file";
  view.refresh = kRefresh;
  view.json = options.json;
  view.once = options.once;
  view.problem = [](const Json& meters) { return meters.is_object() ? "" : "not a meters object"; };
  view.line = [](const Json& meters) { return meters.dump(); };
  // hold is captured by reference and outlives the view, because run_live_view returns before
  // run_meters does.
  view.frame = [&hold](const Json& meters) { return render_meters(meters, hold, PeakHold::Clock::now()); };
  return run_live_view(view);
}

}  // namespace vantle::ctl
