#include "engine/jack_io.hpp"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>

#include "engine/jack_midi.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/realtime.hpp"

namespace vantle::engine {

namespace {

spdlog::logger& logger() {
  static spdlog::logger& instance = log::get("vantle_mixer::jack_io");
  return instance;
}

constexpr std::pair<unsigned, const char*> kStatusBits[] = {
    {JackFailure, "FAILURE"},           {JackInvalidOption, "INVALID_OPTION"},
    {JackNameNotUnique, "NAME_NOT_UNIQUE"}, {JackServerStarted, "SERVER_STARTED"},
    {JackServerFailed, "SERVER_FAILED"}, {JackServerError, "SERVER_ERROR"},
    {JackNoSuchClient, "NO_SUCH_CLIENT"}, {JackLoadFailure, "LOAD_FAILURE"},
    {JackInitFailure, "INIT_FAILURE"},   {JackShmFailure, "SHM_FAILURE"},
    {JackVersionError, "VERSION_ERROR"}, {JackBackendError, "BACKEND_ERROR"},
    {JackClientZombie, "CLIENT_ZOMBIE"},
};
constexpr unsigned kKnownStatusBits = 0x1FFF;

constexpr int kOpenRetries = 4;
constexpr auto kOpenRetryPause = std::chrono::milliseconds(250);

// JACK's own diagnostics go through our log, quietly: the mixer reports what matters.
void forward_jack_message(const char* message) { logger().debug("jack: {}", message ? message : ""); }
void install_jack_message_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    jack_set_error_function(forward_jack_message);
    jack_set_info_function(forward_jack_message);
  });
}

jack_port_t* register_port(jack_client_t* client, const std::string& name, unsigned long flags) {
  return jack_port_register(client, name.c_str(), JACK_DEFAULT_AUDIO_TYPE, flags, 0);
}

// Callbacks. Each returns at once unless the context is valid (after activation,
// before deactivation).
using Context = JackClient::CallbackContext;

int on_process(jack_nframes_t frames, void* arg) {
  auto* ctx = static_cast<Context*>(arg);
  if (!ctx->valid.load(std::memory_order_acquire)) return 0;
  timespec t0{};
  clock_gettime(CLOCK_MONOTONIC, &t0);
  ctx->handler->process(frames);
  ctx->stats->record_cycle(handoff::EngineStats::elapsed_us(t0));
  return 0;
}

// Counts only: the main thread writes the lines (JackClient::report_xruns), so a flood
// costs JACK's thread nothing but an increment.
int on_xrun(void* arg) {
  auto* ctx = static_cast<Context*>(arg);
  if (!ctx->valid.load(std::memory_order_acquire)) return 0;
  ctx->stats->totals().xrun_count.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

void write_xrun_line(const std::optional<log::BurstLimit::Line>& line) {
  if (!line) return;
  if (line->first) {
    logger().warn("JACK xrun");
  } else {
    logger().warn("{} xruns in the last second", line->count);
  }
}

void on_shutdown(jack_status_t code, const char* reason, void* arg) {
  auto* ctx = static_cast<Context*>(arg);
  if (!ctx->valid.load(std::memory_order_acquire)) return;
  unsigned bits = static_cast<unsigned>(code);
  std::string text = (reason != nullptr && files::is_valid_utf8(reason)) ? reason : "Failed to interpret error.";
  logger().warn("JACK shutdown: status={} reason={}", status_names(bits > kKnownStatusBits ? 0 : bits), text);
  log::flush();
  // No reconnect: the service manager restarts the process. Other threads are still
  // running, so skip the destructors of statics.
  ::_exit(1);
}

void on_thread_init(void*) {}
void on_freewheel(int, void*) {}
// JACK stops its cycles, calls this on its notification thread and waits for it
// before the first cycle at the new size (jackd2 also calls it once on the process
// thread before the first cycle ever, with the size we already have: nothing to do).
// The engine follows the new period from the statistics; its scratch and the rings
// are sized for any period JACK allows, so nothing is allocated here.
int on_buffer_size(jack_nframes_t frames, void* arg) {
  auto* ctx = static_cast<Context*>(arg);
  if (!ctx->valid.load(std::memory_order_acquire)) return 0;
  const std::uint32_t old = ctx->stats->buffer_size.exchange(frames, std::memory_order_relaxed);
  if (old != frames) logger().info("JACK buffer size changed from {} to {} frames", old, frames);
  return 0;
}

// The engine's glide and diag.json follow the new rate at once; what was built for
// the old one (bus plugins, session delays, the rate told to relays and senders)
// keeps it until the next reload builds them again.
int on_sample_rate(jack_nframes_t rate, void* arg) {
  auto* ctx = static_cast<Context*>(arg);
  if (!ctx->valid.load(std::memory_order_acquire)) return 0;
  const std::uint32_t old = ctx->stats->sample_rate.exchange(rate, std::memory_order_relaxed);
  if (old != rate) {
    logger().warn("JACK sample rate changed from {} to {} Hz; plugins and network audio keep their rate until the "
                  "next reload",
                  old, rate);
  }
  return 0;
}
void on_client_registration(const char*, int, void*) {}
void on_port_registration(jack_port_id_t, int, void*) {}
// A controller wired to "midi_out" has missed the feedback sent before: counting the
// connection tells the surface to show its state again.
void on_port_connect(jack_port_id_t a, jack_port_id_t b, int connect, void* arg) {
  auto* ctx = static_cast<Context*>(arg);
  if (!ctx->valid.load(std::memory_order_acquire) || connect == 0 || ctx->midi_out == nullptr) return;
  if (jack_port_by_id(ctx->client, a) == ctx->midi_out || jack_port_by_id(ctx->client, b) == ctx->midi_out) {
    ctx->midi->feedback_connections.fetch_add(1, std::memory_order_relaxed);
  }
}
int on_graph_order(void*) { return 0; }

}  // namespace

