// The process cycle must not allocate, free or lock, also while faders glide, whole
// scenes are swapped and plugin chains are rebuilt, and while MIDI comes in and goes out.
#include <gtest/gtest.h>
#include <jack/midiport.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

#include "config/scene.hpp"
#include "engine/jack_io.hpp"
#include "support/jack_server.hpp"
#include "realtime/alloc_guard.hpp"
#include "support/engine_harness.hpp"
#include "util/realtime.hpp"

namespace vantle::test {
namespace {

using config::Bus;

// Calls through volatile pointers, so the compiler cannot drop the allocation.
void* (*volatile allocate)(std::size_t) = ::operator new;
void (*volatile release)(void*) = ::operator delete;

TEST(RealtimeGuard, CountsAllocationsAndLocksInsideTheScope) {
  const long before = realtime_violations.load();
  release(allocate(16));
  EXPECT_EQ(realtime_violations.load(), before);
  {
    rt::Scope scope;
    release(allocate(16));
    std::mutex m;
    m.lock();
    m.unlock();
  }
  EXPECT_EQ(realtime_violations.load(), before + 3);
}

config::PluginConfig plugin(config::PluginKind kind, float a, float b = 0.5f) {
  config::PluginConfig p;
  p.kind = kind;
  p.delay_ms = a;
  p.feedback = b;
  p.wet_mix = b;
  p.freq_hz = a * 10.0f;
  return p;
}

config::Config busy_config() {
  config::Config cfg;
  cfg.ramp_ms = 20;
  cfg.broadcast_frames = 160;
  cfg.ingest.slot_count = 4;
  for (int i = 0; i < 12; ++i) {
    config::ChannelConfig c;
    c.id = "ch" + std::to_string(i);
    c.kind = i % 3 == 0 ? config::ChannelKind::kMono : config::ChannelKind::kStereo;
    c.monitor_gain = 0.5f;
    c.cue_gain = 0.25f;
    cfg.channels.push_back(c);
  }
  cfg.channels[1].ingest_slot = 0;
  cfg.channels[3].ingest_slot = 2;
  cfg.buses.main_dsp.plugins = {plugin(config::PluginKind::kEcho, 120.0f), plugin(config::PluginKind::kLowPass, 300.0f)};
  cfg.buses.cue_dsp.plugins = {plugin(config::PluginKind::kReverb, 0.0f)};
  config::LocalRelaySinkConfig sink;
  sink.name = "booth";
  sink.ports = {"l", "r"};
  cfg.local_relay_sink = {sink};
  return cfg;
}

TEST(Realtime, TenThousandCyclesWithGlidesSwapsAndChainChangesNeverAllocate) {
  EngineHarness h(busy_config());
  for (std::size_t p = 0; p < h.input_count(); ++p) {
    for (std::size_t i = 0; i < 256; ++i) h.input(p)[i] = std::sin(0.01f * static_cast<float>(i + p));
  }
  const config::Scene original = *h.scene->load();
  std::atomic<bool> done{false};
  std::atomic<long> installs{0};

  std::thread writer([&] {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> level(0.0f, 1.0f);
    long round = 0;
    while (!done.load()) {
      switch (round++ % 5) {
        case 0:  // a fader move
          h.change_scene([&](config::Scene& s) {
            if (!s.channels.empty()) s.channels[random() % s.channels.size()].send[Bus::kMain] = level(random);
          });
          break;
        case 1: {  // a whole new scene, with another number of channels
          config::Scene s = original;
          s.name = "swap";
          s.channels.resize(random() % 20);
          s.buses[Bus::kMain].gain = level(random);
          h.scene->install(std::move(s));
          break;
        }
        case 2:  // a changed chain on every bus
          h.change_scene([&](config::Scene& s) {
            s.buses[Bus::kMain].plugins = {
                plugin(config::PluginKind::kEcho, 50.0f + 400.0f * level(random), level(random))};
            s.buses[Bus::kMonitor].plugins = {plugin(config::PluginKind::kDelay, 300.0f * level(random)),
                                              plugin(config::PluginKind::kHighPass, 100.0f)};
            s.buses[Bus::kCue].plugins = {plugin(config::PluginKind::kReverb, 0.0f, level(random)),
                                          plugin(config::PluginKind::kMidPass, 80.0f)};
          });
          break;
        case 3:  // a chain that never compares equal, rebuilt every cycle
          h.change_scene([&](config::Scene& s) {
            s.buses[Bus::kCue].plugins = {
                plugin(config::PluginKind::kLowPass, std::numeric_limits<float>::quiet_NaN())};
          });
          break;
        case 4:  // relay switches and master values
          h.change_scene([&](config::Scene& s) {
            s.buses[Bus::kMain].relay_on = !s.buses[Bus::kMain].relay_on;
            s.buses[Bus::kCue].relay_gain = level(random);
          });
          break;
      }
      installs.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  // The network side keeps the rings moving, and a display reads the meters.
  std::thread network([&] {
    float block[320];
    while (!done.load()) {
      for (auto& ring : h.network.bus_consumers) ring.pop_block(block, 320);
      for (auto& slot : h.network.slot_producers) {
        for (int i = 0; i < 64; ++i) slot.push(0.1f);
      }
      std::this_thread::yield();
    }
  });

  long violations = -1;
  std::thread process([&] {
    const long before = realtime_violations.load();
    // At least 12000 cycles, and long enough for every kind of change to happen often.
    for (int cycle = 0; cycle < 12000 || installs.load() < 250; ++cycle) {
      h.run(cycle % 97 == 0 ? 0 : 256);
      if (cycle % 50 == 0) (void)h.meters->latest();
    }
    violations = realtime_violations.load() - before;
  });
  process.join();
  done = true;
  writer.join();
  network.join();

  EXPECT_EQ(violations, 0);
  EXPECT_GE(installs.load(), 250);
  // The last scene the writers installed is the one the engine plays.
  h.change_scene([](config::Scene& s) {
    s.buses[Bus::kMain].gain = 0.0f;
    s.buses[Bus::kMain].plugins.clear();
  });
  for (int i = 0; i < 10; ++i) h.run(256);
  EXPECT_EQ(h.output(0)[10], 0.0f);
}

// A controller on the JACK graph: every cycle it plays a Note On, its Note Off, a
// control change and a system exclusive message, and counts what comes back.
class Controller {
 public:
  explicit Controller(const JackServer& server) {
    jack_status_t status{};
    client_ = jack_client_open("controller", static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status,
                               server.name().c_str());
    if (client_ == nullptr) throw std::runtime_error("controller cannot open a JACK client");
    keys_ = jack_port_register(client_, "keys", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    leds_ = jack_port_register(client_, "leds", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(client_, on_process, this);
    if (jack_activate(client_) != 0) throw std::runtime_error("controller cannot activate");
  }
  ~Controller() {
    jack_deactivate(client_);
    jack_client_close(client_);
  }
  jack_client_t* handle() const { return client_; }
  long leds() const { return leds_seen_.load(); }

 private:
  static int on_process(jack_nframes_t frames, void* arg) {
    auto* self = static_cast<Controller*>(arg);
    void* out = jack_port_get_buffer(self->keys_, frames);
    jack_midi_clear_buffer(out);
    const std::uint8_t note = static_cast<std::uint8_t>(60 + self->cycle_++ % 12);
    const std::uint8_t on[] = {0x90, note, 100}, off[] = {0x80, note, 0}, cc[] = {0xB0, 7, 100},
                       sysex[] = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
    jack_midi_event_write(out, 0, on, sizeof on);
    jack_midi_event_write(out, 1, off, sizeof off);
    jack_midi_event_write(out, 2, cc, sizeof cc);
    jack_midi_event_write(out, 3, sysex, sizeof sysex);
    self->leds_seen_.fetch_add(jack_midi_get_event_count(jack_port_get_buffer(self->leds_, frames)));
    return 0;
  }

  jack_client_t* client_ = nullptr;
  jack_port_t* keys_ = nullptr;
  jack_port_t* leds_ = nullptr;
  long cycle_ = 0;
  std::atomic<long> leds_seen_{0};
};

TEST(Realtime, CyclesWithMidiInAndOutNeverAllocate) {
  JackServer server;
  server.use_in_this_process();
  config::Config cfg = busy_config();
  cfg.jack_name = "rt-midi";
  cfg.midi = config::MidiConfig{};
  cfg.midi->jack_input = true;
  auto client = engine::JackClient::open(cfg);
  const auto midi = client->midi();
  ASSERT_NE(midi, nullptr);
  EngineHarness h(cfg, client->sample_rate(), client->buffer_size());
  auto stats = h.stats;
  Controller controller(server);

  // The surface's side: takes every event, answers each Note On with an LED.
  std::atomic<bool> done{false};
  std::atomic<long> note_ons{0}, others{0};
  std::thread surface([&] {
    handoff::MidiEvent event;
    while (!done.load()) {
      while (midi->incoming.pop(event)) {
        if ((event.bytes[0] & 0xF0) == 0x90) {
          note_ons.fetch_add(1);
          handoff::MidiEvent led = event;
          led.bytes[2] = 127;
          midi->feedback.push(led);
        } else {
          others.fetch_add(1);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  const long before = realtime_violations.load();
  client->activate(std::make_unique<engine::JackMixHandler>(std::move(h.engine), *client), stats);
  ASSERT_EQ(jack_connect(controller.handle(), "controller:keys", "rt-midi:midi_in"), 0);
  ASSERT_EQ(jack_connect(controller.handle(), "rt-midi:midi_out", "controller:leds"), 0);
  // Two seconds of cycles, each with four events in and LEDs out.
  const std::uint64_t first = stats->cycles.load();
  while (stats->cycles.load() < first + 375) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  client.reset();  // deactivated: no more cycles
  const long violations = realtime_violations.load() - before;
  done = true;
  surface.join();

  EXPECT_EQ(violations, 0);
  EXPECT_GT(note_ons.load(), 300);
  EXPECT_GT(others.load(), 900);  // Note Off, control change and system exclusive
  EXPECT_GT(controller.leds(), 300);
  EXPECT_EQ(midi->incoming.dropped(), 0u);
}

}  // namespace
}  // namespace vantle::test
