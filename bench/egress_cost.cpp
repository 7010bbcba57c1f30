// Egress cost: what one stream out of the machine costs, for each way out (Icecast
// Opus, Icecast MP3, RTP L24, RTP Opus). The mixer runs on a private dummy JACK server
// with a tone on its main bus; vantle-egress publishes the bus (to an Icecast 2 server
// on loopback, or as RTP to a local port) and a listener (ffmpeg) decodes the stream as
// it arrives. Reported per way out:
//
// - CPU over the run, as a share of one core: the encoder (vantle-egress's ffmpeg
//   child), the wrapper itself, and the helpers it ran and reaped meanwhile (jack_lsp,
//   jack_connect), against a budget of 5 % of a core per stream;
// - latency from the mixer's bus to the listener: the tone steps from silence to full
//   level at a known moment, and the time until the listener's decoded output shows it
//   is taken, several times (median and worst). The listener reads with as little
//   buffering as ffmpeg allows, so the figure is the encoder's, the transport's and the
//   decoder's, not a player's.
//
//   vantle-bench-egress [--duration S] [--steps N] [--only NAME,NAME] [--json]
//
// NAME: icecast-opus, icecast-mp3, rtp-l24, rtp-opus.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/control_client.hpp"
#include "support/eventually.hpp"
#include "support/icecast_server.hpp"
#include "support/jack_probe.hpp"
#include "support/jack_server.hpp"
#include "support/mixer_config.hpp"
#include "support/mixer_fixture.hpp"
#include "support/process.hpp"
#include "support/programs.hpp"
#include "support/stream_decoder.hpp"
#include "support/temp_dir.hpp"
#include "thread_cpu.hpp"
#include "util/json.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace test = vantle::test;
using vantle::json::Json;

constexpr double kCpuBudgetPercent = 5.0;  // of one core, per stream
constexpr float kTone = 0.25f;             // -12 dBFS on both sides of main
// A decoded sample above this (-34 dBFS) is the tone; a lossy codec's silence stays far below.
constexpr float kHeard = 0.02f;
constexpr const char* kPassword = "bench source password";

struct Way {
  const char* name;
  const char* transport;  // "icecast" or "rtp"
  const char* codec;
  const char* format;  // the listener's container, which it need not guess; none for an SDP file
};
constexpr Way kWays[] = {
    {"icecast-opus", "icecast", "opus", "ogg"},
    {"icecast-mp3", "icecast", "mp3", "mp3"},
    {"rtp-l24", "rtp", "l24", ""},
    {"rtp-opus", "rtp", "opus", ""},
};

struct Options {
  int duration = 30;
  int steps = 7;
  std::vector<std::string> only;
  bool json = false;
};

[[noreturn]] void usage(const std::string& message) {
  std::fprintf(stderr,
               "vantle-bench-egress: %s\n"
               "usage: vantle-bench-egress [--duration S (default 30)] [--steps N (default 7)]\n"
               "                           [--only icecast-opus,icecast-mp3,rtp-l24,rtp-opus] [--json]\n",
               message.c_str());
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--json") {
      o.json = true;
      continue;
    }
    if (i + 1 >= argc) usage(arg == "--help" ? "measures each way out; options:" : arg + " needs a value");
    const std::string value = argv[++i];
    const auto whole = [&](int low, int high) {
      char* end = nullptr;
      const long v = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || v < low || v > high) {
        usage(arg + ": expected a whole number from " + std::to_string(low) + " to " + std::to_string(high));
      }
      return static_cast<int>(v);
    };
    if (arg == "--duration") {
      o.duration = whole(1, 3600);
    } else if (arg == "--steps") {
      o.steps = whole(1, 100);
    } else if (arg == "--only") {
      std::stringstream list(value);
      for (std::string name; std::getline(list, name, ',');) {
        if (std::none_of(std::begin(kWays), std::end(kWays), [&](const Way& w) { return name == w.name; })) {
          usage("--only: unknown way out '" + name + "'");
        }
        o.only.push_back(name);
      }
    } else {
      usage("unknown option " + arg);
    }
  }
  return o;
}

