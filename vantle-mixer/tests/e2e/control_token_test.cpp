// The control plane of the real binary with --control-token-file: requests without
// the token are dropped without an answer or an effect, across reloads as well,
// vantle-ctl gets through with the file, and a control plane open beyond loopback
// without a token is warned about at start-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/mixer_fixture.hpp"
#include "support/programs.hpp"
#include "util/json.hpp"

namespace vantle::test {
namespace {

using namespace std::chrono_literals;
using json::Json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kSecret = "e2e secret, not a guess";
constexpr const char* kOpenWarning = "anyone who reaches this port can control the mixer and make it write files";

class TokenOnJack : public MixerTest {
 protected:
  std::string token_file() const {
    const auto path = home_.path() / "control-token";
    write_file(path, std::string(kSecret) + "\n");
    return path.string();
  }

  ProcessResult ctl(std::vector<std::string> args) const {
    args.insert(args.begin(), {vantle::test::ctl_binary(), "--to", "127.0.0.1:" + std::to_string(control_port_)});
    return Process::run({std::move(args), {{"VANTLE_CTL_TO", std::nullopt}, {"CONTROL_TOKEN_FILE", std::nullopt}}, {}},
                        30s);
  }

  double mic_main() { return state()["channels"][0]["main"].get<double>(); }
};

TEST_F(TokenOnJack, OnlyRequestsWithTheTokenAreServedAcrossReloads) {
  token_ = kSecret;
  start(config("guarded").channel(mono("mic").main(0.5)), {"--control-token-file", token_file()});

  ControlClient stranger(control_port_);
  auto try_without_the_token = [&] {
    stranger.send(Json{{"op", "set_fader"}, {"channel", "mic"}, {"bus", "main"}, {"gain", 0.125}});
    stranger.send(Json{{"op", "set_fader"}, {"channel", "mic"}, {"bus", "main"}, {"gain", 0.125}, {"token", "guess"}});
    stranger.send(Json{{"op", "get_state"}});
    // Handled in order of arrival: once the operator is answered, so was the stranger.
    EXPECT_EQ(mic_main(), 0.5);
    EXPECT_EQ(stranger.receive(200ms), std::nullopt);
  };
  try_without_the_token();
  // Standard error is read behind the mixer's back: this line comes after the start-up's.
  EXPECT_TRUE(mixer_->wait_for_err("refused: no token", 5s)) << mixer_->err();
  EXPECT_THAT(mixer_->err(), Not(HasSubstr(kOpenWarning)));

  // The operator's tool with the file.
  auto run = ctl({"--token-file", token_file(), "--confirm", "set-fader", "mic", "main", "0.25"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(mic_main(), 0.25);
  run = ctl({"--token-file", token_file(), "--json", "get-state"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(json::parse(run.out)["channels"][0]["main"], 0.25);
  run = ctl({"--timeout", "500", "get-config"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("no reply from"));

  // A reload builds a new control server: the token guards it too.
  const auto reloaded = config("guarded").channel(mono("mic").main(0.5)).channel(mono("tape"));
  ASSERT_EQ(reload(reloaded)["success"], true);
  ASSERT_FALSE(state().is_null());
  client_->send(Json{{"op", "set_fader"}, {"channel", "mic"}, {"bus", "main"}, {"gain", 0.5}});
  try_without_the_token();
  EXPECT_EQ(ctl({"--token-file", token_file(), "get-config"}).status, 0);
}

TEST_F(TokenOnJack, AControlPlaneOpenBeyondLoopbackIsWarnedAboutUnlessATokenGuardsIt) {
  const auto open = config("open").channel(mono("mic")).control_bind("0.0.0.0");
  start(open);
  EXPECT_TRUE(mixer_->wait_for_err(kOpenWarning, 5s)) << mixer_->err();
  EXPECT_THAT(mixer_->err(), HasSubstr("control plane on udp://0.0.0.0:" + std::to_string(control_port_)));
  stop();

  token_ = kSecret;
  start(open, {"--control-token-file", token_file()});
  // A refusal is logged after everything the start-up logs.
  ControlClient(control_port_).send(Json{{"op", "get_config"}});
  EXPECT_TRUE(mixer_->wait_for_err("refused: no token", 5s)) << mixer_->err();
  EXPECT_THAT(mixer_->err(), Not(HasSubstr(kOpenWarning)));
}

}  // namespace
}  // namespace vantle::test
