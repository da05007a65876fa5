#pragma once
// Runs an action (such as killing a child's process group) when the code under
// test hasn't finished within a generous limit, so that a hang becomes a
// failed expectation instead of a stuck test. Header-only.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace tovix::test {

class Watchdog {
 public:
  Watchdog(std::chrono::steady_clock::duration limit, std::function<void()> action)
      : thread_([this, limit, action = std::move(action)] {
          std::unique_lock lock(mutex_);
          if (cv_.wait_for(lock, limit, [this] { return done_; })) return;
          fired_ = true;
          lock.unlock();
          action();
        }) {}
  ~Watchdog() { stop(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // The awaited end came: the action won't run. Whether it had run already.
  bool stop() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mutex_
  bool fired_ = false;  // written by the thread before the action; read after the join
  std::thread thread_;
};

}  // namespace tovix::test
