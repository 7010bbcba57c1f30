// Ingest load: M remote senders of 2 channels each stream a tone at 48 kHz into
// their slots while the mixer runs on a private dummy JACK server; reports the
// broadcast thread's share of one core and the slots' drop counters.
//
//   vantle-bench-senders [--senders M] [--duration S]
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/jack_server.hpp"
#include "support/mixer_config.hpp"
#include "support/process.hpp"
#include "support/programs.hpp"
#include "support/temp_dir.hpp"
#include "thread_cpu.hpp"
#include "util/json.hpp"

using namespace std::chrono_literals;

int main(int argc, char** argv) {
  int senders = 16;
  int duration = 30;
  // Flags are read as name/value pairs, so a flag left without a value is ignored, and std::stoi
  // throws on a value that is not a number.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "--senders") senders = std::stoi(argv[i + 1]);
    if (arg == "--duration") duration = std::stoi(argv[i + 1]);
  }
  vantle::test::TempDir dir("vantle-bench");
  vantle::test::JackServer jack;
  const std::string state = (dir.path() / "state").string();
  // The port is 23000 plus pid modulo 2000, so it falls in 23000 to 24999; for example, pid 4321
  // gives 23321, and runs with different pids mostly get different ports.
  const std::uint16_t port = 23000 + static_cast<std::uint16_t>(getpid() % 2000);
  std::filesystem::create_directories(state);
  {
    auto config = vantle::test::MixerConfig()
                      .broadcast_port(port)
                      .control_port(0)
                      .meters_file(state + "/meters.json")
                      .set("relay_assignments_file", state + "/assign.json")
                      .set("session_delay_file", state + "/delays.json")
                      .ingest_slots(2 * static_cast<std::uint64_t>(senders));
    for (int s = 0; s < senders; ++s) {
      // Sender s owns slots 2s and 2s+1; for example, sender 3 starts at slot 6.
      const auto slot = 2 * static_cast<std::uint64_t>(s);
      config.channel(vantle::test::Channel("remote" + std::to_string(s)).ingest_slot(slot));
      config.sender("sender" + std::to_string(s), 2, slot);
    }
    // The temporary stream is flushed and closed at the end of this statement, before the mixer
    // starts and reads the file from the state directory.
    std::ofstream(state + "/runtime-config.json") << config.text();
  }
  vantle::test::ProcessOptions mixer_options;
  mixer_options.argv = {vantle::test::mixer_binary(), "--state-dir", state};
  mixer_options.env = jack.client_env();
  mixer_options.env["VANTLE_SIDECAR_DIR"] = state;
  mixer_options.env["VANTLE_LOG"] = "warn";
  vantle::test::Process mixer(std::move(mixer_options));
  // The slots are read from the first JACK cycle on, which the meters file shows.
  vantle::test::eventually(
      [&] {
        std::ifstream meters(state + "/meters.json");
        const std::string text((std::istreambuf_iterator<char>(meters)), {});
        // Waits until the first channel appears in the meters file.
        return text.find("\"remote0\"") != std::string::npos;
      },
      10s);

  std::vector<std::unique_ptr<vantle::test::Process>> running;
  for (int s = 0; s < senders; ++s) {
    vantle::test::ProcessOptions send;
    send.argv = {vantle::test::send_binary(), "--mixer", "127.0.0.1:" + std::to_string(port), "--name", "sender" + std::to_string(s),
                 "--channels", "2", "--tone", std::to_string(200 + 10 * s), "--seconds", std::to_string(duration + 2),
                 "--json"};
    running.push_back(std::make_unique<vantle::test::Process>(std::move(send)));
  }
  // The warm-up second keeps sender start-up out of the measured ticks.
  std::this_thread::sleep_for(1s);
  const long before = vantle::bench::thread_ticks(mixer.pid(), "broadcast");
  std::this_thread::sleep_for(std::chrono::seconds(duration));
  const long after = vantle::bench::thread_ticks(mixer.pid(), "broadcast");

  // The diagnostics are read while the mixer and the senders are still running.
  const auto diag = vantle::json::parse(vantle::test::Process::run({{"cat", state + "/diag.json"}, {}, ""}).out);
  std::uint64_t drops = 0;
  for (const auto& slot : diag["ingest"]) drops += slot["drops"].get<std::uint64_t>();
  std::uint64_t packets = 0;
  for (const auto& b : diag["broadcasters"]) packets += b["total_pkts"].get<std::uint64_t>();
  // Each sender gets up to 10 s to exit on its own before the mixer is stopped.
  for (auto& p : running) p->wait(std::chrono::seconds(10));
  mixer.signal(SIGINT);
  mixer.wait(10s);

  // Ticks become seconds through _SC_CLK_TCK and are then divided by the window; for example, 1500
  // ticks at 100 per second over 30 s give 0.5, printed as 50.0%.
  const double cpu = double(after - before) / double(sysconf(_SC_CLK_TCK)) / duration;
  std::printf("%d senders x 2 channels at 48 kHz for %d s: broadcast thread %.1f%% of one core, "
              "%llu packets accepted, %llu samples dropped in %zu slots\n",
              senders, duration, 100.0 * cpu, static_cast<unsigned long long>(packets),
              static_cast<unsigned long long>(drops), diag["ingest"].size());
  // The exit status is 1 if any slot dropped a sample.
  return drops == 0 ? 0 : 1;
}