// ffmpeg decoding a stream in real time into stereo float, read as it arrives: when the
// tone was last heard, and the first time it is heard after `arm()`.
class Listener {
 public:
  Listener(const std::string& source, const std::string& format) {
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                                     "-fflags", "nobuffer", "-flags", "low_delay", "-probesize", "32",
                                     "-analyzeduration", "0"};
    if (source.ends_with(".sdp")) args.insert(args.end(), {"-protocol_whitelist", "file,udp,rtp"});
    if (!format.empty()) args.insert(args.end(), {"-f", format});
    args.insert(args.end(), {"-i", source, "-f", "f32le", "-ac", "2", "-ar", "48000", "-flush_packets", "1", "-"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const int rc = ::posix_spawnp(&pid_, "ffmpeg", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error(std::string("cannot start ffmpeg: ") + std::strerror(rc));
    }
    reader_ = std::thread([this, fd = out[0]] { read(fd); });
  }
  ~Listener() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reader_.join();
  }

  // Whether nothing loud has arrived for `quiet` while the stream kept coming.
  bool silent_for(Clock::duration quiet) const {
    const auto now = Clock::now().time_since_epoch().count();
    return now - last_chunk_.load() < std::chrono::nanoseconds(300ms).count() &&
           now - last_loud_.load() >= std::chrono::nanoseconds(quiet).count() && first_chunk_.load() != 0 &&
           now - first_chunk_.load() >= std::chrono::nanoseconds(quiet).count();
  }
  bool flowing() const {
    return Clock::now().time_since_epoch().count() - last_chunk_.load() < std::chrono::nanoseconds(300ms).count();
  }
  void arm() { first_loud_after_arm_.store(0), armed_.store(true); }
  // When the tone was first heard since arm(), once it has been.
  std::optional<Clock::time_point> heard() const {
    const auto at = first_loud_after_arm_.load();
    if (at == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(at));
  }

 private:
  void read(int fd) {
    std::vector<char> buf(1 << 16);
    std::size_t carry = 0;  // bytes of an incomplete frame at the start of buf
    for (;;) {
      const ssize_t n = ::read(fd, buf.data() + carry, buf.size() - carry);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const auto now = Clock::now().time_since_epoch().count();
      const std::size_t have = carry + static_cast<std::size_t>(n);
      const std::size_t whole = have / sizeof(float) * sizeof(float);
      float peak = 0;
      for (std::size_t at = 0; at < whole; at += sizeof(float)) {
        float x;
        std::memcpy(&x, buf.data() + at, sizeof x);
        peak = std::max(peak, std::fabs(x));
      }
      carry = have - whole;
      std::memmove(buf.data(), buf.data() + whole, carry);
      if (first_chunk_.load() == 0) first_chunk_.store(now);
      last_chunk_.store(now);
      if (peak > kHeard) {
        last_loud_.store(now);
        if (armed_.load() && first_loud_after_arm_.load() == 0) first_loud_after_arm_.store(now);
      }
    }
    ::close(fd);
  }

  pid_t pid_ = -1;
  std::thread reader_;
  std::atomic<Clock::rep> first_chunk_{0}, last_chunk_{0}, last_loud_{0}, first_loud_after_arm_{0};
  std::atomic<bool> armed_{false};
};

struct Result {
  std::string name;
  std::string error;  // the run failed; nothing else is set
  double encoder_cpu = 0, wrapper_cpu = 0, helpers_cpu = 0;  // % of one core
  std::vector<double> latencies_ms;
  int missed_steps = 0;  // steps the listener never heard within 10 s
};

