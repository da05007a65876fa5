// One-shot channel: one value, sent once. The receiver learns when the
// sender is dropped without sending; the sender can watch for the receiver
// going away.
#pragma once

#include "runtime/mpsc.h"  // TryRecvError
#include "runtime/waiter.h"

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tovix::runtime {

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_done = false;  // sent or dropped
  bool receiver_gone = false;
  WaitList<> recv_waiters;
  WaitList<> closed_waiters;
};

}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
  using State = detail::OneshotState<T>;

 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      finish(std::nullopt);
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotSender() { finish(std::nullopt); }

  explicit operator bool() const { return st_ != nullptr; }

  // Sends the value (once: the sender is spent afterwards). Gives the value
  // back when the receiver is gone.
  std::expected<void, T> send(T value) {
    if (!st_) return std::unexpected(std::move(value));
    {
      std::lock_guard lk(st_->mutex);
      if (st_->receiver_gone) {
        st_->sender_done = true;
        st_.reset();
        return std::unexpected(std::move(value));
      }
    }
    finish(std::move(value));
    return {};
  }

  bool is_closed() const {
    std::lock_guard lk(st_->mutex);
    return st_->receiver_gone;
  }

  // Completes when the receiver is gone.
  asio::awaitable<void> closed() {
    auto st = st_;
    auto node = std::make_shared<detail::Waiter>();
    auto start = [&] {
      if (st->receiver_gone) return true;
      st->closed_waiters.push(node);
      return false;
    };
    co_await detail::park(st, node, &State::closed_waiters, start);
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<State> st) : st_(std::move(st)) {}

  void finish(std::optional<T> value) {
    auto st = std::move(st_);
    if (!st) return;
    std::list<std::shared_ptr<detail::Waiter>> wake;
    {
      std::lock_guard lk(st->mutex);
      if (value && !st->receiver_gone) st->value = std::move(value);
      st->sender_done = true;
      wake = st->recv_waiters.take_all();
    }
    detail::fire_all(std::move(wake));
  }

  std::shared_ptr<State> st_;
};

template <class T>
class OneshotReceiver {
  using State = detail::OneshotState<T>;

 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  explicit operator bool() const { return st_ != nullptr; }

  // The value, or nullopt when the sender was dropped without sending (or
  // the value was taken before).
  asio::awaitable<std::optional<T>> recv() {
    co_await ready();
    auto r = try_recv();
    if (r) co_return std::move(*r);
    co_return std::nullopt;
  }

  std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lk(st_->mutex);
    if (st_->value) {
      T v = std::move(*st_->value);
      st_->value.reset();
      return v;
    }
    return std::unexpected(st_->sender_done ? TryRecvError::closed : TryRecvError::empty);
  }

  // Completes when the value is there or the sender is done; takes nothing,
  // so it is safe to race.
  asio::awaitable<void> ready() {
    auto st = st_;
    auto node = std::make_shared<detail::Waiter>();
    auto start = [&] {
      if (st->sender_done) return true;
      st->recv_waiters.push(node);
      return false;
    };
    co_await detail::park(st, node, &State::recv_waiters, start);
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<State> st) : st_(std::move(st)) {}

  void drop() {
    auto st = std::move(st_);
    if (!st) return;
    std::list<std::shared_ptr<detail::Waiter>> wake;
    std::optional<T> dropped;
    {
      std::lock_guard lk(st->mutex);
      st->receiver_gone = true;
      dropped.swap(st->value);
      wake = st->closed_waiters.take_all();
    }
    detail::fire_all(std::move(wake));
  }

  std::shared_ptr<State> st_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace tovix::runtime