std::string status_names(unsigned status) {
  std::string names;
  if (status > kKnownStatusBits) return "none";
  for (auto [bit, name] : kStatusBits) {
    if ((status & bit) == 0) continue;
    if (!names.empty()) names += '|';
    names += name;
  }
  return names.empty() ? "none" : names;
}

std::unique_ptr<JackClient> JackClient::open(const config::Config& config) {
  install_jack_message_handlers();
  jack_status_t status{};
  jack_client_t* handle = jack_client_open(config.jack_name.c_str(), JackNoStartServer, &status);
  // A server that is there but answers with a communication error is often one still
  // settling (just started, or replacing a server of the same name): worth a few more
  // tries before giving up. No server at all is final at once.
  for (int retry = 0; handle == nullptr && (status & JackServerError) != 0 && retry < kOpenRetries; ++retry) {
    logger().warn("JACK refused the client (status {}); trying again",
                  status_names(static_cast<unsigned>(status)));
    std::this_thread::sleep_for(kOpenRetryPause);
    status = jack_status_t{};
    handle = jack_client_open(config.jack_name.c_str(), JackNoStartServer, &status);
  }
  if (handle == nullptr) {
    throw Error("JACK refused the client (status " + status_names(static_cast<unsigned>(status)) + ")")
        .context("opening JACK client");
  }
  std::unique_ptr<JackClient> client(new JackClient(handle));
  client->name_ = jack_get_client_name(handle);
  client->sample_rate_ = jack_get_sample_rate(handle);
  client->buffer_size_ = jack_get_buffer_size(handle);
  logger().info("jack client '{}' opened (sample_rate={} buffer={} frames, status={})", client->name_,
                client->sample_rate_, client->buffer_size_, status_names(static_cast<unsigned>(status)));

  for (const auto& channel : config.channels) {
    if (channel.ingest_slot) {
      client->channel_first_port_.push_back(-1);
      continue;
    }
    client->channel_first_port_.push_back(static_cast<int>(client->input_ports_.size()));
    std::vector<std::string> names;
    if (channel.kind == config::ChannelKind::kMono) {
      names = {channel.id + "_in"};
    } else {
      names = {channel.id + "_in_1", channel.id + "_in_2"};
    }
    for (const auto& name : names) {
      jack_port_t* port = register_port(handle, name, JackPortIsInput);
      if (port == nullptr) throw Error("registering input port " + name);
      client->input_ports_.push_back(port);
    }
  }

  for (const auto& name : output_port_names(config.buses)) {
    jack_port_t* port = register_port(handle, name, JackPortIsOutput);
    if (port == nullptr) throw Error("registering output port " + name);
    client->bus_outputs_.push_back(port);
  }

  for (const auto& sink : config.local_relay_sink) {
    for (const auto& name : sink.ports) {
      jack_port_t* port = register_port(handle, name, JackPortIsOutput);
      if (port == nullptr) throw Error("registering local sink port " + name);
      client->sink_outputs_.push_back(port);
    }
  }

  if (config.midi && config.midi->jack_input) {
    for (auto [name, flags, port] : {std::tuple{kMidiInPort, JackPortIsInput, &client->midi_in_},
                                     std::tuple{kMidiOutPort, JackPortIsOutput, &client->midi_out_}}) {
      *port = jack_port_register(handle, name, JACK_DEFAULT_MIDI_TYPE, flags, 0);
      if (*port == nullptr) throw Error(std::string("registering MIDI port ") + name);
    }
    client->context_.client = handle;
    client->context_.midi_out = client->midi_out_;
    client->context_.midi = std::make_shared<handoff::MidiHandoff>();
  }
  return client;
}

