// Ingest quality: up to three remote senders play a 1 kHz tone, each with its own
// clock error, network delays and losses, into a mixer on a private dummy JACK
// server; a relay per bus records what comes out. Reports per sender the dropouts
// and THD+N of the recording and the jitter buffer's counters, fill and drift that
// diag.json shows (sampled once a second).
//
//   vantle-bench-ingest [--jitter-ms J] [--duration S] [--send-jitter-ms J] [--loss P]
//                       [--ppm A,B,...] [--period N] [--json]
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/control_client.hpp"
#include "support/eventually.hpp"
#include "support/jack_server.hpp"
#include "support/mixer_config.hpp"
#include "support/mixer_fixture.hpp"
#include "support/process.hpp"
#include "support/programs.hpp"
#include "support/temp_dir.hpp"
#include "support/tone_analysis.hpp"
#include "support/wav_file.hpp"
#include "util/json.hpp"

using namespace std::chrono_literals;
namespace test = vantle::test;
using vantle::json::Json;

namespace {

// The senders are given "--tone 1000" and "--level 0.5" as literal arguments below, so kToneHz
// must match them; kRate turns recorded sample counts into seconds and sets the one-second skip
// before analysis.
constexpr double kToneHz = 1000, kLevel = 0.5, kRate = 48000;
// Index i names sender i's bus, relay i ("relay-" plus the bus) and its recording ("<bus>.wav"),
// so the sender count can never exceed these three entries.
constexpr const char* kBuses[] = {"main", "monitor", "cue"};
// The diag.json members of a sender's jitter buffer; absent while the mixer has none.
constexpr const char* kCounters[] = {"underruns", "overruns", "lost", "late", "concealed_frames", "resets"};

// The defaults give two senders, at +200 and -200 ppm, for 60 s, with a 0 ms jitter buffer, no
// send jitter or loss, and a JACK period of 256 frames.
struct Options {
  unsigned jitter_ms = 0;
  double duration_s = 60;
  double send_jitter_ms = 0;
  double loss = 0;
  std::vector<double> ppm = {200, -200};
  unsigned period = 256;
  bool json = false;
};

// Prints the message and the usage text to stderr, then exits with status 2; number() and parse()
// rely on it never returning.
[[noreturn]] void usage(const std::string& message) {
  std::fprintf(stderr,
               "vantle-bench-ingest: %s\n"
               "usage: vantle-bench-ingest [--jitter-ms J (0..500)] [--duration S] [--send-jitter-ms J (0..1000)]\n"
               "                           [--loss P (0..1)] [--ppm A,B,... (1 to 3 values)] [--period N] [--json]\n",
               message.c_str());
  std::exit(2);
}

// Accepts a value only if std::stod consumed the whole text and the result lies in [low, high].
// "5ms" stops after one character, and "--loss 1.5" is above 1, so both end in usage. The negated
// form of the range test also rejects NaN, because every comparison with NaN is false.
double number(const std::string& option, const std::string& text, double low, double high) {
  std::size_t used = 0;
  double v = 0;
  try {
    v = std::stod(text, &used);
  } catch (const std::exception&) {
    // For any non-empty text, a zero length can never equal the text's size, so a failed
    // conversion always reaches usage.
    used = 0;
  }
  if (used != text.size() || !(v >= low && v <= high)) {
    usage(option + ": expected a number from " + std::to_string(low) + " to " + std::to_string(high) + ", got '" +
          text + "'");
  }
  return v;
}

// Every option except --json consumes the next argument as its value. A later option overrides an
// earlier one, and --ppm replaces the whole list.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--json") {
      o.json = true;
      continue;
    }
    // A value-taking option in last place exits here. "--help" gets the friendly message only when
    // it is last; otherwise it swallows the next argument and is then reported as an unknown
    // option.
    if (i + 1 >= argc) usage(arg == "--help" ? "runs a load and reports; options:" : arg + " needs a value");
    const std::string value = argv[++i];
    if (arg == "--jitter-ms") {
      // The cast truncates, so 12.7 becomes 12 ms.
      o.jitter_ms = static_cast<unsigned>(number(arg, value, 0, 500));
    } else if (arg == "--duration") {
      // The one-second sampling loop below only reads diag.json at whole seconds before the
      // duration, so a 2 s run samples it once.
      o.duration_s = number(arg, value, 2, 86400);
    } else if (arg == "--send-jitter-ms") {
      o.send_jitter_ms = number(arg, value, 0, 1000);
    } else if (arg == "--loss") {
      o.loss = number(arg, value, 0, 1);
    } else if (arg == "--period") {
      o.period = static_cast<unsigned>(number(arg, value, 16, 8192));
    } else if (arg == "--ppm") {
      // Clearing the defaults means "--ppm 50" runs one sender, not three.
      o.ppm.clear();
      std::stringstream list(value);
      for (std::string item; std::getline(list, item, ',');) o.ppm.push_back(number(arg, item, -100000, 100000));
      // The sender count is the number of values, and each sender needs one of the three buses in
      // kBuses.
      if (o.ppm.empty() || o.ppm.size() > 3) usage("--ppm: one to three values, one sender each");
    } else {
      usage("unknown option " + arg);
    }
  }
  return o;
}

