#include "engine/live_scene.hpp"

#include "util/error.hpp"

namespace vantle::engine {

std::uint32_t LiveScene::ramp_cycles_for(std::uint32_t sample_rate, std::uint32_t buffer_size,
                                         std::uint32_t ramp_ms) {
  if (buffer_size == 0) return 1;
  const auto samples = static_cast<std::uint32_t>(static_cast<std::uint64_t>(sample_rate) * ramp_ms / 1000);
  const std::uint32_t cycles = samples / buffer_size;
  return cycles == 0 ? 1 : cycles;
}

namespace {

// Whether a chain built for `before` serves `after` unchanged. Lists equal by value
// build equal instances even where a parameter's bits differ (0 and -0).
bool same_chain(const std::vector<config::PluginConfig>& before, const std::vector<config::PluginConfig>& after) {
  return before == after || dsp::same_build(before, after);
}

}  // namespace

LiveScene::LiveScene(config::Scene initial, std::uint32_t ramp_cycles, std::uint32_t sample_rate)
    : ramp_cycles_(ramp_cycles), sample_rate_(sample_rate) {
  std::unique_ptr<InstalledScene> dropped;
  std::lock_guard lock(writers_);
  install_locked(std::move(initial), dropped);
  version_.store(0, std::memory_order_release);  // the initial scene is no change
}

LiveScene::~LiveScene() {
  reclaim();
  delete pending_.exchange(nullptr);
}

std::shared_ptr<const config::Scene> LiveScene::load() const {
  std::lock_guard lock(latest_mutex_);
  return latest_;
}

bool LiveScene::edit(const std::function<bool(config::Scene&)>& change) {
  std::unique_ptr<InstalledScene> dropped;  // declared first: freed after the lock is let go
  std::lock_guard lock(writers_);
  if (sealed_) throw Error("the mixer is being rebuilt: change not applied");
  config::Scene next = *latest_;
  if (!change(next)) return false;
  if (next != *latest_) install_locked(std::move(next), dropped);
  return true;
}

void LiveScene::install(config::Scene scene) {
  edit([&](config::Scene& next) {
    next = std::move(scene);
    return true;
  });
}

void LiveScene::install_locked(config::Scene next, std::unique_ptr<InstalledScene>& dropped) {
  // Only a changed list needs new instances: the engine keeps running the chain it has
  // when a scene brings none, so a fader move allocates no delay line.
  auto installed = std::make_unique<InstalledScene>();
  for (config::Bus bus : config::kBuses) {
    const auto& list = next.buses[bus].plugins;
    if (latest_ == nullptr || !same_chain(latest_->buses[bus].plugins, list)) {
      installed->chains[bus].chain = dsp::prepare_chain(list, sample_rate_);
    }
  }
  auto readers_copy = std::make_shared<const config::Scene>(next);
  installed->scene = std::move(next);

  reclaim_locked();
  // A scene the process callback never took is ours again. Its chains were built for
  // lists the engine has not seen yet; where `next` keeps such a list it brought no
  // chain, so it takes that one over, or the engine would go on running the old chain.
  // Meanwhile nothing is pending, which only delays the engine by a cycle at most.
  dropped.reset(pending_.exchange(nullptr, std::memory_order_acq_rel));
  if (dropped) {
    for (config::Bus bus : config::kBuses) {
      if (!installed->chains[bus].chain) installed->chains[bus].chain = std::move(dropped->chains[bus].chain);
    }
  }
  pending_.store(installed.release(), std::memory_order_release);
  {
    std::lock_guard lock(latest_mutex_);
    latest_ = std::move(readers_copy);
  }
  version_.fetch_add(1, std::memory_order_acq_rel);
}

std::shared_ptr<const config::Scene> LiveScene::seal() {
  std::lock_guard lock(writers_);
  sealed_ = true;
  return latest_;
}

void LiveScene::reclaim() {
  std::lock_guard lock(writers_);
  reclaim_locked();
}

void LiveScene::reclaim_locked() {
  for (auto tail = retire_tail_.load(std::memory_order_relaxed); tail != retire_head_.load(std::memory_order_acquire);
       ++tail) {
    delete retired_[tail % kRetireCapacity];
    retire_tail_.store(tail + 1, std::memory_order_release);
  }
}

InstalledScene* LiveScene::rt_take_new() noexcept {
  if (pending_.load(std::memory_order_relaxed) == nullptr) return nullptr;
  const auto head = retire_head_.load(std::memory_order_relaxed);
  if (head - retire_tail_.load(std::memory_order_acquire) >= kRetireCapacity) return nullptr;
  return pending_.exchange(nullptr, std::memory_order_acq_rel);
}

void LiveScene::rt_retire(InstalledScene* scene) noexcept {
  if (scene == nullptr) return;
  const auto head = retire_head_.load(std::memory_order_relaxed);
  retired_[head % kRetireCapacity] = scene;
  retire_head_.store(head + 1, std::memory_order_release);
}

}  // namespace vantle::engine
