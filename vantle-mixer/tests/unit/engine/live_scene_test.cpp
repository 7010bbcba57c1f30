// The live scene under concurrent writers, readers and one real-time consumer.
#include "engine/live_scene.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/plugins.hpp"
#include "util/error.hpp"

namespace vantle::engine {
namespace {

using config::Bus;

// A scene whose every value carries `marker`, so a torn or mixed scene shows.
config::Scene marked(int marker) {
  config::Scene s;
  s.name = "scene-" + std::to_string(marker);
  const auto value = static_cast<float>(marker);
  // The scene has eight channels with their first three fader values set to the marker, a whole
  // number that float holds exactly; consistent() turns the main gain back into the name, so
  // marker 1003 gives "scene-1003" and gain 1003.0f.
  s.channels.assign(8, config::ChannelFaders{value, value, value, 0, 0, 0, 0});
  s.buses[Bus::kMain].gain = value;
  // Every third marker carries a one-plugin echo list on main whose delay varies with the marker
  // (3 gives 13 ms), so some installs bring a changed plugin list and others drop it.
  if (marker % 3 == 0) {
    config::PluginConfig echo;
    echo.delay_ms = 10.0f + static_cast<float>(marker % 50);
    s.buses[Bus::kMain].plugins = {echo};
  }
  return s;
}

// Returns true only when the name and both checked sends of every channel match the main gain, so
// a scene mixing fields of two markers fails.
bool consistent(const config::Scene& s) {
  const float value = s.buses[Bus::kMain].gain;
  if (s.name != "scene-" + std::to_string(static_cast<int>(value))) return false;
  for (const auto& c : s.channels) {
    if (c.send[Bus::kMain] != value || c.send[Bus::kCue] != value) return false;
  }
  return true;
}

TEST(LiveScene, InitialSceneIsPendingForTheEngineAndLoadable) {
  LiveScene live(marked(1), 4, 48000);
  EXPECT_EQ(live.load()->name, "scene-1");
  // The constructor leaves the initial scene pending, so the first take returns it and the second
  // finds nothing; the test then deletes the taken pointer itself.
  InstalledScene* first = live.rt_take_new();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->scene.name, "scene-1");
  EXPECT_EQ(live.rt_take_new(), nullptr);
  delete first;
}

TEST(LiveScene, AnUntakenSceneIsReplacedByTheNextInstall) {
  LiveScene live(marked(1), 4, 48000);
  delete live.rt_take_new();
  live.install(marked(2));
  live.install(marked(3));
  InstalledScene* taken = live.rt_take_new();
  ASSERT_NE(taken, nullptr);
  // With two installs and no take between them, only the later one is pending.
  EXPECT_EQ(taken->scene.name, "scene-3");
  // Marker 3 is a multiple of three, so its echo list comes with a built main chain.
  EXPECT_NE(taken->chains[Bus::kMain].chain, nullptr);
  live.rt_retire(taken);
  live.reclaim();
}

TEST(LiveScene, ConcurrentWritersReadersAndOneRealtimeConsumer) {
  auto live = std::make_shared<LiveScene>(marked(0), 4, 48000);
  InstalledScene* current = live->rt_take_new();
  std::atomic<bool> writing{true};
  std::atomic<int> torn{0};
  std::atomic<long> taken{0};

  std::thread consumer([&] {
    // Like the process callback: take, use, retire; never wait.
    while (writing.load() || taken.load() == 0) {
      if (InstalledScene* fresh = live->rt_take_new()) {
        // The old scene is retired only once a fresh one is in hand, so current always points at a
        // live scene.
        live->rt_retire(current);
        current = fresh;
        taken.fetch_add(1);
      }
      // The check runs on every pass, fresh scene or not, so a scene torn while in use also shows.
      if (!consistent(current->scene)) torn.fetch_add(1);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 1; i <= 300; ++i) live->install(marked(w * 1000 + i));
    });
  }
  std::thread reader([&] {
    while (writing.load()) {
      if (!consistent(*live->load())) torn.fetch_add(1);
    }
  });
  for (auto& t : writers) t.join();
  writing = false;
  reader.join();
  consumer.join();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(taken.load(), 0);
  // Whatever was still pending is the last installed scene.
  if (InstalledScene* last = live->rt_take_new()) {
    live->rt_retire(current);
    current = last;
  }
  EXPECT_EQ(current->scene, *live->load());
  live->rt_retire(current);
  live->reclaim();
}

