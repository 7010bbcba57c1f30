/*
 * Runs the broadcast server's file jobs on a detached thread through one shared queue: durable
 * saves sit in a deque keyed by file, and status writes share one slot that each newer job
 * overwrites. Before start, post runs every job at once on the caller's thread. The destructor
 * only closes the queue and wakes the thread, which writes every durable save first, then any
 * status job, and exits.
 */
#include "broadcast/file_writer.hpp"

#include <algorithm>
#include <utility>

#include "util/error.hpp"
#include "util/log.hpp"
#include "util/threads.hpp"

namespace vantle::broadcast {

namespace {

// Jobs report their own failures; anything else they throw is logged, never the end
// of the thread.
void perform(const FileWriter::Job& job) {
  try {
    job();
  } catch (const std::exception& e) {
    log::get("vantle_mixer::broadcast").warn("broadcast file writer: {}", e.what());
  }
}

}  // namespace

FileWriter::FileWriter() : queue_(std::make_shared<Queue>()) {}

FileWriter::~FileWriter() {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
  }
  queue_->wake.notify_all();
}

void FileWriter::start(Lifeline::Shift shift) {
  with_context("spawn broadcast file writer", [&] {
    // The thread holds its own share of the queue, so the queue outlives this writer until the
    // thread returns.
    spawn_detached("broadcast-files", [queue = queue_, shift] { run(*queue); });
  });
  started_ = true;
}

void FileWriter::post(Job job, const std::function<void(Queue&, Job)>& place) {
  if (!started_) {
    perform(job);
    return;
  }
  {
    std::lock_guard lock(queue_->mutex);
    place(*queue_, std::move(job));
  }
  queue_->wake.notify_all();
}

void FileWriter::durable(const void* file, Job job) {
  post(std::move(job), [file](Queue& queue, Job next) {
    auto same = std::find_if(queue.durable.begin(), queue.durable.end(),
                             [&](const auto& entry) { return entry.first == file; });
    // The newer save takes the older one's place in line, so saves of different files keep their
    // posting order.
    if (same != queue.durable.end()) {
      same->second = std::move(next);
    } else {
      queue.durable.emplace_back(file, std::move(next));
    }
  });
}

void FileWriter::status(Job job) {
  post(std::move(job), [](Queue& queue, Job next) { queue.status = std::move(next); });
}

// The writer thread: runs jobs until the writer is closed and nothing is pending.
void FileWriter::run(Queue& queue) {
  std::unique_lock lock(queue.mutex);
  for (;;) {
    // Durable saves always go before the status job, and closing ends the loop only once both are
    // empty.
    queue.wake.wait(lock, [&] { return queue.closed || !queue.durable.empty() || queue.status; });
    Job job;
    if (!queue.durable.empty()) {
      job = std::move(queue.durable.front().second);
      queue.durable.pop_front();
    } else if (queue.status) {
      job = std::exchange(queue.status, nullptr);
    } else {
      return;  // closed, and everything written
    }
    // Unlocked during the write, so the broadcast thread can post without waiting on the disk.
    lock.unlock();
    perform(job);
    lock.lock();
  }
}

}  // namespace vantle::broadcast
