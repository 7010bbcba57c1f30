/*
 * Builds one running mixer from a configuration and takes it down again, and checks before the
 * first build that no other process holds its ports. The build opens the JACK client first,
 * because its sample rate and buffer size size the stats, the scene ramp, the loudness rings and
 * the handoff. Then it starts the worker threads (meters writer, loudness meter, broadcast,
 * control, and MIDI when configured), activates the engine, remakes the JACK connections and
 * starts the operator's page last. Every worker watches the same lifeline, so the destructor ends
 * them all through one stop signal. It then waits for the file writers, records the JACK
 * connections into the shared process state and closes the client.
 */
#include "main/mixer.hpp"

#include <cerrno>
#include <chrono>

#include "broadcast/server.hpp"
#include "broadcast/sidecars.hpp"
#include "config/scene.hpp"
#include "control/server.hpp"
#include "engine/autoconnect.hpp"
#include "engine/mix_engine.hpp"
#include "ingest/ingest.hpp"
#include "meters/meters_writer.hpp"
#include "midi/surface.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/published.hpp"
#include "util/udp.hpp"
#include "web/page_server.hpp"

namespace vantle::app {

namespace {

// How long a dropped `Mixer` waits for its file writers to finish their last write.
constexpr auto kWorkerGrace = std::chrono::seconds(3);

}  // namespace

void refuse_taken_ports(const config::Config& config) {
  // Only a nonzero port is probed. The first taken address throws, so the broadcast port is not
  // looked at when the control port is already held.
  auto refuse_if_taken = [](const std::string& what, const net::Endpoint& local) {
    if (local.port() != 0 && net::address_in_use(local)) {
      throw Error::from_os(EADDRINUSE).context("another process holds the " + what + " " + local.to_string());
    }
  };
  // A control address that is not IPv4 fails at its bind, with the reason given there.
  if (auto control = net::Endpoint::parse(config.control_bind + ":" + std::to_string(config.control_port))) {
    refuse_if_taken("control port", *control);
  }
  // The broadcast port is probed on the wildcard address that Endpoint::any builds, whatever
  // address the control server binds.
  refuse_if_taken("broadcast port", net::Endpoint::any(config.broadcast_port));
}

// running_ is copied from process_ after process_ is set. This relies on process_ being declared
// before running_ in the class, which it is.
Mixer::Mixer(config::Config config, std::shared_ptr<ProcessState> process)
    : config_(std::move(config)), process_(std::move(process)), running_(process_->running) {}

// The Mixer is owned by a unique_ptr from the first line, so a throw at any later step destroys
// it, and its destructor stops the threads already started under its lifeline. active_ stays false
// until activation, so a build that fails earlier leaves the JACK connections recorded by the
// previous Mixer untouched.
Mixer::Built Mixer::build(config::Config config, std::shared_ptr<ProcessState> process,
                          std::optional<config::Scene> initial_scene) {
  // This uses new because the constructor is private and std::make_unique could not call it.
  std::unique_ptr<Mixer> mixer(new Mixer(std::move(config), std::move(process)));
  const auto& cfg = mixer->config_;

  // The JACK client comes first: every part built below is sized from the sample rate and buffer
  // size read from it.
  mixer->jack_ = engine::JackClient::open(cfg);
  const auto rate = mixer->jack_->sample_rate();
  const auto buffer = mixer->jack_->buffer_size();
  mixer->stats_ = std::make_shared<handoff::EngineStats>(rate, buffer, static_cast<std::size_t>(cfg.ingest.slot_count),
                                                        mixer->process_->totals);
  mixer->scene_ = std::make_shared<engine::LiveScene>(
      initial_scene ? std::move(*initial_scene) : config::default_scene(cfg),
      engine::LiveScene::ramp_cycles_for(rate, buffer, cfg.ramp_ms), rate);
  mixer->meter_slot_ = std::make_shared<meters::MeterSlot>();

  // What the operator's page shows, when it is served: the frames the meters writer
  // takes and the status texts the broadcast thread writes.
  const bool page = mixer->process_->http_port.has_value();
  // Without an HTTP port both are null, and the meters writer and broadcast server are given null.
  auto shown_meters = page ? std::make_shared<Published<meters::MeterFrame>>() : nullptr;
  auto shown_status = page ? std::make_shared<Published<broadcast::SidecarTexts>>() : nullptr;

  meters::start_meters_writer(cfg.meters_file, mixer->meter_slot_, config::channel_ids(cfg), mixer->lifeline(),
                              shown_meters);
  // The feed end goes to the engine below and the source end to the loudness meter, so the audio
  // callback writes the ring and the loudness thread reads it.
  auto [loudness_feed, loudness_source] = handoff::make_loudness_rings(handoff::loudness_ring_frames(rate));
  mixer->loudness_ = std::make_shared<meters::LoudnessMeters>(rate, std::move(loudness_source));
  meters::start_loudness_meter(mixer->loudness_, mixer->stats_, mixer->lifeline());

  mixer->sink_feeds_ = std::make_shared<handoff::LocalSinkFeeds>(cfg.local_relay_sink);
  auto [command_sender, command_receiver] = broadcast::CommandChannel::open();
  auto settings = broadcast::BroadcastSettings::from_config(cfg, rate);
  // The relay limits come from the process state, not the configuration, so a reload keeps the
  // command-line bounds.
  settings.limits = mixer->process_->relay_limits;
  settings.shown_status = shown_status;
  auto server = std::make_unique<broadcast::BroadcastServer>(std::move(settings), mixer->stats_, mixer->sink_feeds_,
                                                             std::move(command_receiver),
                                                             mixer->process_->broadcast_handover);
  mixer->handoff_ = std::make_unique<handoff::RtHandoff>(cfg.broadcast_frames,
                                                           static_cast<std::size_t>(cfg.ingest.slot_count),
                                                           ingest::slot_samples_for(cfg.ingest.jitter_ms, rate));
  // The broadcast server gets the network ends of the handoff before it starts; the engine gets
  // the real-time ends of the same handoff further down.
  server->attach(mixer->handoff_->network_ends());
  broadcast::BroadcastServer::start(std::move(server), mixer->lifeline());

  // The control server holds the sending ends of both command channels.
  auto [reload_sender, reload_receiver] = ReloadChannel::open();
  auto control = std::make_unique<control::ControlServer>(
      cfg, control::ControlLinks{mixer->scene_, std::move(command_sender), std::move(reload_sender),
                                 mixer->process_->control_token, mixer->loudness_});
  // The endpoint is read while this code still owns the control server, before start takes it; the
  // page needs the endpoint to reach the control server.
  const net::Endpoint control_endpoint = control->local_endpoint();
  control::ControlServer::start(std::move(control), mixer->lifeline());
  // A MIDI surface that fails to start only logs a warning and the mixer runs without it, while an
  // Error from any other step ends the build.
  if (cfg.midi) {
    try {
      midi::start_midi_surface(*cfg.midi, config::channel_ids(cfg), mixer->scene_, mixer->lifeline(),
                               mixer->jack_->midi());
    } catch (const Error& e) {
      log::get("vantle_mixer").warn("midi thread failed to start: {}", e.joined());
    }
  }

  auto engine = std::make_unique<engine::MixEngine>(
      cfg, engine::MixEngine::Parts{mixer->jack_->channel_first_port(), mixer->scene_, mixer->stats_,
                                    mixer->meter_slot_, mixer->handoff_->rt_sinks(),
                                    mixer->handoff_->rt_ingest_sinks(), mixer->sink_feeds_, std::move(loudness_feed)});
  // From activation on, JACK runs the engine in its process callback, and active_ is set right
  // after so that the destructor records the connections.
  mixer->jack_->activate(std::make_unique<engine::JackMixHandler>(std::move(engine), *mixer->jack_), mixer->stats_);
  mixer->active_ = true;
  // Connections recorded by the previous Mixer are remade now that the ports exist, then cleared;
  // this Mixer records its own when it is dropped.
  engine::restore_connections(mixer->jack_->handle(), mixer->process_->jack_connections);
  mixer->process_->jack_connections.clear();
  engine::start_autoconnect(cfg.autoconnect, mixer->lifeline(), engine::autoconnect_interval());

  // The page starts last. If its bind throws, the unique_ptr drops the Mixer and everything
  // already running stops.
  if (page) mixer->serve_page(control_endpoint, std::move(shown_meters), std::move(shown_status));

  return Built{std::move(mixer), std::move(reload_receiver)};
}

// Each channel is listed with its label, or its id when the label is empty, and "mono" or "stereo"
// from its kind. The page reaches the control server through a ControlLink that carries the
// process token's secret, or no secret when there is no token. The live feed and the page server
// share one event bus.
void Mixer::serve_page(const net::Endpoint& control_endpoint,
                       std::shared_ptr<Published<meters::MeterFrame>> shown_meters,
                       std::shared_ptr<Published<broadcast::SidecarTexts>> shown_status) {
  const auto& token = process_->control_token;
  web::PageSettings settings{process_->http_bind, *process_->http_port, token, {}};
  for (const auto& channel : config_.channels) {
    settings.channels.push_back({channel.id, channel.label.empty() ? channel.id : channel.label,
                                 channel.kind == config::ChannelKind::kMono ? "mono" : "stereo"});
  }
  auto link = std::make_shared<web::ControlLink>(control_endpoint,
                                                 token ? std::optional<std::string>(token->secret()) : std::nullopt);
  auto bus = std::make_shared<web::EventBus>();
  auto feed = std::make_shared<web::LiveFeed>(
      web::FeedSources{config::channel_ids(config_), std::move(shown_meters), std::move(shown_status), stats_, link},
      bus);
  page_ = std::make_unique<web::PageServer>(std::move(settings), feed, bus, link);
  // The feed thread runs under this Mixer's lifeline and ends with the other workers. The page
  // server itself is stopped in the destructor.
  web::LiveFeed::start(feed, lifeline());
  page_->start();
}

// The destructor runs in this order: the page first to free its port, then the stop request to all
// workers, the bounded wait for the file writers, the connection record, and the JACK close. The
// explicit reset closes the client before any other member is destroyed.
Mixer::~Mixer() {
  // The next `Mixer` binds the same port at once.
  if (page_) page_->stop();
  stop_->request_stop();
  // The next `Mixer` reads the files these threads write: let them finish first.
  if (!stop_->wait_for_workers(kWorkerGrace)) {
    log::get("vantle_mixer").warn("worker threads still writing after {} s; going on without them",
                                  std::chrono::duration_cast<std::chrono::seconds>(kWorkerGrace).count());
  }
  // Only a client that ran has the connections to keep: a failed build leaves those
  // recorded before it for the next attempt.
  if (active_) process_->jack_connections = engine::record_connections(jack_->handle());
  jack_.reset();
}

}  // namespace vantle::app