double percent(long ticks, double seconds) {
  return ticks < 0 ? 0.0 : 100.0 * static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto mid = v.size() / 2;
  return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

Result measure(const Way& way, const Options& o, const test::TempDir& home, const test::JackServer& jack,
               test::JackProbe& probe, const test::IcecastServer* icecast) {
  Result r;
  r.name = way.name;
  test::ProcessOptions egress;
  std::string source, ready;
  if (std::string(way.transport) == "icecast") {
    const std::string mount = std::string("/") + way.name;
    egress.argv = {test::egress_binary(), "icecast", "--server", icecast->server_url(), "--mount", mount, "--codec",
                   way.codec};
    egress.env["VANTLE_EGRESS_PASSWORD"] = kPassword;
    source = icecast->url(mount);
    ready = "vantle-egress: live on";
  } else {
    const auto port = std::to_string(test::free_rtp_port());
    source = (home.path() / (std::string(way.name) + ".sdp")).string();
    egress.argv = {test::egress_binary(), "rtp", "--to", "127.0.0.1:" + port, "--codec", way.codec, "--sdp", source};
    ready = "vantle-egress: sending rtp to";
  }
  egress.argv.insert(egress.argv.end(), {"--mixer", "bench", "--client", std::string("egress-") + way.name});
  egress.cwd = home.path().string();
  test::use_jack(egress, &jack);
  test::Process wrapper(std::move(egress));
  if (!wrapper.wait_for_err(ready, 20s)) {
    r.error = "vantle-egress did not start: " + wrapper.err();
    return r;
  }
  pid_t encoder = -1;
  test::eventually(
      [&] {
        const auto children = test::children_named(wrapper.pid(), "ffmpeg");
        encoder = children.size() == 1 ? children[0] : -1;
        return encoder > 0;
      },
      5s);
  if (encoder < 0) {
    r.error = "no encoder under vantle-egress: " + wrapper.err();
    return r;
  }

  // CPU with the tone playing, after a few seconds to settle.
  probe.set_tone(0, kTone, 1000.0);
  std::this_thread::sleep_for(3s);
  const long encoder_before = vantle::bench::process_ticks(encoder);
  const long wrapper_before = vantle::bench::process_ticks(wrapper.pid());
  const long helpers_before = vantle::bench::reaped_children_ticks(wrapper.pid());
  const auto started = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(o.duration));
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const long encoder_after = vantle::bench::process_ticks(encoder);
  const long wrapper_after = vantle::bench::process_ticks(wrapper.pid());
  const long helpers_after = vantle::bench::reaped_children_ticks(wrapper.pid());
  if (encoder_after < 0 || test::children_named(wrapper.pid(), "ffmpeg") != std::vector<pid_t>{encoder}) {
    r.error = "the encoder ended during the run: " + wrapper.err();
    return r;
  }
  r.encoder_cpu = percent(encoder_after - encoder_before, seconds);
  r.wrapper_cpu = percent(wrapper_after - wrapper_before, seconds);
  r.helpers_cpu = percent(helpers_after - helpers_before, seconds);

  // Latency: silence until the listener has heard none for a while, then the tone.
  auto listening = std::make_unique<Listener>(source, way.format);
  Listener& listener = *listening;
  if (!test::eventually([&] { return listener.flowing(); }, 10s)) {
    r.error = "the listener receives nothing from " + source;
    return r;
  }
  std::mt19937 random(42);
  for (int step = 0; step < o.steps; ++step) {
    probe.set_level(0, 0.0f);
    if (!test::eventually([&] { return listener.silent_for(700ms); }, 15s)) {
      r.error = "the listener never heard the silence";
      return r;
    }
    // Off the beat of the encoder's frames and the JACK period.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(random)));
    listener.arm();
    const auto stepped = Clock::now();
    probe.set_tone(0, kTone, 1000.0);
    if (test::eventually([&] { return listener.heard().has_value(); }, 10s)) {
      r.latencies_ms.push_back(std::chrono::duration<double, std::milli>(*listener.heard() - stepped).count());
    } else {
      ++r.missed_steps;
    }
  }
  listening.reset();  // before its source ends, which it would complain of
  wrapper.signal(SIGTERM);
  if (wrapper.wait(8s) != 0) r.error = "vantle-egress did not end well on SIGTERM: " + wrapper.err();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  if (!test::on_path("ffmpeg")) {
    std::fprintf(stderr, "vantle-bench-egress: ffmpeg is not installed (Debian package ffmpeg)\n");
    return 1;
  }

  test::TempDir home("vantle-bench-egress");
  test::JackServer jack;
  const std::uint16_t control_port = test::free_udp_port(), broadcast_port = test::free_udp_port();
  // One mono channel at unity on main, centred: the tone's level on both sides of the bus.
  const auto config = test::MixerConfig()
                          .state_files_in(home.path())
                          .jack_name("bench")
                          .control_port(control_port)
                          .broadcast_port(broadcast_port)
                          .channel(test::mono("voice").main(1.0));
  test::write_file(home.path() / "mixer-state" / "runtime-config.json", config.text());
  auto mixer_options = test::mixer_options(home.path());
  test::use_jack(mixer_options, &jack);
  test::Process mixer(std::move(mixer_options));
  if (!mixer.wait_for_err("control plane listening", 20s)) {
    std::fprintf(stderr, "vantle-bench-egress: the mixer did not start:\n%s\n", mixer.err().c_str());
    return 1;
  }
  test::JackProbe probe(jack, {"tone"}, {});
  probe.connect(probe.source_name(0), "bench:voice_in");

  std::unique_ptr<test::IcecastServer> icecast;
  std::vector<Result> results;
  for (const auto& way : kWays) {
    if (!o.only.empty() && std::find(o.only.begin(), o.only.end(), way.name) == o.only.end()) continue;
    if (std::string(way.transport) == "icecast" && !icecast) {
      if (auto missing = test::IcecastServer::unavailable()) {
        Result skipped;
        skipped.name = way.name;
        skipped.error = *missing;
        results.push_back(skipped);
        continue;
      }
      icecast = std::make_unique<test::IcecastServer>(home.path(), kPassword);
    }
    if (!o.json) std::fprintf(stderr, "vantle-bench-egress: %s ...\n", way.name);
    results.push_back(measure(way, o, home, jack, probe, icecast.get()));
  }

  bool failed = false;
  Json report = Json::array();
  for (const auto& r : results) {
    Json entry = {{"way", r.name}};
    failed = failed || !r.error.empty() || r.missed_steps > 0;
    if (!r.error.empty()) {
      entry["error"] = r.error;
    } else {
      const double total = r.encoder_cpu + r.wrapper_cpu + r.helpers_cpu;
      entry["encoder_cpu_percent"] = r.encoder_cpu;
      entry["wrapper_cpu_percent"] = r.wrapper_cpu;
      entry["helpers_cpu_percent"] = r.helpers_cpu;
      entry["cpu_budget_ratio"] = total / kCpuBudgetPercent;
      entry["latency_ms"] = r.latencies_ms;
      entry["latency_median_ms"] = r.latencies_ms.empty() ? Json(nullptr) : Json(median(r.latencies_ms));
      entry["latency_worst_ms"] = r.latencies_ms.empty() ? Json(nullptr)
                                                         : Json(*std::max_element(r.latencies_ms.begin(),
                                                                                  r.latencies_ms.end()));
      entry["missed_steps"] = r.missed_steps;
    }
    report.push_back(entry);
  }
  if (o.json) {
    std::printf("%s\n", Json{{"duration_s", o.duration}, {"steps", o.steps}, {"ways", report}}.dump(2).c_str());
    return failed ? 1 : 0;
  }

  std::printf("CPU over %d s with the tone playing (%% of one core; budget %.0f %% per stream), latency from the\n"
              "mixer's bus to a listener decoding in real time over %d steps from silence to the tone\n\n",
              o.duration, kCpuBudgetPercent, o.steps);
  std::printf("%-13s %8s %8s %8s %8s %7s   %9s %9s\n", "way out", "encoder", "wrapper", "helpers", "total",
              "budget", "lat. med", "lat. max");
  for (const auto& r : results) {
    if (!r.error.empty()) {
      std::printf("%-13s failed: %s\n", r.name.c_str(), r.error.c_str());
      continue;
    }
    const double total = r.encoder_cpu + r.wrapper_cpu + r.helpers_cpu;
    std::printf("%-13s %7.2f%% %7.2f%% %7.2f%% %7.2f%% %6.0f%%", r.name.c_str(), r.encoder_cpu, r.wrapper_cpu,
                r.helpers_cpu, total, 100 * total / kCpuBudgetPercent);
    if (r.latencies_ms.empty()) {
      std::printf("   %9s %9s", "-", "-");
    } else {
      std::printf("   %6.0f ms %6.0f ms", median(r.latencies_ms),
                  *std::max_element(r.latencies_ms.begin(), r.latencies_ms.end()));
    }
    if (r.missed_steps > 0) std::printf("  (%d steps never heard)", r.missed_steps);
    std::printf("\n");
  }
  return failed ? 1 : 0;
}
