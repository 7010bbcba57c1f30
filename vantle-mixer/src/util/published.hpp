// The latest value one thread hands to readers on other threads, such as the meters
// frame or the status texts the operator's page shows. Never used on the real-time
// thread: writers and readers take a short lock and share the value, never copy it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace vantle {

template <class T>
class Published {
 public:
  // Any thread. Replaces the value; readers holding the previous one keep it.
  void publish(T value) {
    auto next = std::make_shared<const T>(std::move(value));
    std::lock_guard lock(mutex_);
    value_ = std::move(next);
    ++version_;
  }

  // Any thread: the latest value (null before the first publish) and how many values
  // were published so far, so a reader can tell a new one from the one it has.
  std::pair<std::shared_ptr<const T>, std::uint64_t> latest() const {
    std::lock_guard lock(mutex_);
    return {value_, version_};
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> value_;
  std::uint64_t version_ = 0;
};

}  // namespace vantle
