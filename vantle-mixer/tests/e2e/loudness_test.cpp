// Loudness of the real binary on a real JACK server: a probe plays a 1 kHz tone at a
// known level into a channel, "get_loudness" reads it back per bus, and
// "reset_loudness" starts a new programme on one bus, all through the token rules of
// the control plane and through vantle-ctl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "support/eventually.hpp"
#include "support/jack_probe.hpp"
#include "support/mixer_fixture.hpp"
#include "support/programs.hpp"
#include "util/json.hpp"

namespace vantle::test {
namespace {

using namespace std::chrono_literals;
using json::Json;
using ::testing::HasSubstr;

constexpr const char* kSecret = "loudness e2e token";

float dbfs(double level) { return static_cast<float>(std::pow(10.0, level / 20.0)); }

class LoudnessOnJack : public MixerTest {
 protected:
  Json loudness() { return client_->request({{"op", "get_loudness"}}); }
  static const Json& figure(const Json& reply, const char* bus, const char* name) {
    return reply.at("buses").at(bus).at(name);
  }
  // Waits until `bus`'s short-term window (3 s) reads `level`: the tone has filled it.
  void wait_for_short_term(const char* bus, double level) {
    Json reply;
    const bool settled = eventually(
        [&] {
          reply = loudness();
          const Json& s = figure(reply, bus, "short_term_lufs");
          return s.is_number() && std::fabs(s.get<double>() - level) < 0.05;
        },
        20s);
    ASSERT_TRUE(settled) << reply.dump();
  }
};

TEST_F(LoudnessOnJack, ATonesLoudnessIsReadPerBusAndANewProgrammeStartsOnRequest) {
  token_ = kSecret;
  const auto token_file = home_.path() / "control-token";
  write_file(token_file, std::string(kSecret) + "\n");
  // main at unity, monitor 20 dB down, nothing on cue; main's relay line off: the
  // loudness is the bus's own.
  start(config().channel(mono("mic").main(1.0).monitor(0.1)).bus("main_relay_on", false),
        {"--control-token-file", token_file.string()});

  // Before any sound: every figure null, nothing dropped.
  Json reply = loudness();
  ASSERT_EQ(reply.value("kind", ""), "loudness") << reply.dump();
  EXPECT_EQ(reply["target_lufs"], -23.0);
  EXPECT_EQ(reply["buses"]["cue"].dump(),
            R"({"dropped":0,"integrated_lufs":null,"momentary_lufs":null,"range_lu":null,"short_term_lufs":null,)"
            R"("true_peak_dbtp":null})");

  JackProbe probe(jack_, {"tone"}, {});
  probe.connect(probe.source_name(0), "desk:mic_in");
  probe.set_tone(0, dbfs(-23.0), 1000.0);  // on both sides of main: -23 LUFS
  wait_for_short_term("main", -23.0);
  reply = loudness();
  for (const char* name : {"momentary_lufs", "short_term_lufs", "integrated_lufs", "true_peak_dbtp"}) {
    EXPECT_NEAR(figure(reply, "main", name).get<double>(), -23.0, 0.1) << name << ": " << reply.dump();
  }
  EXPECT_NEAR(figure(reply, "monitor", "momentary_lufs").get<double>(), -43.0, 0.1) << reply.dump();
  EXPECT_TRUE(figure(reply, "cue", "integrated_lufs").is_null());
  for (const char* bus : {"main", "monitor", "cue"}) EXPECT_EQ(figure(reply, bus, "dropped"), 0) << bus;

  // Requests without the token are neither served nor answered.
  ControlClient stranger(control_port_);
  stranger.send(Json{{"op", "reset_loudness"}});
  stranger.send(Json{{"op", "get_loudness"}});
  EXPECT_EQ(stranger.receive(300ms), std::nullopt);
  EXPECT_FALSE(figure(loudness(), "main", "integrated_lufs").is_null());

  // A new programme on main, 10 dB down: once the old tone has left the rings, main
  // starts again while monitor keeps its whole history.
  probe.set_tone(0, dbfs(-33.0), 1000.0);
  std::this_thread::sleep_for(500ms);
  client_->send(Json{{"op", "reset_loudness"}, {"bus", "booth"}});
  EXPECT_EQ(client_->receive().value_or(""), R"({"kind":"error","message":"invalid bus"})");
  client_->send(Json{{"op", "reset_loudness"}, {"bus", "main"}});
  reply = loudness();  // the restart has no reply of its own: this is the next one
  EXPECT_TRUE(figure(reply, "main", "integrated_lufs").is_null()) << reply.dump();
  // The old tone's peak is forgotten; the new one may already have been measured.
  const auto peak = figure(reply, "main", "true_peak_dbtp");
  EXPECT_TRUE(peak.is_null() || peak.get<double>() < -30.0) << reply.dump();
  EXPECT_FALSE(figure(reply, "main", "short_term_lufs").is_null()) << reply.dump();
  wait_for_short_term("main", -33.0);
  reply = loudness();
  EXPECT_NEAR(figure(reply, "main", "integrated_lufs").get<double>(), -33.0, 0.1) << reply.dump();
  EXPECT_NEAR(figure(reply, "main", "true_peak_dbtp").get<double>(), -33.0, 0.1) << reply.dump();
  // Monitor's maximum is from before (the tone's abrupt start overshoots a little
  // between samples), and its programme still holds the louder part.
  EXPECT_NEAR(figure(reply, "monitor", "true_peak_dbtp").get<double>(), -43.0, 0.5) << reply.dump();
  EXPECT_GT(figure(reply, "monitor", "integrated_lufs").get<double>(), -53.0 + 1.0) << reply.dump();

  // The operator's tool shows the same figures.
  auto run = Process::run({{ctl_binary(), "--to", "127.0.0.1:" + std::to_string(control_port_), "--token-file",
                            token_file.string(), "loudness"},
                           {{"VANTLE_CTL_TO", std::nullopt}, {"CONTROL_TOKEN_FILE", std::nullopt}},
                           {}},
                          30s);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("-33.0 LUFS"));
  EXPECT_THAT(run.out, HasSubstr("target: -23.0 LUFS"));
}

}  // namespace
}  // namespace vantle::test
