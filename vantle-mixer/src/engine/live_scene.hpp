// The current scene of one `Mixer`, shared between the writers (control, MIDI, OSC
// feedback) and the process callback, which never waits. Writers take turns under one
// lock: each change is made to the scene current at that moment, so no writer can
// undo another's change with a stale copy. The result, with a chain built for every
// bus whose plugin list changed, is handed over through one atomic exchange. The
// callback takes it at the start of a cycle and passes the scene it replaces back
// through a wait-free ring, to be freed by a non-real-time thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "config/bus.hpp"
#include "config/scene.hpp"
#include "dsp/bus_chain.hpp"

namespace vantle::engine {

// One installed scene as the process callback receives it: the values, and for each
// bus the chain built from its plugin list. A bus whose list is
// the one already running has no chain: the engine keeps the running one.
struct InstalledScene {
  config::Scene scene;
  config::PerBus<dsp::ChainSlot> chains;
};

class LiveScene {
 public:
  // Glide length in cycles: (sample_rate * ramp_ms / 1000) / buffer_size, at least 1.
  static std::uint32_t ramp_cycles_for(std::uint32_t sample_rate, std::uint32_t buffer_size, std::uint32_t ramp_ms);

  // `initial` becomes the current scene. Throws when its chains cannot be built.
  LiveScene(config::Scene initial, std::uint32_t ramp_cycles, std::uint32_t sample_rate);
  ~LiveScene();
  LiveScene(const LiveScene&) = delete;
  LiveScene& operator=(const LiveScene&) = delete;

  // The glide length when built; the engine follows later changes of JACK's period.
  std::uint32_t ramp_cycles() const { return ramp_cycles_; }
  std::uint32_t sample_rate() const { return sample_rate_; }

  // The latest installed scene. Any thread but the real-time one; never blocks it.
  std::shared_ptr<const config::Scene> load() const;

  // Lets `change` edit a copy of the current scene and installs the result, all under
  // the writers' lock: no other change can come between what `change` saw and what is
  // installed. `change` returns false to refuse (nothing is installed); a result equal
  // to the current scene installs nothing either. Returns whether the change was
  // accepted. Builds the chains of buses whose plugin list changed, so it may throw, as
  // may `change`; then nothing changes. `change` runs with the lock held: it must not
  // touch this LiveScene. Any thread but the real-time one.
  bool edit(const std::function<bool(config::Scene&)>& change);

  // Replaces the current scene as a whole, in turn with every other writer. Throws as
  // `edit` does. Any thread but the real-time one.
  void install(config::Scene scene);

  // The final scene of a dropped `Mixer`, which a reload carries over: from here on
  // every change throws Error ("the mixer is being rebuilt: change not applied"), so
  // none is silently lost with the old scene. Any thread but the real-time one.
  std::shared_ptr<const config::Scene> seal();

  // Counts the installed changes: 0 for the initial scene, one more for each change
  // (an edit that changes nothing does not count). Any thread.
  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }

  // Frees the scenes the process callback has let go of. Any non-real-time thread.
  void reclaim();

  // Real-time thread: the scene installed since the previous call, or null. The
  // caller owns it until it hands it to `rt_retire`. Returns null while the retire
  // ring is full, leaving the new scene pending for a later cycle.
  InstalledScene* rt_take_new() noexcept;
  // Real-time thread: gives up a scene taken earlier (freed off the real-time thread).
  void rt_retire(InstalledScene* scene) noexcept;

 private:
  // Installs `next` in place of `latest_` (null only for the initial scene); the scene
  // it takes from the process callback's reach, if any, goes to `dropped`. `writers_`
  // held.
  void install_locked(config::Scene next, std::unique_ptr<InstalledScene>& dropped);
  void reclaim_locked();

  static constexpr std::size_t kRetireCapacity = 64;

  const std::uint32_t ramp_cycles_;
  const std::uint32_t sample_rate_;
  std::atomic<InstalledScene*> pending_{nullptr};

  // Single-producer (real-time) single-consumer (reclaimers, under `writers_`) ring.
  std::array<InstalledScene*, kRetireCapacity> retired_{};
  alignas(128) std::atomic<std::uint64_t> retire_head_{0};
  alignas(128) std::atomic<std::uint64_t> retire_tail_{0};

  // Serializes the writers and the reclaimers.
  std::mutex writers_;
  // Written under both locks, read under either: readers never wait for a chain build.
  mutable std::mutex latest_mutex_;
  std::shared_ptr<const config::Scene> latest_;
  std::atomic<std::uint64_t> version_{0};
  bool sealed_ = false;  // under `writers_`
};

}  // namespace vantle::engine
