// Watch channel: one current value. Receivers borrow the latest value and
// await a change; changes in between are merged (only the latest is seen).
#pragma once

#include "runtime/waiter.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace tovix::runtime {

template <class T>
class WatchReceiver;

namespace detail {

template <class T>
struct WatchState {
  std::mutex mutex;
  std::mutex modify;  // serialises send_modify's read-modify-write
  std::shared_ptr<const T> value;
  std::uint64_t version = 0;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  WaitList<> waiters;
};

}  // namespace detail

template <class T>
class WatchSender {
  using State = detail::WatchState<T>;

 public:
  explicit WatchSender(T initial) : st_(std::make_shared<State>()) {
    st_->value = std::make_shared<const T>(std::move(initial));
    st_->senders = 1;
  }
  WatchSender(const WatchSender& o) : st_(o.st_) {
    std::lock_guard lk(st_->mutex);
    ++st_->senders;
  }
  WatchSender(WatchSender&& o) noexcept : st_(std::move(o.st_)) {}
  WatchSender& operator=(WatchSender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~WatchSender() {
    if (!st_) return;
    std::list<std::shared_ptr<detail::Waiter>> wake;
    {
      std::lock_guard lk(st_->mutex);
      if (--st_->senders == 0) wake = st_->waiters.take_all();
    }
    detail::fire_all(std::move(wake));
  }

  // Replaces the value and wakes the receivers. Returns whether any
  // receiver exists (the value is stored either way).
  bool send(T value) {
    auto v = std::make_shared<const T>(std::move(value));
    return store(std::move(v));
  }

  // Changes the value in place (on a copy) and wakes the receivers.
  template <class F>
  bool send_modify(F&& fn) {
    std::lock_guard change(st_->modify);
    auto copy = std::make_shared<T>(*borrow());
    fn(*copy);
    return store(std::move(copy));
  }

  std::shared_ptr<const T> borrow() const {
    std::lock_guard lk(st_->mutex);
    return st_->value;
  }

  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(st_, /*seen_current=*/true); }

  std::size_t receiver_count() const {
    std::lock_guard lk(st_->mutex);
    return st_->receivers;
  }

 private:
  bool store(std::shared_ptr<const T> v) {
    std::list<std::shared_ptr<detail::Waiter>> wake;
    std::size_t receivers;
    {
      std::lock_guard lk(st_->mutex);
      std::swap(st_->value, v);  // the old value is released after unlocking
      ++st_->version;
      receivers = st_->receivers;
      wake = st_->waiters.take_all();
    }
    detail::fire_all(std::move(wake));
    return receivers > 0;
  }

  std::shared_ptr<State> st_;
};

template <class T>
class WatchReceiver {
  using State = detail::WatchState<T>;

 public:
  WatchReceiver() = default;
  WatchReceiver(const WatchReceiver& o) : st_(o.st_), seen_(o.seen_) { attach(); }
  WatchReceiver(WatchReceiver&& o) noexcept : st_(std::move(o.st_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(st_, o.st_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!st_) return;
    std::lock_guard lk(st_->mutex);
    --st_->receivers;
  }

  explicit operator bool() const { return st_ != nullptr; }

  // The latest value, without marking it seen.
  std::shared_ptr<const T> borrow() const {
    std::lock_guard lk(st_->mutex);
    return st_->value;
  }

  // The latest value, marked seen.
  std::shared_ptr<const T> borrow_and_update() {
    std::lock_guard lk(st_->mutex);
    seen_ = st_->version;
    return st_->value;
  }

  bool has_changed() const {
    std::lock_guard lk(st_->mutex);
    return seen_ != st_->version;
  }

  // Waits for a value this receiver has not seen and marks it seen: true.
  // False when every sender is gone and nothing new is left.
  // Not for races: a changed() that loses one may have marked the change
  // seen; race wait_changed() and call borrow_and_update() instead.
  asio::awaitable<bool> changed() {
    bool fresh = co_await wait_changed();
    if (fresh) borrow_and_update();
    co_return fresh;
  }

  // Waits until there is a value this receiver has not seen (true) or every
  // sender is gone (false); marks nothing, so it is safe to race.
  asio::awaitable<bool> wait_changed() {
    auto st = st_;
    for (;;) {
      {
        std::lock_guard lk(st->mutex);
        if (seen_ != st->version) co_return true;
        if (st->senders == 0) co_return false;
      }
      auto node = std::make_shared<detail::Waiter>();
      std::uint64_t seen = seen_;
      auto start = [&] {
        if (seen != st->version || st->senders == 0) return true;
        st->waiters.push(node);
        return false;
      };
      co_await detail::park(st, node, &State::waiters, start);
    }
  }

 private:
  friend class WatchSender<T>;
  WatchReceiver(std::shared_ptr<State> st, bool) : st_(std::move(st)) {
    std::lock_guard lk(st_->mutex);
    ++st_->receivers;
    seen_ = st_->version;
  }
  void attach() {
    if (!st_) return;
    std::lock_guard lk(st_->mutex);
    ++st_->receivers;
  }

  std::shared_ptr<State> st_;
  std::uint64_t seen_ = 0;
};

// A watch channel holding `initial`; the receiver has seen it already.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  WatchSender<T> tx(std::move(initial));
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace tovix::runtime
