// The control plane of the real binary on a real JACK server: live changes, reloads
// that keep the operators' faders or bring the previous configuration back, worker
// threads that end with their `Mixer`, and the JACK graph through JACK's own tools.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "protocol/wire.hpp"
#include "support/eventually.hpp"
#include "support/mixer_fixture.hpp"
#include "util/json.hpp"
#include "util/udp.hpp"

namespace vantle::test {
namespace {

using namespace std::chrono_literals;
using json::Json;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ControlOnJack : public MixerTest {};

TEST_F(ControlOnJack, AReloadKeepsTheLiveFadersOfTheChannelsThatStay) {
  const auto initial = config().channel(mono("mic").main(0.5)).channel(mono("tape")).channel(mono("guest"));
  start(initial);

  // Garbage first: the control plane goes on serving.
  client_->send(std::string("{\"op\":"));
  client_->send(std::string(3000, '['));
  client_->send(std::string("\x00\xff\x10", 3));
  client_->send(Json{{"op", "set_fader"}, {"channel", "mic"}, {"bus", "main"}, {"gain", 0.3}});
  client_->send(Json{{"op", "set_fader"}, {"channel", "tape"}, {"bus", "cue"}, {"gain", 0.6}});
  client_->send(Json{{"op", "set_master"}, {"bus", "monitor"}, {"gain", 0.4}});
  client_->send(Json{{"op", "set_relay_on"}, {"feed", "cue"}, {"on", false}});
  client_->send(json::parse(R"({"op":"set_bus_dsp","bus":"main","plugins":[{"type":"low_pass","freq_hz":800}]})"));
  Json live = state();
  ASSERT_EQ(live["channels"][0]["main"], 0.3) << live.dump();
  EXPECT_EQ(live["main_dsp_plugins"].size(), 1u);

  // The same configuration again: faders and masters stay, the chains are the file's.
  EXPECT_EQ(reload(initial), Json::parse(R"({"kind":"reload_result","success":true,"error":null})"));
  live = state();
  EXPECT_EQ(live["channels"][0]["main"], 0.3);
  EXPECT_EQ(live["channels"][1]["cue"], 0.6);
  EXPECT_EQ(live["monitor_gain"], 0.4);
  EXPECT_EQ(live["cue_relay_on"], false);
  EXPECT_TRUE(live["main_dsp_plugins"].empty());
  EXPECT_TRUE(mixer_->wait_for_err("saved config to " + runtime_file().string(), 5s)) << mixer_->err();

  // Channels move, one is renamed, one is new, one goes.
  const auto next = config().channel(mono("tape")).channel(mono("voice").main(0.75)).channel(mono("phone").main(0.25));
  EXPECT_EQ(reload(next)["success"], true);
  live = state();
  ASSERT_EQ(live["channels"].size(), 3u);
  EXPECT_EQ(live["channels"][0]["cue"], 0.6);    // tape kept its live cue send at its new place
  EXPECT_EQ(live["channels"][1]["main"], 0.75);  // voice: as configured
  EXPECT_EQ(live["channels"][2]["main"], 0.25);
  EXPECT_EQ(client_->request({{"op", "get_config"}})["channels"][1]["id"], "voice");
  EXPECT_EQ(json::parse(read_file(runtime_file()))["channels"][1]["id"], "voice");
  // Two reloads so far, each with its three lines. The log is read through a pipe, so
  // the last of them may still be on its way.
  eventually([&] { return logged("reload complete: 3 channels") >= 2; });
  for (const char* line : {"reload requested: 3 channels", "mixer dropped, rebuilding...", "reload complete: 3 channels"}) {
    EXPECT_EQ(logged(line), 2u) << line;
  }
}

TEST_F(ControlOnJack, AFailedReloadBringsBackThePreviousConfigurationAndScene) {
  start(config("desk-a").channel(mono("mic")));
  const auto b = config("desk-b").channel(mono("mic")).channel(mono("tape"));
  const auto c = config("desk-c").channel(mono("tape")).channel(mono("mic"));
  ASSERT_EQ(reload(b)["success"], true);
  ASSERT_EQ(reload(c)["success"], true);
  const std::string stored = read_file(runtime_file());

  client_->send(Json{{"op", "set_fader"}, {"channel", "mic"}, {"bus", "monitor"}, {"gain", 0.45}});
  client_->send(json::parse(R"({"op":"set_bus_dsp","bus":"cue","plugins":[{"type":"echo","delay_ms":250,"feedback":0.5,"mix":0.4}]})"));
  const Json before = state();
  ASSERT_EQ(before["cue_dsp_plugins"].size(), 1u);

  Json answer = reload(config("desk-d").channel(mono("mic")).control_bind("not-an-address"));
  EXPECT_EQ(answer["success"], false);
  EXPECT_THAT(answer["error"].get<std::string>(), HasSubstr("parsing control_bind not-an-address"));

  EXPECT_EQ(state(), before);
  EXPECT_EQ(client_->request({{"op", "get_full_config"}})["jack_name"], "desk-c");
  EXPECT_EQ(read_file(runtime_file()), stored);
  EXPECT_TRUE(mixer_->wait_for_err("restored previous config after failed reload", 5s)) << mixer_->err();
  EXPECT_THAT(jack_.ports(), Contains("desk-c:mic_in"));
}

// A plugin parameter beyond its range: a stored one is clamped so the station comes up,
// a reload holding one is refused and the running configuration stays.
TEST_F(ControlOnJack, PluginRangesHoldAtStartUpAndAtReloads) {
  start(config().channel(mono("mic")).bus_plugins("cue", json::parse(R"([{"type":"delay","delay_ms":3e7}])")));
  EXPECT_TRUE(mixer_->wait_for_err("buses.cue_dsp plugin 0 (delay): delay_ms 30000000 is out of range, clamped to 500", 5s))
      << mixer_->err();
  EXPECT_EQ(client_->request({{"op", "get_full_config"}})["buses"]["cue_dsp"]["plugins"][0]["delay_ms"], 500);
  EXPECT_EQ(state()["cue_dsp_plugins"][0]["delay_ms"], 500);

  const auto wild =
      config("desk-wild").channel(mono("mic")).bus_plugins("main", json::parse(R"([{"type":"echo","delay_ms":3e7}])"));
  EXPECT_EQ(reload(wild), Json::parse(R"({"kind":"reload_result","success":false,
                                          "error":"config validation failed: echo delay_ms must be >0 and <=500"})"));
  EXPECT_EQ(client_->request({{"op", "get_full_config"}})["jack_name"], "desk");
  EXPECT_THAT(jack_.ports(), Contains("desk:mic_in"));
}

TEST_F(ControlOnJack, UnknownMembersAreWarnedAboutAtStartUpAndAtReloadsAndIgnored) {
  start(config().channel(mono("mic")).set("contol_port", 19998).bus("main_gian", 0.5));
  EXPECT_TRUE(eventually([&] { return logged("configuration: unknown member contol_port (ignored)") == 1; })) << log();
  EXPECT_EQ(logged("configuration: unknown member buses.main_gian (ignored)"), 1u) << log();

  // The reply of a reload is as it always was; the warning is in the log.
  EXPECT_EQ(reload(config().channel(mono("mic")).set("multicst", Json::object())),
            Json::parse(R"({"kind":"reload_result","success":true,"error":null})"));
  EXPECT_TRUE(eventually([&] { return logged("configuration: unknown member multicst (ignored)") == 1; })) << log();
  EXPECT_EQ(logged("configuration: unknown member contol_port (ignored)"), 1u);
}

TEST_F(ControlOnJack, AReloadThatCannotBeSavedStillRuns) {
  start(config().channel(mono("mic")));
  const std::string stored = read_file(runtime_file());
  // Something in the way of the temporary file makes the write fail, even for root.
  std::filesystem::create_directories(home_.path() / "mixer-state" / "runtime-config.json.tmp");

  EXPECT_EQ(reload(config().channel(mono("mic")).channel(mono("tape")))["success"], true);
  EXPECT_EQ(state()["channels"].size(), 2u);
  EXPECT_EQ(read_file(runtime_file()), stored);
  EXPECT_TRUE(mixer_->wait_for_err("failed to save config: writing " + runtime_file().string() + ".tmp", 5s))
      << mixer_->err();
}

TEST_F(ControlOnJack, AfterManyReloadsOnlyTheCurrentMixerRuns) {
  auto with_meters = config().channel(mono("mic")).channel(mono("tape"));
  start(with_meters);
  const auto meters_a = home_.path() / "meters-a.json";
  const auto meters_b = home_.path() / "meters-b.json";
  ASSERT_EQ(reload(with_meters.meters_file(meters_a))["success"], true);
  std::this_thread::sleep_for(1500ms);  // the dropped Mixer's threads finish their last pass
  const auto threads_after_one = threads();
  const int sockets_after_one = sockets();

  for (int i = 0; i < 19; ++i) {
    ASSERT_EQ(reload(with_meters.meters_file(i == 18 ? meters_b : meters_a))["success"], true) << i << "\n" << mixer_->err();
  }
  std::this_thread::sleep_for(1500ms);
  const auto threads_after_twenty = threads();
  EXPECT_EQ(threads_after_twenty, threads_after_one);
  EXPECT_EQ(sockets(), sockets_after_one);
  EXPECT_TRUE(threads_after_twenty.contains("control"));
  EXPECT_TRUE(threads_after_twenty.contains("broadcast"));
  EXPECT_EQ(threads_after_twenty.count("loudness") ? threads_after_twenty.at("loudness") : 0, 1);

  // Only the current Mixer writes meters, to its own file.
  std::filesystem::remove(meters_a);
  std::filesystem::remove(meters_b);
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(std::filesystem::exists(meters_b));
  EXPECT_FALSE(std::filesystem::exists(meters_a));
}

// A relay and a sender that joined before several reloads: the relay keeps hearing
// its bus under the session it was given, its PINGs keep being answered, it never has
// to register again; the sender keeps its session; and a relay registering after the
// reloads gets an id above every earlier one.
TEST_F(ControlOnJack, ListenersAndSendersStayConnectedAcrossReloads) {
  namespace wire = protocol::wire;
  const auto with_sender = config().ingest_slots(2).sender("tx", 1, 0).channel(mono("mic")).channel(
      mono("remote").ingest_slot(0));
  start(with_sender);
  const auto mixer = net::Endpoint::loopback(broadcast_port_);
  auto as_bytes = [](const std::string& s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  // Waits for the first datagram on `socket` that `accept` takes.
  auto answer = [](net::UdpSocket& socket, auto&& accept) {
    std::vector<std::uint8_t> buffer(65536);
    for (int i = 0; i < 50; ++i) {
      std::size_t length = 0;
      net::Endpoint from;
      Status error;
      if (socket.receive(buffer, length, from, error) != net::UdpSocket::Received::kDatagram) continue;
      if (auto value = accept(wire::Bytes(buffer.data(), length))) return value;
    }
    return decltype(accept(wire::Bytes()))();
  };

  auto relay = net::UdpSocket::create();
  relay.bind(net::Endpoint::loopback(0));
  relay.set_receive_timeout(100);
  relay.send_to(as_bytes(wire::encode_register(2, "booth")), mixer);
  const auto accept = answer(relay, [](wire::Bytes d) { return wire::decode_accept(d); });
  ASSERT_TRUE(accept) << mixer_->err();
  const std::uint32_t id = accept->session;

  auto sender = net::UdpSocket::create();
  sender.bind(net::Endpoint::loopback(0));
  sender.set_receive_timeout(100);
  sender.send_to(as_bytes(wire::encode_register_tx(2, 1, "tx")), mixer);
  const auto accept_tx = answer(sender, [](wire::Bytes d) { return wire::decode_accept_tx(d); });
  ASSERT_TRUE(accept_tx) << mixer_->err();

  // The relay pings twice a second and notes what arrives; the sender streams 10 ms
  // blocks. Neither ever registers again.
  std::atomic<bool> listening{true};
  std::atomic<int> audio{0}, pongs{0}, foreign{0}, accepts{0};
  std::thread relay_side([&] {
    std::vector<std::uint8_t> buffer(65536);
    auto next_ping = std::chrono::steady_clock::now();
    while (listening) {
      if (std::chrono::steady_clock::now() >= next_ping) {
        relay.send_to(wire::encode_ping(id), mixer);
        next_ping += 500ms;
      }
      std::size_t length = 0;
      net::Endpoint from;
      Status error;
      if (relay.receive(buffer, length, from, error) != net::UdpSocket::Received::kDatagram) continue;
      const wire::Bytes d(buffer.data(), length);
      if (auto a = wire::decode_audio(d)) {
        ++(a->session == id ? audio : foreign);
      } else if (auto pong = wire::decode_pong(d)) {
        ++(*pong == id ? pongs : foreign);
      } else if (wire::decode_accept(d)) {
        ++accepts;
      }
    }
  });
  std::thread sender_side([&] {
    std::vector<float> block(480, 0.1f);
    for (std::uint32_t sequence = 1; listening; ++sequence) {
      const auto packet = wire::encode_audio_tx(accept_tx->session, sequence, 1, block.data(), block.size());
      sender.send_to(as_bytes(packet), mixer);
      std::this_thread::sleep_for(10ms);
    }
  });

  const MixerConfig layouts[] = {MixerConfig(with_sender).channel(mono("tape")), with_sender};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(reload(layouts[i % 2])["success"], true) << i << "\n" << mixer_->err();
  }
  const int audio_before = audio, pongs_before = pongs;
  std::this_thread::sleep_for(1500ms);
  const int audio_after = audio - audio_before, pongs_after = pongs - pongs_before;

  auto late = net::UdpSocket::create();
  late.bind(net::Endpoint::loopback(0));
  late.set_receive_timeout(100);
  late.send_to(as_bytes(wire::encode_register(2, "late")), mixer);
  const auto late_accept = answer(late, [](wire::Bytes d) { return wire::decode_accept(d); });

  // The sender's session, as the status file lists it.
  Json listed;
  eventually(
      [&] {
        auto doc = status("sessions.json");
        for (const auto& entry : doc["sessions"]) {
          if (entry["kind"] == "broadcaster") listed = entry;
        }
        return !listed.is_null();
      },
      2s);
  listening = false;
  relay_side.join();
  sender_side.join();

  // 300 blocks a second at the default 160 frames; the rebuilds take their share.
  EXPECT_GT(audio_after, 300) << "the relay still hears its bus after the reloads";
  EXPECT_GE(pongs_after, 2) << "its PINGs are still answered";
  EXPECT_EQ(foreign, 0) << "nothing arrived under another id";
  EXPECT_EQ(accepts, 0);
  ASSERT_TRUE(late_accept);
  EXPECT_GT(late_accept->session, id) << "ids are never given twice";
  ASSERT_FALSE(listed.is_null()) << read_file(status_file("sessions.json")) << "\n" << mixer_->err();
  EXPECT_EQ(listed["session_id"], accept_tx->session);
  EXPECT_EQ(listed["name"], "tx");
  EXPECT_EQ(listed["bus"], "remote");
  EXPECT_THAT(log_messages(mixer_->err()), Contains("carried over 1 relay session(s) and 1 sender session(s)"));
}

TEST_F(ControlOnJack, TheJackGraphIsReadAndRewiredThroughJacksTools) {
  start(config().channel(mono("mic")));
  Json ports = client_->request({{"op", "get_available_ports"}}, 15s);
  ASSERT_TRUE(ports.is_object()) << mixer_->err();
  ASSERT_EQ(ports["kind"], "available_ports") << ports.dump();
  EXPECT_THAT(ports.dump(), HasSubstr(R"({"client":"system","ports":["system:capture_1")"));

  client_->send(Json{{"op", "jack_connect"}, {"src", "system:capture_1"}, {"dst", "desk:mic_in"}});
  EXPECT_EQ(client_->receive(1500ms), std::nullopt) << "a connection that succeeds is not answered";
  Json graph = client_->request({{"op", "get_jack_graph"}}, 15s);
  EXPECT_THAT(graph.dump(), HasSubstr(R"({"name":"desk:mic_in","direction":"input","connections":["system:capture_1"]})"));

  Json refused = client_->request({{"op", "jack_connect"}, {"src", "system:capture_1"}, {"dst", "desk:nothing"}}, 15s);
  ASSERT_TRUE(refused.is_object()) << mixer_->err();
  EXPECT_EQ(refused["kind"], "error");
  EXPECT_THAT(refused["message"].get<std::string>(), StartsWith("jack_connect: "));

  client_->send(Json{{"op", "jack_disconnect"}, {"src", "system:capture_1"}, {"dst", "desk:mic_in"}});
  EXPECT_EQ(client_->receive(1500ms), std::nullopt);
  EXPECT_THAT(client_->request({{"op", "get_jack_graph"}}, 15s).dump(),
              HasSubstr(R"({"name":"desk:mic_in","direction":"input","connections":[]})"));
}

}  // namespace
}  // namespace vantle::test