// What diag.json showed of one sender over the run.
struct Watched {
  // Each optional stays empty until diag.json gives a number, and empty ones are reported as null
  // rather than 0. drift_end and target are overwritten on every sample, even with an empty value.
  std::optional<double> fill_min, fill_max, fill_end, drift_end, target;
  double fill_sum = 0;
  std::size_t fill_samples = 0;
  // The counters in kCounters are read only from this last entry, so they are end-of-run totals as
  // diag.json last showed them.
  Json last;  // its last "broadcasters" entry
};

// A missing member, a non-number or a non-object entry yields nullopt, so a field the mixer does
// not report never turns into 0.
std::optional<double> number_in(const Json& entry, const char* member) {
  if (!entry.is_object() || !entry.contains(member) || !entry[member].is_number()) return std::nullopt;
  return entry[member].get<double>();
}

Json or_null(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// A counter as diag.json gives it, or null when it is not there.
Json counter_in(const Json& entry, const char* member) {
  // This returns the JSON number itself rather than a double, so integer counters keep their type
  // and are printed without a decimal point by the formatter at the end.
  if (!entry.is_object() || !entry.contains(member) || !entry[member].is_number()) return nullptr;
  return entry[member];
}

// Only the left side is analysed. Each 16-bit sample is scaled into [-1, 1) by dividing it by
// 32768.
std::vector<float> left_channel(const std::filesystem::path& wav) {
  std::vector<float> x;
  for (const auto& [l, r] : test::read_stereo_wav(wav)) x.push_back(static_cast<float>(l / 32768.0));
  return x;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const std::size_t count = o.ppm.size();

  test::TempDir home("vantle-bench-ingest");
  // The JACK server is private to this run and uses the chosen period.
  test::JackServer jack(test::JackServer::Kind::jackd, o.period);
  const std::uint16_t control_port = test::free_udp_port(), broadcast_port = test::free_udp_port();

  // Sender i feeds mono channel i, which is sent to bus i only; relay i records that bus.
  auto config = test::MixerConfig()
                    .state_files_in(home.path())
                    .jack_name("bench")
                    .control_port(control_port)
                    .broadcast_port(broadcast_port)
                    .ingest_slots(count)
                    .ingest_jitter_ms(o.jitter_ms);
  Json assignments = Json::object();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = "guest" + std::to_string(i + 1);
    // Only sender 0 has a main gain of 1. Senders 1 and 2 are routed to monitor and cue instead,
    // so each bus carries exactly one sender's tone.
    auto channel = test::mono(name).ingest_slot(i).main(i == 0 ? 1.0 : 0.0);
    if (i == 1) channel.monitor(1.0);
    if (i == 2) channel.cue(1.0);
    config.channel(channel).sender(name, 1, i);
    assignments["relay-" + std::string(kBuses[i])] = kBuses[i];
  }
  // Both files are written before the mixer process is started below.
  test::write_file(home.path() / "relay-assignments.json", Json{{"assignments", assignments}}.dump());
  test::write_file(home.path() / "mixer-state" / "runtime-config.json", config.text());

  auto mixer_options = test::mixer_options(home.path());
  test::use_jack(mixer_options, &jack);
  // The mixer's stderr is scanned at the end for lines containing WARN or evict.
  mixer_options.env["VANTLE_LOG"] = "info";
  test::Process mixer(std::move(mixer_options));
  const auto diag_path = home.path() / "sidecars" / "diag.json";
  // Waits up to 15 s for diag.json to read as a JSON object, taken as the sign that the mixer is
  // running; otherwise it prints the mixer's stderr and returns 1.
  if (!test::eventually([&] { return test::read_json(diag_path).is_object(); }, 15s)) {
    std::fprintf(stderr, "vantle-bench-ingest: the mixer did not start:\n%s\n", mixer.err().c_str());
    return 1;
  }

  const std::string address = "127.0.0.1:" + std::to_string(broadcast_port);
  std::vector<std::unique_ptr<test::Process>> relays, senders;
  for (std::size_t i = 0; i < count; ++i) {
    // The relays start before the senders and record one second longer than the senders play, so
    // each recording spans the whole tone.
    relays.push_back(std::make_unique<test::Process>(test::ProcessOptions{
        {test::relay_binary(), "--mixer", address, "--name", "relay-" + std::string(kBuses[i]), "--seconds",
         std::to_string(o.duration_s + 1), "--json", "--wav", (home.path() / (std::string(kBuses[i]) + ".wav")).string()},
        {},
        {}}));
  }
  // "%g" writes 200 as "200" and 0.05 as "0.05". Each sender also gets its own --seed, i + 1.
  for (std::size_t i = 0; i < count; ++i) {
    char ppm[32], jitter[32], loss[32];
    std::snprintf(ppm, sizeof ppm, "%g", o.ppm[i]);
    std::snprintf(jitter, sizeof jitter, "%g", o.send_jitter_ms);
    std::snprintf(loss, sizeof loss, "%g", o.loss);
    senders.push_back(std::make_unique<test::Process>(test::ProcessOptions{
        {test::send_binary(), "--mixer", address, "--name", "guest" + std::to_string(i + 1), "--channels", "1",
         "--tone", "1000", "--level", "0.5", "--clock-ppm", ppm, "--jitter-ms", jitter, "--drop", loss, "--seed",
         std::to_string(i + 1), "--seconds", std::to_string(o.duration_s), "--json"},
        {},
        {}}));
  }

  // Once a second until the senders are done.
  std::map<std::string, Watched> watched;
  Json last_diag;
  const auto start = std::chrono::steady_clock::now();
  // Samples are taken at 1 s, 2 s and so on, strictly before the duration: a 60 s run reads
  // diag.json 59 times.
  for (auto next = start + 1s; next < start + std::chrono::duration<double>(o.duration_s);
       next += 1s) {
    // sleep_until on a fixed schedule keeps the time spent reading from pushing later samples
    // back.
    std::this_thread::sleep_until(next);
    const Json diag = test::read_json(diag_path);
    // Anything that does not read as an object, such as a file that is not yet readable, skips
    // this second's sample.
    if (!diag.is_object()) continue;
    // The last diag object is kept even without broadcasters, for the xrun count and the ingest
    // slots' drop counters.
    last_diag = diag;
    if (!diag.contains("broadcasters")) continue;
    for (const auto& b : diag["broadcasters"]) {
      if (!b.contains("name") || !b["name"].is_string()) continue;
      // Entries are keyed by broadcaster name and are looked up later as "guest" plus the sender's
      // number.
      auto& w = watched[b["name"].get<std::string>()];
      w.last = b;
      if (auto fill = number_in(b, "fill_ms")) {
        // value_or(*fill) makes the first sample both the minimum and the maximum.
        w.fill_min = std::min(w.fill_min.value_or(*fill), *fill);
        w.fill_max = std::max(w.fill_max.value_or(*fill), *fill);
        w.fill_sum += *fill;
        ++w.fill_samples;
        w.fill_end = fill;
      }
      w.drift_end = number_in(b, "drift_ppm");
      w.target = number_in(b, "target_ms");
    }
  }

  Json sender_reports = Json::array();
  for (auto& s : senders) {
    // Each sender gets up to duration + 20 s. The reports are pushed in sender order, so
    // sender_reports[i] belongs to sender i.
    s->wait(std::chrono::seconds(static_cast<long>(o.duration_s) + 20));
    const auto lines = test::lines_of(s->out());
    Json report;
    try {
      // The last line of a sender's stdout is taken as its JSON summary. No output, or a line that
      // fails to parse, leaves a null report, and its packet fields become null.
      report = lines.empty() ? Json() : vantle::json::parse(lines.back());
    } catch (const std::exception&) {
    }
    sender_reports.push_back(report);
  }
  for (auto& r : relays) r->wait(std::chrono::seconds(static_cast<long>(o.duration_s) + 20));
  // The mixer is interrupted only after every sender and relay has been waited for.
  mixer.signal(SIGINT);
  mixer.wait(15s);

  Json result = Json::object();
  result["jitter_ms"] = o.jitter_ms;
  result["duration_s"] = o.duration_s;
  result["send_jitter_ms"] = o.send_jitter_ms;
  result["loss"] = o.loss;
  result["period"] = o.period;
  result["xruns"] = last_diag.is_object() ? last_diag["jack"]["xrun_count"] : Json(nullptr);
  // What the mixer warned about (xruns, buffers cut back...): the first few, and how many.
  Json warnings = Json::array();
  std::size_t warning_count = 0;
  for (const auto& line : test::lines_of(mixer.err())) {
    // A line counts if it contains WARN or evict. All matching lines are counted, but only the
    // first 200 are kept.
    if (line.find("WARN") == std::string::npos && line.find("evict") == std::string::npos) continue;
    if (++warning_count <= 200) warnings.push_back(line);
  }
  result["mixer_warnings"] = warning_count;
  result["mixer_warnings_first"] = warnings;
  result["senders"] = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = "guest" + std::to_string(i + 1);
    Json s = Json::object();
    s["name"] = name;
    s["clock_ppm"] = o.ppm[i];
    s["bus"] = kBuses[i];
    const Json& sent = sender_reports[i];
    s["packets_sent"] = sent.is_object() ? sent["packets_sent"] : Json(nullptr);
    s["packets_dropped"] = sent.is_object() ? sent["dropped"] : Json(nullptr);

    // The recording from one second after the tone first arrives: the buffer's first
    // fill is not what is measured.
    const auto recording = left_channel(home.path() / (std::string(kBuses[i]) + ".wav"));
    std::size_t from = 0;
    while (from < recording.size() && std::fabs(recording[from]) < 1e-4f) ++from;
    // Clamping to the recording's size keeps subspan within range for short recordings.
    from = std::min(recording.size(), from + static_cast<std::size_t>(kRate));
    const auto tone = test::analyse_tone(std::span(recording).subspan(from), kRate, kToneHz);
    std::uint64_t dropout_samples = 0, silences = 0;
    for (const auto& d : tone.dropouts) {
      dropout_samples += d.length;
      if (d.kind == test::Dropout::Kind::silence) ++silences;
    }
    // The recorded length includes the skipped lead-in.
    s["recorded_s"] = static_cast<double>(recording.size()) / kRate;
    s["dropouts"] = tone.dropouts.size();
    s["dropouts_silent"] = silences;
    s["dropout_samples"] = dropout_samples;
    s["windows"] = tone.windows.size();
    s["clean_windows"] = tone.clean_windows;
    s["thd_n_median_db"] = or_null(tone.median_thd_n_db);
    s["thd_n_worst_db"] = or_null(tone.worst_thd_n_db);

    // The slot's drop counter exists today; the jitter buffer's members only once the
    // mixer has one (absent means not reported, not 0).
    s["slot_drops"] = nullptr;
    // The ingest array is indexed by slot, which matches sender i because channel i uses
    // ingest_slot(i). The size check keeps a shorter array from being indexed past its end.
    if (last_diag.is_object() && last_diag.contains("ingest") && i < last_diag["ingest"].size()) {
      s["slot_drops"] = last_diag["ingest"][i]["drops"];
    }
    // operator[] inserts an empty Watched for a sender diag.json never listed, so all of that
    // sender's buffer fields come out null.
    const auto& w = watched[name];
    for (const char* counter : kCounters) s[counter] = counter_in(w.last, counter);
    s["target_ms"] = or_null(w.target);
    s["fill_ms_min"] = or_null(w.fill_min);
    // The mean covers only the samples that had a fill value.
    s["fill_ms_mean"] = w.fill_samples > 0 ? Json(w.fill_sum / static_cast<double>(w.fill_samples)) : Json(nullptr);
    s["fill_ms_max"] = or_null(w.fill_max);
    s["fill_ms_end"] = or_null(w.fill_end);
    s["drift_ppm_end"] = or_null(w.drift_end);
    result["senders"].push_back(s);
  }

  // With --json, the only stdout output is the single-line result.
  if (o.json) {
    std::cout << result.dump() << "\n";
    return 0;
  }
  // Null prints as "not reported". Floating-point values get one decimal and the unit, so 12.34
  // with " ms" prints as "12.3 ms". Integers and anything else go through dump().
  auto shown = [](const Json& v, const char* unit = "") {
    if (v.is_null()) return std::string("not reported");
    char text[64];
    if (v.is_number_float()) {
      std::snprintf(text, sizeof text, "%.1f%s", v.get<double>(), unit);
    } else {
      std::snprintf(text, sizeof text, "%s%s", v.dump().c_str(), unit);
    }
    return std::string(text);
  };
  std::printf("jitter buffer %u ms, %.0f s, senders' jitter up to %g ms, loss %g, JACK period %u, xruns %s\n",
              o.jitter_ms, o.duration_s, o.send_jitter_ms, o.loss, o.period, shown(result["xruns"]).c_str());
  for (const auto& s : result["senders"]) {
    std::printf("%s (%+g ppm) -> %s: %s packets sent, %s dropped by the sender\n", s["name"].get<std::string>().c_str(),
                s["clock_ppm"].get<double>(), s["bus"].get<std::string>().c_str(), shown(s["packets_sent"]).c_str(),
                shown(s["packets_dropped"]).c_str());
    std::printf("  recording %.1f s: %s dropouts (%s silent), %s samples; THD+N median %s, worst %s over %s of %s "
                "windows without one\n",
                s["recorded_s"].get<double>(), shown(s["dropouts"]).c_str(), shown(s["dropouts_silent"]).c_str(),
                shown(s["dropout_samples"]).c_str(), shown(s["thd_n_median_db"], " dB").c_str(),
                shown(s["thd_n_worst_db"], " dB").c_str(), shown(s["clean_windows"]).c_str(),
                shown(s["windows"]).c_str());
    std::printf("  slot drops %s; underruns %s, overruns %s, lost %s, late %s, concealed frames %s, resets %s\n",
                shown(s["slot_drops"]).c_str(), shown(s["underruns"]).c_str(), shown(s["overruns"]).c_str(),
                shown(s["lost"]).c_str(), shown(s["late"]).c_str(), shown(s["concealed_frames"]).c_str(),
                shown(s["resets"]).c_str());
    std::printf("  fill min/mean/max %s / %s / %s, at the end %s (target %s); drift at the end %s\n",
                shown(s["fill_ms_min"], " ms").c_str(), shown(s["fill_ms_mean"], " ms").c_str(),
                shown(s["fill_ms_max"], " ms").c_str(), shown(s["fill_ms_end"], " ms").c_str(),
                shown(s["target_ms"], " ms").c_str(), shown(s["drift_ppm_end"], " ppm").c_str());
  }
  std::printf("mixer warnings: %zu\n", result["mixer_warnings"].get<std::size_t>());
  for (const auto& line : result["mixer_warnings_first"]) std::printf("  %s\n", line.get<std::string>().c_str());
  return 0;
}
