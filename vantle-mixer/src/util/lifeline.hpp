// How worker threads know when to end: the process-wide running flag (cleared on
// SIGINT) and the stop signal of the `Mixer` that started them (set when that
// `Mixer` is dropped, e.g. at a reload, while the running flag stays set).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace vantle {

using RunningFlag = std::shared_ptr<std::atomic<bool>>;

class StopSignal {
 public:
  // Any thread; wakes every thread sleeping on this signal.
  void request_stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
  }

  bool stop_requested() const { return stopped_.load(std::memory_order_acquire); }

  // Worker accounting: a thread that writes files enlists for as long as it may
  // write, so whoever drops the `Mixer` can wait until none of them is left before
  // the next `Mixer` reads those files. Any thread.
  void enlist() {
    std::lock_guard lock(mutex_);
    ++workers_;
  }
  void discharge() {
    {
      std::lock_guard lock(mutex_);
      --workers_;
    }
    wake_.notify_all();
  }
  // Waits until every enlisted worker has discharged, at most `timeout`. Returns
  // whether none is left.
  template <class Rep, class Period>
  bool wait_for_workers(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, timeout, [this] { return workers_ == 0; });
  }

  // Sleeps for `duration`, or less when stop is requested meanwhile. Returns whether
  // stop was requested.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> duration) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, duration, [this] { return stop_requested(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> stopped_{false};
  int workers_ = 0;
};

// What a worker thread of a `Mixer` holds: it runs while `alive()`.
class Lifeline {
 public:
  Lifeline(RunningFlag running, std::shared_ptr<StopSignal> stop)
      : running_(std::move(running)), stop_(std::move(stop)) {}

  bool alive() const { return running_->load(std::memory_order_acquire) && !stop_->stop_requested(); }

  // Sleeps for `duration` on the monotonic clock (cut short when the `Mixer` is
  // dropped) and returns whether the thread should go on.
  template <class Rep, class Period>
  bool sleep_for(std::chrono::duration<Rep, Period> duration) {
    stop_->wait_for(duration);
    return alive();
  }

  const std::shared_ptr<StopSignal>& stop_signal() const { return stop_; }

  // Held by a worker thread while it may write files (see StopSignal::enlist).
  class Shift {
   public:
    explicit Shift(std::shared_ptr<StopSignal> stop) : stop_(std::move(stop)) { stop_->enlist(); }
    ~Shift() {
      if (stop_) stop_->discharge();
    }
    // Copies count on their own (thread bodies travel in std::function, which copies).
    Shift(const Shift& other) : Shift(other.stop_) {}
    Shift& operator=(const Shift&) = delete;

   private:
    std::shared_ptr<StopSignal> stop_;
  };
  // Enlist before the thread starts (so a `Mixer` dropped at once still waits for
  // it) and copy the shift into the thread's body; it counts until the body is gone.
  Shift enlist() const { return Shift(stop_); }

 private:
  RunningFlag running_;
  std::shared_ptr<StopSignal> stop_;
};

}  // namespace vantle
