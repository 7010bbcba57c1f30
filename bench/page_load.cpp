// The operator's page's cost: runs the mixer with N channels on a private dummy JACK
// server twice, without the page and then with it and event streams open, and reports
// what the page adds to the mixer's CPU time (its own threads, and the control thread's
// work for it) as a share of one core, against the budget of 3 % of a core (shared with
// the loudness measurement), beside the two runs' totals.
//
//   vantle-bench-page [--duration S] [--channels N] [--streams K]
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/browser.hpp"
#include "support/jack_server.hpp"
#include "support/mixer_config.hpp"
#include "support/process.hpp"
#include "support/programs.hpp"
#include "support/temp_dir.hpp"
#include "thread_cpu.hpp"
#include "util/udp.hpp"

namespace {

using namespace std::chrono_literals;

// Used only to express the page's added CPU time as a share of this budget.
constexpr double kBudgetPercent = 3.0;

struct Options {
  int duration = 20;
  int channels = 64;
  int streams = 1;
};

// Binding loopback port 0 lets the OS pick a free port, whose number is returned.
std::uint16_t free_udp_port() {
  auto probe = vantle::net::UdpSocket::create();
  probe.bind(vantle::net::Endpoint::loopback(0));
  return probe.local_endpoint().port();
}

// The percentages cover only the measured window. events and bytes are summed over all streams.
struct Run {
  double process_percent = 0;  // of one core
  double page_threads_percent = 0;
  double control_percent = 0;
  long events = 0;
  long bytes = 0;
};

// Each call starts its own temporary directory, JACK server and mixer, so the runs with and
// without the page share no state. page adds --http-port and opens the event streams.
Run measure(const Options& options, bool page) {
  vantle::test::TempDir dir("vantle-bench");
  vantle::test::JackServer jack;
  const auto state = dir.path() / "state";
  std::filesystem::create_directories(state);
  // A port is chosen even when the page is off; it is then left unused.
  const std::uint16_t http_port = vantle::test::free_tcp_port();
  {
    auto config = vantle::test::MixerConfig()
                      .control_port(free_udp_port())
                      .broadcast_port(free_udp_port())
                      .meters_file(state / "meters.json")
                      .set("relay_assignments_file", (state / "assign.json").string())
                      .set("session_delay_file", (state / "delays.json").string());
    for (int c = 0; c < options.channels; ++c) config.channel(vantle::test::Channel("ch" + std::to_string(c)));
    // The temporary stream is flushed and closed at the end of this statement, before the mixer is
    // started.
    std::ofstream(state / "runtime-config.json") << config.text();
  }
  vantle::test::ProcessOptions mixer_options;
  mixer_options.argv = {vantle::test::mixer_binary(), "--state-dir", state.string()};
  if (page) {
    mixer_options.argv.insert(mixer_options.argv.end(), {"--http-port", std::to_string(http_port)});
  }
  mixer_options.env = jack.client_env();
  mixer_options.env["HOME"] = dir.path().string();
  mixer_options.env["VANTLE_SIDECAR_DIR"] = state.string();
  mixer_options.env["VANTLE_LOG_STYLE"] = "never";
  vantle::test::Process mixer(std::move(mixer_options));
  // Without the page, only the control plane's log line is awaited; with it, the page's line is
  // awaited as well. Either timeout prints the mixer's log and exits with status 1.
  if (!mixer.wait_for_err("control plane listening on udp://", 10s) ||
      (page && !mixer.wait_for_err("operator's page on", 10s))) {
    std::fprintf(stderr, "vantle-bench-page: the mixer did not come up; its log:\n%s", mixer.err().c_str());
    std::exit(1);
  }
  std::atomic<bool> done{false};
  std::atomic<long> events{0}, bytes{0};
  std::vector<std::thread> streams;
  if (page) {
    for (int i = 0; i < options.streams; ++i) {
      // Each stream counts "event: " markers within each received chunk, so a marker split across
      // two chunks is not counted. Once done is set, the callback returns false at the next chunk,
      // which ends the request.
      streams.emplace_back([&] {
        httplib::Client client("127.0.0.1", http_port);
        client.set_read_timeout(5s);
        client.Get("/api/events", [&](const char* data, std::size_t length) {
          bytes += static_cast<long>(length);
          for (std::size_t i = 0; i + 7 <= length; ++i) events += std::memcmp(data + i, "event: ", 7) == 0;
          return !done.load();
        });
      });
    }
  }
  // The baselines are taken after start-up, so start-up work is not charged to either run.
  std::this_thread::sleep_for(3s);  // past start-up
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  const auto pid = mixer.pid();
  const long process_before = vantle::bench::process_ticks(pid);
  // The percent lambda treats a negative count as not measured and gives 0 for it.
  const long feed_before = vantle::bench::thread_ticks(pid, "page-feed");
  const long workers_before = vantle::bench::thread_ticks(pid, "http-worker", true);
  const long control_before = vantle::bench::thread_ticks(pid, "control");
  // Events and bytes received during start-up are excluded by subtracting these baselines.
  const long events_before = events, bytes_before = bytes;
  std::this_thread::sleep_for(std::chrono::seconds(options.duration));
  // Ticks over the window, divided by ticks per second, give CPU seconds per wall second. For
  // example, 150 ticks at 100 per second over 20 s is 7.5 %.
  auto percent = [&](long before, long after) {
    return before < 0 || after < 0 ? 0.0 : 100.0 * static_cast<double>(after - before) / ticks_per_second / options.duration;
  };
  Run run;
  run.process_percent = percent(process_before, vantle::bench::process_ticks(pid));
  run.page_threads_percent = percent(feed_before, vantle::bench::thread_ticks(pid, "page-feed")) +
                             percent(workers_before, vantle::bench::thread_ticks(pid, "http-worker", true));
  run.control_percent = percent(control_before, vantle::bench::thread_ticks(pid, "control"));
  run.events = events - events_before;
  run.bytes = bytes - bytes_before;
  // The streams stop only after the measurement, so they load the mixer for the whole window; join
  // then waits for each stream to see done.
  done = true;
  for (auto& stream : streams) stream.join();
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  // Every option takes a value. atoi gives 0 for non-numeric text, which the check below rejects
  // for --duration and --channels.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "usage: vantle-bench-page [--duration S] [--channels N] [--streams K]\n");
      return 2;
    }
    const int value = std::atoi(argv[++i]);
    if (arg == "--duration") options.duration = value;
    else if (arg == "--channels") options.channels = value;
    else if (arg == "--streams") options.streams = value;
    else {
      std::fprintf(stderr, "vantle-bench-page: unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  // --streams 0 is allowed: the page is served but no event stream is opened.
  if (options.duration < 1 || options.channels < 1 || options.streams < 0) {
    std::fprintf(stderr, "vantle-bench-page: --duration and --channels must be at least 1, --streams at least 0\n");
    return 2;
  }
  // The run without the page comes first, then the run with it.
  const Run without = measure(options, false);
  const Run with = measure(options, true);
  // The page's own threads and what its requests add to the control thread: measured
  // directly, where the difference of the two runs' totals drowns in the JACK threads' noise.
  const double added = with.page_threads_percent + with.control_percent - without.control_percent;
  std::printf("channels %d, %d event stream(s), %d s per run\n", options.channels, options.streams, options.duration);
  std::printf("mixer without the page: %.2f %% of a core\n", without.process_percent);
  // Dividing by max(1, streams) avoids a division by zero when no streams were opened.
  std::printf("mixer with the page:    %.2f %% of a core (%.1f events/s, %.1f kB/s per stream)\n", with.process_percent,
              static_cast<double>(with.events) / options.duration / std::max(1, options.streams),
              static_cast<double>(with.bytes) / 1000.0 / options.duration / std::max(1, options.streams));
  std::printf("page threads (page-feed + http-worker): %.2f %% of a core; control thread %.2f %% (without: %.2f %%)\n",
              with.page_threads_percent, with.control_percent, without.control_percent);
  std::printf("difference of the totals: %+.2f %% of a core (noise of the other threads included)\n",
              with.process_percent - without.process_percent);
  // For example, page threads at 0.8 %, control at 1.2 % with the page and 1.0 % without add 1.0 %
  // of a core, which is 33 % of the 3 % budget.
  std::printf("added by the page: %.2f %% of a core = %.0f %% of the %.0f %% budget\n", added,
              100.0 * added / kBudgetPercent, kBudgetPercent);
  return 0;
}
