// Counting semaphore for coroutines: FIFO, permits returned by a guard.
#pragma once

#include "runtime/waiter.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace tovix::runtime {

class Semaphore {
  struct State {
    std::mutex mutex;
    std::size_t permits = 0;
    detail::WaitList<> waiters;
  };

 public:
  // Holds one permit until destroyed or released. A default-constructed
  // Permit holds none (useful as the value of a lost race).
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : st_(std::move(o.st_)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        st_ = std::move(o.st_);
      }
      return *this;
    }
    ~Permit() { release(); }

    explicit operator bool() const { return st_ != nullptr; }
    void release() {
      if (auto st = std::move(st_)) Semaphore::give_back(*st);
    }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };

  // Copies share the same permits. Permits may outlive every Semaphore copy.
  explicit Semaphore(std::size_t permits) : st_(std::make_shared<State>()) {
    st_->permits = permits;
  }

  // Waits for a permit; waiters are served in arrival order. Cancelling the
  // wait gives up its place.
  asio::awaitable<Permit> acquire() {
    if (auto p = try_acquire()) co_return std::move(*p);
    auto st = st_;
    auto node = std::make_shared<detail::Waiter>();
    auto start = [&] {
      if (st->waiters.empty() && st->permits > 0) {
        --st->permits;
        return true;
      }
      st->waiters.push(node);
      return false;
    };
    // A woken waiter was handed its permit by the releaser.
    co_await detail::park(st, node, &State::waiters, start);
    co_return Permit(std::move(st));
  }

  // A permit when one is free and nobody is queued for one.
  std::optional<Permit> try_acquire() {
    std::lock_guard lk(st_->mutex);
    if (!st_->waiters.empty() || st_->permits == 0) return std::nullopt;
    --st_->permits;
    return Permit(st_);
  }

  std::size_t available() const {
    std::lock_guard lk(st_->mutex);
    return st_->permits;
  }

  // How many acquire() calls are queued.
  std::size_t waiting() const {
    std::lock_guard lk(st_->mutex);
    return st_->waiters.size();
  }

 private:
  static void give_back(State& st) {
    for (;;) {
      std::shared_ptr<detail::Waiter> next;
      {
        std::lock_guard lk(st.mutex);
        next = st.waiters.pop();
        if (!next) {
          ++st.permits;
          return;
        }
      }
      // A waiter dropped by its context's shutdown cannot take the permit.
      if (next->fire()) return;
    }
  }

  std::shared_ptr<State> st_;
};

using Permit = Semaphore::Permit;

}  // namespace tovix::runtime
