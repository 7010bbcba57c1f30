#include "main/startup.hpp"

#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "config/storage.hpp"
#include "main/cli.hpp"
#include "main/mixer.hpp"
#include "main/reload.hpp"
#include "main/scene_keeper.hpp"
#include "main/service.hpp"
#include "util/error.hpp"
#include "util/journal.hpp"
#include "util/log.hpp"
#include "util/threads.hpp"

namespace vantle::app {

namespace {

spdlog::logger& logger() {
  static spdlog::logger& instance = log::get("vantle_mixer");
  return instance;
}

constexpr auto kSupervisionPeriod = std::chrono::milliseconds(200);

// SIGINT and SIGTERM only post a semaphore; the "ctrl-c" thread does the rest.
sem_t interrupt_semaphore;

void on_stop_signal(int) { ::sem_post(&interrupt_semaphore); }

// SIGHUP only raises this flag; the main thread reloads at its next pass.
std::atomic<bool> hangup_pending{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void on_hangup(int) { hangup_pending.store(true, std::memory_order_relaxed); }

void handle_signal(int signal, void (*handler)(int), const char* name) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(signal, &action, nullptr) != 0) throw Error(std::string("sigaction(") + name + ") failed");
}

// The service manager stops with SIGTERM and reloads with SIGHUP; an operator at a
// terminal stops with SIGINT. Both stops end alike: "shutdown requested", the orderly
// drop, "bye".
void install_signal_handling(RunningFlag running) {
  if (::sem_init(&interrupt_semaphore, 0, 0) != 0) throw Error("sem_init failed");
  spawn_detached("ctrl-c", [running] {
    for (;;) {
      if (::sem_wait(&interrupt_semaphore) != 0) continue;  // EINTR
      logger().info("shutdown requested");
      running->store(false, std::memory_order_release);
    }
  });
  handle_signal(SIGINT, on_stop_signal, "SIGINT");
  handle_signal(SIGTERM, on_stop_signal, "SIGTERM");
  handle_signal(SIGHUP, on_hangup, "SIGHUP");
}

struct Startup {
  config::Config config;
  std::string source;
};

Startup resolve(const Cli& cli) {
  Startup startup;
  if (cli.no_config) {
    logger().info("--no-config: starting with empty config (first-boot mode)");
    startup.source = "default";
  } else {
    auto resolved = with_context("resolving config", [&] {
      return config::resolve_config(expand_home(cli.state_dir), expand_home(cli.config));
    });
    startup.config = std::move(resolved.config);
    startup.source = std::move(resolved.source);
    config::warn_unknown_members(resolved.unknown_members);
  }
  apply_overrides(cli, startup.config);
  return startup;
}

// With --restore-scene: the live scene of the running `Mixer` goes to its
// configuration's scenes file.
void keep_scene(Supervisor& supervisor, SceneKeeper* keeper, bool stopping) {
  if (keeper == nullptr || !supervisor.current) return;
  const auto& mixer = *supervisor.current->mixer;
  keeper->keep(mixer.config(), mixer.live_scene()->load(), SceneKeeper::Clock::now(), stopping);
}

// The main thread's loop: watches the running flag, takes reload requests and
// SIGHUP, samples JACK's CPU load, keeps the live scene when asked to and tells the
// service manager how the mixer is.
void supervise(Supervisor& supervisor, SceneKeeper* keeper, ServiceNotifier& service) {
  while (supervisor.process->running->load(std::memory_order_acquire)) {
    if (hangup_pending.exchange(false, std::memory_order_relaxed)) {
      service.reloading();
      reload_from_state_dir(supervisor);
      service.reloaded();
      continue;  // a reload is a pass of its own: no sleep, no sampling
    }
    std::optional<ReloadCommand> command;
    switch (supervisor.current->reload.try_receive(command)) {
      case ReloadChannel::Status::kReceived:
        service.reloading();
        handle_reload(supervisor, std::move(*command));
        service.reloaded();
        continue;
      case ReloadChannel::Status::kDisconnected:
        logger().warn("reload channel disconnected");
        break;
      case ReloadChannel::Status::kEmpty:
        break;
    }
    auto& mixer = *supervisor.current->mixer;
    if (service.enabled()) {
      service.pass(mixer.stats().cycles.load(std::memory_order_relaxed), service_status(mixer),
                   ServiceNotifier::Clock::now());
    }
    std::this_thread::sleep_for(kSupervisionPeriod);
    mixer.stats().store_cpu_load(mixer.jack_cpu_load());
    mixer.housekeeping();
    keep_scene(supervisor, keeper, false);
  }
}

int run_checked(const Cli& cli) {
  // First: a token the operator asked for and that cannot be had stops everything.
  std::shared_ptr<const protocol::ControlToken> control_token;
  if (cli.control_token_file) {
    control_token =
        std::make_shared<const protocol::ControlToken>(protocol::read_token_file(expand_home(*cli.control_token_file)));
  }
  Startup startup = resolve(cli);
  const auto& cfg = startup.config;
  logger().info("config ({}): {} channels, jack_name={}, control={}:{}, broadcast_port={}", startup.source,
                cfg.channels.size(), cfg.jack_name, cfg.control_bind, cfg.control_port, cfg.broadcast_port);

  refuse_taken_ports(startup.config);

  auto running = std::make_shared<std::atomic<bool>>(true);
  with_context("installing Ctrl-C handler", [&] { install_signal_handling(running); });

  auto process = std::make_shared<ProcessState>();
  process->running = running;
  process->totals = std::make_shared<handoff::ProcessTotals>();
  process->broadcast_handover = std::make_shared<broadcast::HandoverSlot>();
  process->control_token = std::move(control_token);
  process->relay_limits = {cli.max_relays, cli.max_relays_per_address};
  process->http_port = cli.http_port;
  process->http_bind = cli.http_bind;
  Supervisor supervisor{startup.config, std::nullopt, process, expand_home(cli.state_dir), cli};
  std::optional<config::Scene> initial_scene;
  std::optional<SceneKeeper> keeper;
  if (cli.restore_scene) {
    initial_scene = restored_scene(startup.config);
    // What the first cycle plays, taken before the control plane can change it.
    keeper.emplace(std::make_shared<const config::Scene>(initial_scene ? *initial_scene
                                                                       : config::default_scene(startup.config)));
  }
  supervisor.current.emplace(with_context("bootstrapping JACK client", [&] {
    return Mixer::build(startup.config, process, std::move(initial_scene));
  }));

  try {
    std::filesystem::create_directories(supervisor.state_dir);
  } catch (const std::filesystem::filesystem_error& e) {
    supervisor.current.reset();
    throw Error(e.code().message() + " (os error " + std::to_string(e.code().value()) + ")")
        .context("creating state dir " + supervisor.state_dir.string());
  }

  ServiceNotifier service = ServiceNotifier::from_environment();
  supervise(supervisor, keeper ? &*keeper : nullptr, service);
  service.stopping();
  keep_scene(supervisor, keeper ? &*keeper : nullptr, true);
  supervisor.current.reset();
  logger().info("bye");
  return 0;
}

}  // namespace

namespace {

// The fatal report goes to standard error without a logger; under the journal each of
// its lines is filed as an error, as a logged error line would be.
void write_fatal_report(const Error& error) {
  std::string report = fatal_report(error);
  if (log::stderr_is_journal()) {
    std::string prefixed;
    std::size_t start = 0;
    while (start < report.size()) {
      const std::size_t end = report.find('\n', start);
      const std::size_t stop = end == std::string::npos ? report.size() : end + 1;
      if (stop - start > 1) prefixed += "<3>";
      prefixed.append(report, start, stop - start);
      start = stop;
    }
    report = std::move(prefixed);
  }
  std::fputs(report.c_str(), stderr);
}

}  // namespace

int run(int argc, const char* const* argv) {
  log::init_from_environment();
  auto parsed = parse_cli(argc, argv);
  if (auto* exit = std::get_if<CliExit>(&parsed)) return exit->status;
  try {
    return run_checked(std::get<Cli>(parsed));
  } catch (const Error& e) {
    log::flush();
    write_fatal_report(e);
    return 1;
  } catch (const std::exception& e) {
    log::flush();
    write_fatal_report(Error(e.what()));
    return 1;
  }
}

}  // namespace vantle::app
