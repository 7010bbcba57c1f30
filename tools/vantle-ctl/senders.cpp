#include "senders.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "live_view.hpp"
#include "render.hpp"

namespace vantle::ctl {

namespace {

using json::Json;

// The mixer writes diag.json five times a second; the counters are read by people.
constexpr std::chrono::milliseconds kRefresh{1000};
// Where the mixer keeps its sidecar files when VANTLE_SIDECAR_DIR does not say.
constexpr const char* kDefaultSidecarDir = "/home/vantle/mixer-state";

const Json& member(const Json& object, std::string_view key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

std::string format(const char* pattern, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, pattern, value);
  return buf;
}

// A name or address as text; control characters are shown as "?" so that a
// strange name cannot move the cursor or recolour the terminal.
std::string name_cell(const Json& value) {
  if (value.is_null()) return "-";
  std::string out = value.is_string() ? value.get<std::string>() : value.dump();
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = '?';
  }
  return out.empty() ? "-" : out;
}

// "-" for a member not reported, "?" for one that is not a number.
std::string number_cell(const Json& value, const char* pattern) {
  if (value.is_null()) return "-";
  if (!value.is_number()) return "?";
  return format(pattern, value.get<double>());
}

std::string count_cell(const Json& value) {
  if (value.is_number_integer()) return value.dump();
  return number_cell(value, "%g");
}

// "12.5/20": what the buffer holds against what it aims for.
std::string fill_cell(const Json& sender) {
  const Json& fill = member(sender, "fill_ms");
  const Json& target = member(sender, "target_ms");
  if (fill.is_null() && target.is_null()) return "-";
  return number_cell(fill, "%.1f") + "/" + number_cell(target, "%g");
}

std::string drift_cell(const Json& drift) {
  if (drift.is_number() && drift.get<double>() == 0.0) return "0.0";
  return number_cell(drift, "%+.1f");
}

std::string age_cell(const Json& seconds) {
  const std::string cell = number_cell(seconds, "%.1f");
  return seconds.is_number() ? cell + " s" : cell;
}

}  // namespace

std::string default_diag_file() {
  const char* dir = std::getenv("VANTLE_SIDECAR_DIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : kDefaultSidecarDir) + "/diag.json";
}

std::string render_senders(const Json& diag) {
  const Json& senders = member(diag, "broadcasters");
  if (!senders.is_array() || senders.empty()) return "no remote senders\n";
  std::vector<std::vector<std::string>> rows{{"sender", "peer", "channel", "fill/target ms", "drift ppm", "underruns",
                                              "overruns", "lost", "late", "concealed", "resets", "packets",
                                              "last packet"}};
  for (const auto& s : senders) {
    rows.push_back({name_cell(member(s, "name")), name_cell(member(s, "peer")), name_cell(member(s, "channel_id")),
                    fill_cell(s), drift_cell(member(s, "drift_ppm")), count_cell(member(s, "underruns")),
                    count_cell(member(s, "overruns")), count_cell(member(s, "lost")), count_cell(member(s, "late")),
                    count_cell(member(s, "concealed_frames")), count_cell(member(s, "resets")),
                    count_cell(member(s, "total_pkts")), age_cell(member(s, "last_packet_age_sec"))});
  }
  return table(rows);
}

int run_senders(const SendersOptions& options) {
  LiveView view;
  view.file = options.file;
  view.what = "diag file";
  view.refresh = kRefresh;
  view.json = options.json;
  // The list as it stands is for scripts: one reading.
  view.once = options.once || options.json;
  view.problem = [](const Json& diag) -> std::string {
    if (!diag.is_object()) return "not a diag object";
    if (!member(diag, "broadcasters").is_array()) return "no \"broadcasters\" list";
    return "";
  };
  view.line = [](const Json& diag) { return member(diag, "broadcasters").dump(); };
  view.frame = [](const Json& diag) { return render_senders(diag); };
  return run_live_view(view);
}

}  // namespace vantle::ctl