void JackClient::activate(std::unique_ptr<ProcessHandler> handler, std::shared_ptr<handoff::EngineStats> stats) {
  context_.handler = std::move(handler);
  context_.stats = std::move(stats);
  void* arg = &context_;
  jack_set_thread_init_callback(client_, on_thread_init, arg);
  jack_on_info_shutdown(client_, on_shutdown, arg);
  jack_set_process_callback(client_, on_process, arg);
  jack_set_freewheel_callback(client_, on_freewheel, arg);
  jack_set_buffer_size_callback(client_, on_buffer_size, arg);
  jack_set_sample_rate_callback(client_, on_sample_rate, arg);
  jack_set_client_registration_callback(client_, on_client_registration, arg);
  jack_set_port_registration_callback(client_, on_port_registration, arg);
  jack_set_port_connect_callback(client_, on_port_connect, arg);
  jack_set_graph_order_callback(client_, on_graph_order, arg);
  jack_set_xrun_callback(client_, on_xrun, arg);
  // The period and rate as they are now: jackd2 calls the buffer-size callback once on
  // the process thread before the first cycle, and it must find nothing changed there
  // (a change would be logged, which that thread never does).
  context_.stats->buffer_size.store(jack_get_buffer_size(client_), std::memory_order_relaxed);
  context_.stats->sample_rate.store(jack_get_sample_rate(client_), std::memory_order_relaxed);
  // The process total goes on across reloads; the xruns before this client were
  // reported by the one before.
  xruns_seen_ = context_.stats->totals().xrun_count.load(std::memory_order_relaxed);
  // Valid before the first cycle can run, so the outputs are written from the start.
  context_.valid.store(true, std::memory_order_release);
  if (int rc = jack_activate(client_); rc != 0) {
    context_.valid.store(false, std::memory_order_release);
    throw Error("jack activate: error code " + std::to_string(rc));
  }
  active_ = true;
}

float JackClient::cpu_load() const { return jack_cpu_load(client_); }

void JackClient::report_xruns() {
  if (!active_) return;
  const std::uint32_t total = context_.stats->totals().xrun_count.load(std::memory_order_relaxed);
  // Unsigned difference: right across the counter's wrap too.
  const std::uint32_t events = total - std::exchange(xruns_seen_, total);
  write_xrun_line(xrun_lines_.note(events, log::BurstLimit::Clock::now()));
}

JackClient::~JackClient() {
  // Deactivation waits for a running cycle to end; only then is the handler let go.
  if (active_) jack_deactivate(client_);
  context_.valid.store(false, std::memory_order_release);
  if (active_) {
    // No more are counted for this client: what it holds back goes out now, not never.
    const std::uint32_t total = context_.stats->totals().xrun_count.load(std::memory_order_relaxed);
    write_xrun_line(xrun_lines_.drain(total - xruns_seen_, log::BurstLimit::Clock::now()));
  }
  jack_set_process_callback(client_, nullptr, nullptr);
  jack_set_thread_init_callback(client_, nullptr, nullptr);
  context_.handler.reset();
  jack_client_close(client_);
}

JackMixHandler::JackMixHandler(std::unique_ptr<MixEngine> engine, const JackClient& client)
    : engine_(std::move(engine)),
      inputs_(client.input_ports()),
      outputs_(client.bus_outputs()),
      sink_outputs_(client.sink_outputs()),
      midi_in_(client.midi_in()),
      midi_out_(client.midi_out()),
      midi_(client.midi()),
      input_buffers_(inputs_.size()),
      output_buffers_(outputs_.size()),
      sink_buffers_(sink_outputs_.size()) {}

void JackMixHandler::process(jack_nframes_t frames) noexcept {
  for (std::size_t i = 0; i < inputs_.size(); ++i) {
    input_buffers_[i] = static_cast<const float*>(jack_port_get_buffer(inputs_[i], frames));
  }
  for (std::size_t i = 0; i < outputs_.size(); ++i) {
    output_buffers_[i] = static_cast<float*>(jack_port_get_buffer(outputs_[i], frames));
  }
  for (std::size_t i = 0; i < sink_outputs_.size(); ++i) {
    sink_buffers_[i] = static_cast<float*>(jack_port_get_buffer(sink_outputs_[i], frames));
  }
  engine_->process(frames, CycleBuffers{input_buffers_.data(), output_buffers_.data(), sink_buffers_.data()});
  if (midi_) {
    rt::Scope realtime;
    copy_midi_input(jack_port_get_buffer(midi_in_, frames), midi_->incoming);
    write_midi_output(jack_port_get_buffer(midi_out_, frames), midi_->feedback);
  }
}

}  // namespace vantle::engine
