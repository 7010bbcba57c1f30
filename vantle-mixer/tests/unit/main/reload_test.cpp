// The scene a reloaded mixer starts with: the operators' live values where the new
// configuration still has their channel or bus, the candidate's own otherwise.
#include "main/reload.hpp"

#include <gtest/gtest.h>

namespace vantle::app {
namespace {

using config::Bus;

config::ChannelConfig channel(std::string id, float main_gain) {
  config::ChannelConfig c;
  c.id = std::move(id);
  c.main_gain = main_gain;
  return c;
}

// For every bus: the live gains and switch are kept, the plugin chain is the
// candidate's. Each bus gets values of its own, so one read from another bus shows.
TEST(CarriedOverScene, EveryBusKeepsItsLiveLevelsAndTakesTheCandidatesChain) {
  config::Config old_config;
  old_config.channels = {channel("mic", 1.0f), channel("tape", 1.0f)};
  config::Scene live = config::default_scene(old_config);
  live.channels[0].send[Bus::kCue] = 0.125f;
  live.channels[1].muted[Bus::kMonitor] = 1.0f;
  config::PluginConfig echo{config::PluginKind::kEcho};
  for (Bus bus : config::kBuses) {
    const float n = static_cast<float>(config::bus_index(bus) + 1);
    live.buses[bus].gain = 0.1f * n;
    live.buses[bus].relay_gain = 0.2f * n;
    live.buses[bus].relay_on = bus == Bus::kMonitor;
    live.buses[bus].plugins = {echo};
  }

  config::Config candidate;
  candidate.channels = {channel("tape", 0.5f), channel("guest", 0.25f)};
  candidate.buses.cue_dsp.plugins = {config::PluginConfig{config::PluginKind::kReverb}};
  const config::Scene carried = carried_over_scene(live, config::channel_ids(old_config), candidate);

  const config::Scene fresh = config::default_scene(candidate);
  EXPECT_EQ(carried.name, fresh.name);
  ASSERT_EQ(carried.channels.size(), 2u);
  EXPECT_EQ(carried.channels[0], live.channels[1]) << "tape keeps its live faders";
  EXPECT_EQ(carried.channels[1], fresh.channels[1]) << "guest starts as configured";
  for (Bus bus : config::kBuses) {
    SCOPED_TRACE(config::bus_name(bus));
    EXPECT_EQ(carried.buses[bus].gain, live.buses[bus].gain);
    EXPECT_EQ(carried.buses[bus].relay_gain, live.buses[bus].relay_gain);
    EXPECT_EQ(carried.buses[bus].relay_on, live.buses[bus].relay_on);
    EXPECT_EQ(carried.buses[bus].plugins, fresh.buses[bus].plugins);
  }
}

}  // namespace
}  // namespace vantle::app
