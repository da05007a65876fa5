// Async mutex for coroutines: FIFO, released by its guard, may be held across
// co_await and released on another thread than the one that locked it.
#pragma once

#include "runtime/semaphore.h"

#include <optional>
#include <utility>

namespace tovix::runtime {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit operator bool() const { return static_cast<bool>(permit_); }
    void unlock() { permit_.release(); }

   private:
    friend class AsyncMutex;
    explicit Guard(Permit p) : permit_(std::move(p)) {}
    Permit permit_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock() { co_return Guard(co_await sem_.acquire()); }

  std::optional<Guard> try_lock() {
    if (auto p = sem_.try_acquire()) return Guard(std::move(*p));
    return std::nullopt;
  }

  bool is_locked() const { return sem_.available() == 0; }

 private:
  Semaphore sem_{1};
};

// A value reachable only through the guard of its async mutex.
template <class T>
class Mutex {
 public:
  class Guard {
   public:
    Guard() = default;
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    explicit operator bool() const { return static_cast<bool>(lock_); }
    void unlock() {
      value_ = nullptr;
      lock_.unlock();
    }

   private:
    friend class Mutex;
    Guard(AsyncMutex::Guard g, T* v) : lock_(std::move(g)), value_(v) {}
    AsyncMutex::Guard lock_;
    T* value_ = nullptr;
  };

  template <class... A>
  explicit Mutex(A&&... args) : value_(std::forward<A>(args)...) {}

  asio::awaitable<Guard> lock() { co_return Guard(co_await mutex_.lock(), &value_); }

  std::optional<Guard> try_lock() {
    if (auto g = mutex_.try_lock()) return Guard(std::move(*g), &value_);
    return std::nullopt;
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace tovix::runtime
