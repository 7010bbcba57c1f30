// Statistics of one `Mixer`'s engine, shared without locks: the process callback
// writes the cycle timing and count, the JACK notification thread the xrun count and
// JACK's period and rate when they change, the main thread the CPU load, the broadcast
// thread the ingest drops and its session counts; the diagnostics and the service
// manager's status line read them.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace vantle::handoff {

// What an operator reads as the life of the process rather than of one `Mixer`:
// created once at start-up and shared by every `Mixer`, so a reload resets neither.
struct ProcessTotals {
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::atomic<std::uint32_t> xrun_count{0};  // JACK notification thread; any reader
};

class EngineStats {
 public:
  // `totals` is the process-wide record; a fresh one when null (a lone engine).
  EngineStats(std::uint32_t sample_rate, std::uint32_t buffer_size, std::size_t slot_count,
              std::shared_ptr<ProcessTotals> totals = nullptr)
      : sample_rate(sample_rate),
        buffer_size(buffer_size),
        totals_(totals ? std::move(totals) : std::make_shared<ProcessTotals>()),
        slot_count_(slot_count),
        slot_drops_(std::make_unique<std::atomic<std::uint64_t>[]>(slot_count)),
        slot_underruns_(std::make_unique<std::atomic<std::uint64_t>[]>(slot_count)),
        slot_reads_(std::make_unique<std::atomic<std::uint64_t>[]>(slot_count)) {}

  // JACK's current rate and period: read after opening, then changed by JACK's
  // notifications (the process callback sees the new period from the next cycle on).
  std::atomic<std::uint32_t> sample_rate;
  std::atomic<std::uint32_t> buffer_size;

  std::atomic<std::uint64_t> last_us{0};
  std::atomic<std::uint64_t> max_us{0};
  std::atomic<std::uint64_t> ewma{0};  // microseconds x 256
  std::atomic<std::uint32_t> cpu_load{0};  // tenths of a percent
  // Cycles run so far: the main thread tells a running engine from a stalled one by
  // it (the watchdog pings only while it moves).
  std::atomic<std::uint64_t> cycles{0};
  // Relay and sender sessions, as the broadcast thread last counted them.
  std::atomic<std::uint32_t> relay_count{0};
  std::atomic<std::uint32_t> sender_count{0};

  // Uptime base and xrun count, counted from the start of the process.
  ProcessTotals& totals() const { return *totals_; }

  // Real-time thread: counts one cycle and folds its duration into last, max and the
  // average (weight 1/16, 8 fractional bits).
  void record_cycle(std::uint64_t us) noexcept {
    // The only writer: a plain load and store, no read-modify-write.
    cycles.store(cycles.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    last_us.store(us, std::memory_order_relaxed);
    if (us > max_us.load(std::memory_order_relaxed)) max_us.store(us, std::memory_order_relaxed);
    std::uint64_t avg = ewma.load(std::memory_order_relaxed);
    if (avg == 0) {
      avg = us * 256;
    } else {
      auto diff = static_cast<std::int64_t>(us * 256 - avg);
      avg = static_cast<std::uint64_t>(static_cast<std::int64_t>(avg) + (diff >> 4));
    }
    ewma.store(avg, std::memory_order_relaxed);
  }

  // Real-time thread: microseconds since `t0` (0 if the clock went backwards).
  static std::uint64_t elapsed_us(const timespec& t0) noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::int64_t ns = (static_cast<std::int64_t>(now.tv_sec) - t0.tv_sec) * 1'000'000'000 + (now.tv_nsec - t0.tv_nsec);
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns) / 1000;
  }

  double ewma_us() const { return static_cast<double>(ewma.load(std::memory_order_relaxed)) / 256.0; }
  double headroom_us() const {
    const std::uint32_t rate = sample_rate.load(std::memory_order_relaxed);
    if (rate == 0) return 0.0;
    return static_cast<double>(buffer_size.load(std::memory_order_relaxed)) / rate * 1'000'000.0 - ewma_us();
  }
  // The longest cycle since the previous call.
  std::uint64_t take_max_us() { return max_us.exchange(0, std::memory_order_relaxed); }

  // Main thread: JACK's CPU load in percent, stored in tenths, saturating.
  void store_cpu_load(float percent) {
    double tenths = static_cast<double>(percent) * 10.0;
    std::uint32_t value = 0;
    if (tenths >= 4294967295.0) {
      value = 4294967295u;
    } else if (tenths > 0.0) {  // NaN and negatives give 0
      value = static_cast<std::uint32_t>(tenths);
    }
    cpu_load.store(value, std::memory_order_relaxed);
  }

  // Samples discarded because an ingest slot ring was full, per slot.
  std::size_t slot_count() const { return slot_count_; }
  std::atomic<std::uint64_t>& slot_drops(std::size_t slot) { return slot_drops_[slot]; }
  // Times a slot that was playing came up short in a cycle (written by the process
  // callback only, once per dry spell).
  std::atomic<std::uint64_t>& slot_underruns(std::size_t slot) { return slot_underruns_[slot]; }
  // Cycles that read the slot, empty or not (process callback only): tells a sender's
  // writer that someone plays its ring even while it runs empty.
  std::atomic<std::uint64_t>& slot_reads(std::size_t slot) { return slot_reads_[slot]; }

 private:
  std::shared_ptr<ProcessTotals> totals_;
  std::size_t slot_count_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> slot_drops_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> slot_underruns_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> slot_reads_;
};

}  // namespace vantle::handoff
