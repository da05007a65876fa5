#pragma once
// One value that many threads read and a setter (a test, a setting) may
// replace: each read is a copy taken under the lock.
#include <mutex>
#include <utility>

namespace tovix::util {

template <class T>
class SharedValue {
 public:
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace tovix::util