TEST(LiveScene, AFullRetireRingDefersTheNextSceneInsteadOfLosingIt) {
  LiveScene live(marked(0), 4, 48000);
  InstalledScene* current = live.rt_take_new();
  live.install(marked(7));
  // Nobody reclaims while the process callback retires 64 scenes.
  for (int i = 0; i < 64; ++i) live.rt_retire(new InstalledScene{marked(i), {}});
  // With the ring full, the take hands over nothing, since the scene it would replace could not be
  // retired, and scene 7 stays pending.
  EXPECT_EQ(live.rt_take_new(), nullptr);  // no room to retire `current`: try again later
  live.reclaim();
  InstalledScene* fresh = live.rt_take_new();
  ASSERT_NE(fresh, nullptr);
  // After reclaim the same pending scene comes through, so it was deferred, not lost.
  EXPECT_EQ(fresh->scene.name, "scene-7");
  live.rt_retire(current);
  live.rt_retire(fresh);
  live.reclaim();
}


// Each writer counts its own value up, one change at a time, while the others do the
// same to other values of the same scene (two of them in the same channel). A change
// made to a copy another writer has replaced meanwhile loses counts.
TEST(LiveScene, WritersEditingAtOnceLoseNoChange) {
  constexpr int kChanges = 20000;
  auto live = std::make_shared<LiveScene>(marked(0), 4, 48000);
  InstalledScene* current = live->rt_take_new();
  std::atomic<bool> writing{true};
  std::atomic<int> waiting{0};

  std::thread consumer([&] {
    while (writing.load()) {
      if (InstalledScene* fresh = live->rt_take_new()) {
        live->rt_retire(current);
        current = fresh;
      }
      std::this_thread::yield();
    }
  });
  const std::vector<std::function<void(config::Scene&)>> counters = {
      [](config::Scene& s) { s.channels[0].send[Bus::kMain] += 1.0f; },
      [](config::Scene& s) { s.channels[0].muted[Bus::kMain] += 1.0f; },
      [](config::Scene& s) { s.channels[5].pan += 1.0f; },
      [](config::Scene& s) { s.buses[Bus::kCue].relay_gain += 1.0f; },
  };
  std::vector<std::thread> writers;
  for (const auto& count : counters) {
    // Each writer holds a reference into counters, which outlives the threads because they are
    // joined before it goes.
    writers.emplace_back([&] {
      // All at once, so the changes overlap even on few cores.
      waiting.fetch_add(1);
      while (waiting.load() < static_cast<int>(counters.size())) std::this_thread::yield();
      for (int i = 0; i < kChanges; ++i) {
        live->edit([&](config::Scene& s) {
          count(s);
          return true;
        });
        // Writers reclaim every 64 edits, so retired scenes do not pile up while the consumer
        // keeps retiring.
        if (i % 64 == 0) live->reclaim();
      }
    });
  }
  for (auto& t : writers) t.join();
  writing = false;
  consumer.join();

  const auto final_scene = live->load();
  // The send starts at marker value 0, so 20000 edits end at 20000; every count stays below 2^24,
  // where float is still exact.
  EXPECT_EQ(final_scene->channels[0].send[Bus::kMain], 0.0f + kChanges);
  EXPECT_EQ(final_scene->channels[0].muted[Bus::kMain], kChanges);
  EXPECT_EQ(final_scene->channels[5].pan, kChanges);
  // marked() never sets relay_gain, and the expected total has it start at 1.0.
  EXPECT_EQ(final_scene->buses[Bus::kCue].relay_gain, 1.0f + kChanges);
  // Each of the 4 × 20000 edits changes a value, and version rises by one per installed change.
  EXPECT_EQ(live->version(), 4u * kChanges);
  // And the process callback plays exactly that scene.
  if (InstalledScene* last = live->rt_take_new()) {
    live->rt_retire(current);
    current = last;
  }
  EXPECT_EQ(current->scene, *final_scene);
  live->rt_retire(current);
  live->reclaim();
}

