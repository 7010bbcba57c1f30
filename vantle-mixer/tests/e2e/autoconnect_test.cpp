// The operator's JACK connections with the real binary: kept in place while their
// rules are configured, left alone once a reload removes them, and no helper client
// at all without rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jack/jack.h>

#include <filesystem>
#include <thread>

#include "support/eventually.hpp"
#include "support/jack_probe.hpp"
#include "support/mixer_fixture.hpp"
#include "util/json.hpp"

namespace vantle::test {
namespace {

using namespace std::chrono_literals;
using json::Json;
using ::testing::Contains;

constexpr auto kInterval = 200ms;

class MixerAutoconnect : public MixerTest {
 protected:
  void SetUp() override {
    jack_status_t status{};
    observer_ = jack_client_open("observer", static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status,
                                 jack_.name().c_str());
    ASSERT_NE(observer_, nullptr);
  }

  void TearDown() override {
    MixerTest::TearDown();
    if (observer_ != nullptr) jack_client_close(observer_);
  }

  // One mono channel "mic" and the rules `with`.
  MixerConfig rules(const std::vector<std::pair<std::string, std::string>>& with) const {
    auto c = config().channel(mono("mic"));
    for (const auto& [src, dst] : with) c.autoconnect(src, dst);
    return c;
  }

  void start(const MixerConfig& initial) {
    MixerTest::start(initial, {}, {{"VANTLE_AUTOCONNECT_INTERVAL_MS", std::to_string(kInterval.count())}});
  }

  void reload_rules(const MixerConfig& candidate) {
    Json answer = reload(candidate);
    ASSERT_EQ(answer["success"], true) << answer.dump() << "\n" << mixer_->err();
  }

  bool connected(const std::string& src, const std::string& dst) const {
    jack_port_t* port = jack_port_by_name(observer_, src.c_str());
    return port != nullptr && jack_port_connected_to(port, dst.c_str()) > 0;
  }

  // Any helper client, whatever name JACK granted it.
  bool helper_present() const {
    for (const char* name : {"vantle-mixer-wire", "vantle-mixer-wire-01", "vantle-mixer-wire-02"}) {
      if (char* uuid = jack_get_uuid_for_client_name(observer_, name)) {
        jack_free(uuid);
        return true;
      }
    }
    return false;
  }

  int autoconnect_threads() const {
    const auto names = threads();
    return names.contains("autoconnect") ? names.at("autoconnect") : 0;
  }

  std::size_t made(const std::string& src, const std::string& dst) const {
    return logged("autoconnect: " + src + " \u2192 " + dst);
  }

  jack_client_t* observer_ = nullptr;
};

TEST_F(MixerAutoconnect, ARuleRemovedByAReloadIsNoLongerEnforced) {
  const std::pair<std::string, std::string> into_mixer = {"system:capture_1", "desk:mic_in"};
  const std::pair<std::string, std::string> around_mixer = {"system:capture_2", "system:playback_2"};
  start(rules({into_mixer, around_mixer}));
  ASSERT_TRUE(eventually([&] { return connected("system:capture_1", "desk:mic_in"); }, 10s)) << mixer_->err();
  ASSERT_TRUE(eventually([&] { return connected("system:capture_2", "system:playback_2"); }, 10s)) << mixer_->err();
  // The log comes through a pipe and may trail the connection.
  EXPECT_TRUE(eventually([&] { return made("system:capture_1", "desk:mic_in") == 1; }, 10s)) << mixer_->err();
  const int one_worker = autoconnect_threads();  // with JACK's thread of its client, which inherits the name

  reload_rules(rules({into_mixer}));
  // The new Mixer's ports are new: the reload makes their connections again (the
  // rule that stays then finds its connection in place).
  EXPECT_TRUE(eventually([&] { return connected("system:capture_1", "desk:mic_in"); }, 10s)) << mixer_->err();
  EXPECT_TRUE(mixer_->wait_for_err("jack connections restored: 1", 5s)) << mixer_->err();
  EXPECT_TRUE(eventually([&] { return autoconnect_threads() == one_worker; }, 10s)) << "the dropped Mixer's worker runs on";

  ASSERT_EQ(jack_disconnect(observer_, "system:capture_2", "system:playback_2"), 0);
  ASSERT_EQ(jack_disconnect(observer_, "system:capture_1", "desk:mic_in"), 0);
  EXPECT_TRUE(eventually([&] { return connected("system:capture_1", "desk:mic_in"); }, 10s)) << mixer_->err();
  std::this_thread::sleep_for(4 * kInterval);
  EXPECT_FALSE(connected("system:capture_2", "system:playback_2")) << mixer_->err();
  EXPECT_EQ(made("system:capture_2", "system:playback_2"), 1u);
  EXPECT_TRUE(eventually([&] { return made("system:capture_1", "desk:mic_in") == 2; }, 10s)) << mixer_->err();
}

TEST_F(MixerAutoconnect, OnlyAMixerWithRulesHasAHelperClient) {
  start(rules({}));
  // Connecting to the mixer's outputs succeeds only once its build is complete.
  JackProbe probe(jack_, {}, {"in"});
  probe.connect("desk:out_1", probe.capture_name(0));
  std::this_thread::sleep_for(3 * kInterval);
  EXPECT_FALSE(helper_present());
  EXPECT_EQ(autoconnect_threads(), 0);

  reload_rules(rules({{"system:capture_1", "desk:mic_in"}}));
  EXPECT_TRUE(eventually([&] { return helper_present(); }, 10s)) << mixer_->err();
  EXPECT_GE(autoconnect_threads(), 1);
  // Its first pass, before the next reload drops it.
  EXPECT_TRUE(mixer_->wait_for_err("autoconnect: system:capture_1 \u2192 desk:mic_in", 10s)) << mixer_->err();

  reload_rules(rules({}));
  EXPECT_TRUE(eventually([&] { return !helper_present(); }, 10s)) << mixer_->err();
  EXPECT_TRUE(eventually([&] { return autoconnect_threads() == 0; }, 10s));
}

}  // namespace
}  // namespace vantle::test
