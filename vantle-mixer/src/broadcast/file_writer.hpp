// The broadcast server's file writing, kept off the thread that sends the audio: a
// disk that stalls (a busy fsync can take longer than the bus rings hold) must never
// cost a relay a block. Durable saves (assignments, delays) are written in order,
// every one; status files show the present, so only the latest of them is written.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "util/lifeline.hpp"

namespace vantle::broadcast {

class FileWriter {
 public:
  using Job = std::function<void()>;

  FileWriter();
  // Closes the writer: a started thread finishes what is pending, then ends.
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Until started, every job runs at once on the caller's thread (tests that drive
  // the server pass by pass read the files right after). Starts the thread
  // "broadcast-files", which holds `shift` until its last write. Throws Error
  // "spawn broadcast file writer".
  void start(Lifeline::Shift shift);

  // Broadcast thread. A save that must reach the disk; saves run in posting order.
  // Each save writes a whole file, so a save of `file` still waiting is replaced by
  // the newer one (in its place): a slow disk cannot pile them up.
  void durable(const void* file, Job job);
  // Broadcast thread. A write of the status files; replaces one not yet written.
  void status(Job job);

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::pair<const void*, Job>> durable;
    Job status;
    bool closed = false;
  };
  static void run(Queue& queue);
  // Runs `job` at once before the thread is started, else lets `place` queue it.
  void post(Job job, const std::function<void(Queue&, Job)>& place);

  std::shared_ptr<Queue> queue_;
  bool started_ = false;
};

}  // namespace vantle::broadcast