TEST(LiveScene, ARefusedFailedOrEmptyChangeInstallsNothing) {
  LiveScene live(marked(1), 4, 48000);
  delete live.rt_take_new();
  const auto before = live.load();
  EXPECT_EQ(live.version(), 0u);

  // Returning false refuses the change: edit returns false and installs nothing.
  EXPECT_FALSE(live.edit([](config::Scene& s) {
    s.buses[Bus::kMain].gain = 9.0f;
    return false;
  }));
  // The exception leaves edit, and nothing is installed.
  EXPECT_THROW(live.edit([](config::Scene& s) -> bool {
    s.buses[Bus::kMain].gain = 9.0f;
    throw std::runtime_error("no");
  }), std::runtime_error);
  // This change leaves the scene equal, since marked(1) already has gain 1, so edit returns true
  // but installs nothing and keeps the version.
  EXPECT_TRUE(live.edit([](config::Scene& s) {
    s.buses[Bus::kMain].gain = 1.0f;  // already so
    return true;
  }));
  EXPECT_EQ(live.load(), before);
  EXPECT_EQ(live.version(), 0u);
  EXPECT_EQ(live.rt_take_new(), nullptr);

  EXPECT_TRUE(live.edit([](config::Scene& s) {
    s.buses[Bus::kMain].gain = 2.0f;
    return true;
  }));
  EXPECT_EQ(live.version(), 1u);
  // install bumps the version just as a changing edit does, from 1 to 2.
  live.install(marked(5));
  EXPECT_EQ(live.version(), 2u);
  EXPECT_EQ(live.load()->name, "scene-5");
}

TEST(LiveScene, ASealedSceneRefusesEveryChangeLoudly) {
  LiveScene live(marked(1), 4, 48000);
  delete live.rt_take_new();
  live.install(marked(2));
  // seal returns the last installed scene; after it, both edit and install throw Error.
  const auto final_scene = live.seal();
  EXPECT_EQ(final_scene->name, "scene-2");
  for (const std::function<void()>& change :
       {std::function<void()>(
            [&] { live.edit([](config::Scene& s) { return (s.buses[Bus::kMain].gain = 7.0f, true); }); }),
        std::function<void()>([&] { live.install(marked(3)); })}) {
    try {
      change();
      ADD_FAILURE() << "a change went into a sealed scene";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "the mixer is being rebuilt: change not applied");
    }
  }
  EXPECT_EQ(live.load(), final_scene);
  // The version is 1 from the install before the seal; the refused changes added none.
  EXPECT_EQ(live.version(), 1u);
}

// Which buses of the scene the process callback takes next bring a chain of their own.
std::array<bool, 3> new_chains(LiveScene& live, InstalledScene*& current) {
  // Takes the next scene, retires the previous one and reclaims. Reports, per bus in main,
  // monitor, cue order, whether the taken scene brought a non-null chain. With nothing pending the
  // EXPECT fails and all three flags are false.
  InstalledScene* fresh = live.rt_take_new();
  EXPECT_NE(fresh, nullptr);
  if (fresh == nullptr) return {};
  live.rt_retire(current);
  current = fresh;
  live.reclaim();
  return {fresh->chains[Bus::kMain].chain != nullptr, fresh->chains[Bus::kMonitor].chain != nullptr,
          fresh->chains[Bus::kCue].chain != nullptr};
}

