#include "broadcast/file_writer.hpp"

#include <algorithm>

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
    spawn_detached("broadcast-files", [queue = queue_, shift] { run(*queue); });
  });
  started_ = true;
}

void FileWriter::durable(const void* file, Job job) {
  if (!started_) {
    perform(job);
    return;
  }
  {
    std::lock_guard lock(queue_->mutex);
    auto& pending = queue_->durable;
    auto same = std::find_if(pending.begin(), pending.end(), [&](const auto& entry) { return entry.first == file; });
    if (same != pending.end()) {
      same->second = std::move(job);
    } else {
      pending.emplace_back(file, std::move(job));
    }
  }
  queue_->wake.notify_all();
}

void FileWriter::status(Job job) {
  if (!started_) {
    perform(job);
    return;
  }
  {
    std::lock_guard lock(queue_->mutex);
    queue_->status = std::move(job);
  }
  queue_->wake.notify_all();
}

// The writer thread: runs jobs until the writer is closed and nothing is pending.
void FileWriter::run(Queue& queue) {
  std::unique_lock lock(queue.mutex);
  for (;;) {
    queue.wake.wait(lock, [&] { return queue.closed || !queue.durable.empty() || queue.status; });
    if (!queue.durable.empty()) {
      Job job = std::move(queue.durable.front().second);
      queue.durable.pop_front();
      lock.unlock();
      perform(job);
      lock.lock();
    } else if (queue.status) {
      Job job = std::move(queue.status);
      queue.status = nullptr;
      lock.unlock();
      perform(job);
      lock.lock();
    } else {
      return;  // closed, and everything written
    }
  }
}

}  // namespace vantle::broadcast