TEST(LiveScene, OnlyAChangedPluginListGetsANewChain) {
  config::Scene initial = marked(1);
  initial.buses[Bus::kMain].plugins = {test::echo(100, 0.5f, 0.5f)};
  initial.buses[Bus::kMonitor].plugins = {test::reverb(0.3f, 0.5f)};
  initial.buses[Bus::kCue].plugins = {test::delay(20)};
  LiveScene live(initial, 4, 48000);
  InstalledScene* current = live.rt_take_new();
  // All three buses start with a plugin list, so the first scene brings three chains.
  EXPECT_EQ(std::count_if(current->chains.begin(), current->chains.end(), [](auto& c) { return c.chain != nullptr; }),
            3);

  live.edit([](config::Scene& s) {
    s.channels[2].send[Bus::kMain] = 0.5f;
    s.buses[Bus::kMain].gain = 0.5f;
    return true;
  });
  // A send and a bus gain change leave every list alone, so no bus gets a new chain.
  EXPECT_EQ(new_chains(live, current), (std::array<bool, 3>{false, false, false}));

  live.edit([](config::Scene& s) {
    s.buses[Bus::kMonitor].plugins[0].decay = 0.75f;
    return true;
  });
  EXPECT_EQ(new_chains(live, current), (std::array<bool, 3>{false, true, false}));
  // The new monitor chain was built from the list now in the scene.
  EXPECT_EQ(current->chains[Bus::kMonitor].chain->list, live.load()->buses[Bus::kMonitor].plugins);

  // A whole scene with equal lists, and one with a parameter that is NaN on both sides:
  // nothing to build either.
  config::Scene whole = *live.load();
  // A whole scene installed with equal lists builds nothing either, because lists are compared by
  // value.
  whole.name = "whole";
  live.install(whole);
  EXPECT_EQ(new_chains(live, current), (std::array<bool, 3>{false, false, false}));
  live.edit([](config::Scene& s) {
    s.buses[Bus::kCue].plugins = {test::filter(config::PluginKind::kLowPass, std::numeric_limits<float>::quiet_NaN())};
    return true;
  });
  // The new cue list with a NaN parameter brings one chain; the next edit, with that NaN still on
  // both sides, brings none, so NaN parameters compare as unchanged.
  EXPECT_EQ(new_chains(live, current), (std::array<bool, 3>{false, false, true}));
  live.edit([](config::Scene& s) {
    s.buses[Bus::kMain].gain = 0.25f;
    return true;
  });
  EXPECT_EQ(new_chains(live, current), (std::array<bool, 3>{false, false, false}));

  live.rt_retire(current);
  live.reclaim();
}

TEST(LiveScene, AChainBuiltForAnUntakenSceneMovesToTheSceneReplacingIt) {
  LiveScene live(marked(1), 4, 48000);
  InstalledScene* current = live.rt_take_new();
  const std::vector<config::PluginConfig> echo_list{test::echo(50, 0.2f, 0.3f)};
  const std::vector<config::PluginConfig> delay_list{test::delay(5)};
  live.edit([&](config::Scene& s) {
    s.buses[Bus::kCue].plugins = echo_list;
    return true;
  });
  live.edit([&](config::Scene& s) {
    s.buses[Bus::kMonitor].plugins = delay_list;
    return true;
  });
  // The engine skipped both: the fader move after them must still bring both chains.
  live.edit([](config::Scene& s) {
    s.channels[0].send[Bus::kCue] = 0.5f;
    return true;
  });
  ASSERT_EQ(new_chains(live, current), (std::array<bool, 3>{false, true, true}));
  // The chains built for the two skipped scenes were carried into the taken one and hold those
  // lists.
  EXPECT_EQ(current->chains[Bus::kMonitor].chain->list, delay_list);
  EXPECT_EQ(current->chains[Bus::kCue].chain->list, echo_list);

  // A list changed back before the engine saw the change needs a chain again.
  live.edit([&](config::Scene& s) {
    s.buses[Bus::kCue].plugins.clear();
    return true;
  });
  live.edit([&](config::Scene& s) {
    s.buses[Bus::kCue].plugins = echo_list;
    return true;
  });
  EXPECT_EQ(new_chains(live, current), (std::array<bool, 3>{false, false, true}));
  EXPECT_EQ(current->chains[Bus::kCue].chain->list, echo_list);
  live.rt_retire(current);
  live.reclaim();
}

}  // namespace
}  // namespace vantle::engine
