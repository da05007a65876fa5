// Multi-producer, single-consumer channel, bounded or unbounded.
//
// - Senders are copyable handles; when the last one is gone the receiver
//   still gets every buffered value, then learns that the channel ended.
// - A bounded send waits for room (senders are served in arrival order).
// - When the receiver is dropped or closed, sends fail and give their value
//   back; Sender::closed() lets a producer notice without sending.
//
// In a race (`||`, race()) use Receiver::ready() and then try_recv(): a
// recv() that loses a race may already have taken its value, which is then
// lost with the loser's result.
#pragma once

#include "runtime/waiter.h"

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tovix::runtime {

enum class TryRecvError { empty, closed };

template <class T>
struct SendError {
  T value;  // the value that was not delivered
};

template <class T>
struct TrySendError {
  enum Kind { full, closed } kind;
  T value;
};

namespace detail {

template <class T>
struct SendNode : Waiter {
  std::optional<T> value;
  bool accepted = false;  // set under the channel's lock when moved into the buffer
};

template <class T>
struct MpscState {
  std::mutex mutex;
  std::deque<T> buffer;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 0;
  bool closed = false;  // receiver closed or gone
  bool receiver_alive = true;
  WaitList<> recv_waiters;
  WaitList<SendNode<T>> send_waiters;
  WaitList<> closed_waiters;

  bool has_room() const { return capacity == 0 || buffer.size() < capacity; }

  // Moves queued senders' values into freed room; returns the senders to
  // fire once unlocked.
  std::list<std::shared_ptr<SendNode<T>>> admit_senders() {
    std::list<std::shared_ptr<SendNode<T>>> admitted;
    while (!send_waiters.empty() && has_room()) {
      auto n = send_waiters.pop();
      buffer.push_back(std::move(*n->value));
      n->value.reset();
      n->accepted = true;
      admitted.push_back(std::move(n));
    }
    return admitted;
  }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
  using State = detail::MpscState<T>;

 public:
  Sender() = default;
  Sender(const Sender& o) : st_(o.st_) { attach(); }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { reset(); }

  // Drops this handle (the channel ends when it was the last one).
  void reset() {
    auto st = std::move(st_);
    if (!st) return;
    std::list<std::shared_ptr<detail::Waiter>> wake;
    {
      std::lock_guard lk(st->mutex);
      if (--st->senders == 0) wake = st->recv_waiters.take_all();
    }
    detail::fire_all(std::move(wake));
  }

  explicit operator bool() const { return st_ != nullptr; }

  // Delivers `value`, waiting for room in a bounded channel. Fails, giving
  // the value back, when the receiver is closed or gone. A cancelled send
  // throws operation_aborted and its value is dropped.
  asio::awaitable<std::expected<void, SendError<T>>> send(T value) {
    auto st = st_;
    std::list<std::shared_ptr<detail::Waiter>> wake;
    bool closed = false;
    bool sent = false;
    {
      std::lock_guard lk(st->mutex);
      if (st->closed) {
        closed = true;
      } else if (st->send_waiters.empty() && st->has_room()) {
        st->buffer.push_back(std::move(value));
        wake = st->recv_waiters.take_all();
        sent = true;
      }
    }
    if (!closed && !sent) {
      auto node = std::make_shared<detail::SendNode<T>>();
      // Checked again under the lock: the state may have changed meanwhile.
      auto start = [&] {
        if (st->closed) {
          closed = true;
          return true;
        }
        if (st->send_waiters.empty() && st->has_room()) {
          st->buffer.push_back(std::move(value));
          wake = st->recv_waiters.take_all();
          return true;
        }
        node->value.emplace(std::move(value));
        st->send_waiters.push(node);
        return false;
      };
      co_await detail::park(st, node, &State::send_waiters, start);
      // Woken because the receiver went away: the value comes back.
      if (node->value) co_return std::unexpected(SendError<T>{std::move(*node->value)});
    }
    detail::fire_all(std::move(wake));
    if (closed) co_return std::unexpected(SendError<T>{std::move(value)});
    co_return std::expected<void, SendError<T>>{};
  }

  // Delivers `value` when there is room now. Never waits.
  std::expected<void, TrySendError<T>> try_send(T value) {
    std::list<std::shared_ptr<detail::Waiter>> wake;
    {
      std::lock_guard lk(st_->mutex);
      if (st_->closed)
        return std::unexpected(TrySendError<T>{TrySendError<T>::closed, std::move(value)});
      if (!st_->send_waiters.empty() || !st_->has_room())
        return std::unexpected(TrySendError<T>{TrySendError<T>::full, std::move(value)});
      st_->buffer.push_back(std::move(value));
      wake = st_->recv_waiters.take_all();
    }
    detail::fire_all(std::move(wake));
    return {};
  }

  bool is_closed() const {
    std::lock_guard lk(st_->mutex);
    return st_->closed;
  }

  // Completes when the receiver is closed or gone.
  asio::awaitable<void> closed() {
    auto st = st_;
    auto node = std::make_shared<detail::Waiter>();
    auto start = [&] {
      if (st->closed) return true;
      st->closed_waiters.push(node);
      return false;
    };
    co_await detail::park(st, node, &State::closed_waiters, start);
  }

  bool same_channel(const Sender& o) const { return st_ == o.st_; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> mpsc_channel(std::size_t);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();

  explicit Sender(std::shared_ptr<State> st) : st_(std::move(st)) { attach(); }
  void attach() {
    if (!st_) return;
    std::lock_guard lk(st_->mutex);
    ++st_->senders;
  }

  std::shared_ptr<State> st_;
};

template <class T>
class Receiver {
  using State = detail::MpscState<T>;

 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  explicit operator bool() const { return st_ != nullptr; }

  // The next value, or nullopt once the channel has ended (every sender gone,
  // or closed) and the buffer is drained.
  asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      auto r = try_recv();
      if (r) co_return std::move(*r);
      if (r.error() == TryRecvError::closed) co_return std::nullopt;
      co_await ready();
    }
  }

  std::expected<T, TryRecvError> try_recv() {
    std::list<std::shared_ptr<detail::SendNode<T>>> admitted;
    std::optional<T> out;
    {
      std::lock_guard lk(st_->mutex);
      if (st_->buffer.empty()) {
        bool ended = st_->senders == 0 || st_->closed;
        return std::unexpected(ended ? TryRecvError::closed : TryRecvError::empty);
      }
      out.emplace(std::move(st_->buffer.front()));
      st_->buffer.pop_front();
      admitted = st_->admit_senders();
    }
    detail::fire_all(std::move(admitted));
    return std::move(*out);
  }

  // Completes when a value is waiting or the channel has ended; takes
  // nothing, so it is safe to race.
  asio::awaitable<void> ready() {
    auto st = st_;
    auto node = std::make_shared<detail::Waiter>();
    auto start = [&] {
      if (!st->buffer.empty() || st->senders == 0 || st->closed) return true;
      st->recv_waiters.push(node);
      return false;
    };
    co_await detail::park(st, node, &State::recv_waiters, start);
  }

  // Refuses further sends (waiting senders get their values back); what is
  // buffered can still be received. A receive waiting elsewhere wakes up, so
  // closing from another task ends it.
  void close() {
    std::list<std::shared_ptr<detail::SendNode<T>>> refused;
    std::list<std::shared_ptr<detail::Waiter>> closed_waiters;
    std::list<std::shared_ptr<detail::Waiter>> receivers;
    {
      std::lock_guard lk(st_->mutex);
      st_->closed = true;
      refused = st_->send_waiters.take_all();
      closed_waiters = st_->closed_waiters.take_all();
      receivers = st_->recv_waiters.take_all();
    }
    detail::fire_all(std::move(refused));
    detail::fire_all(std::move(closed_waiters));
    detail::fire_all(std::move(receivers));
  }

  std::size_t size() const {
    std::lock_guard lk(st_->mutex);
    return st_->buffer.size();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> mpsc_channel(std::size_t);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();

  explicit Receiver(std::shared_ptr<State> st) : st_(std::move(st)) {}

  void drop() {
    if (!st_) return;
    close();
    std::deque<T> dropped;
    {
      std::lock_guard lk(st_->mutex);
      dropped.swap(st_->buffer);
    }
    st_.reset();
    // `dropped` is destroyed here, outside the lock.
  }

  std::shared_ptr<State> st_;
};

// A channel holding at most `capacity` (> 0) values.
template <class T>
std::pair<Sender<T>, Receiver<T>> mpsc_channel(std::size_t capacity) {
  auto st = std::make_shared<detail::MpscState<T>>();
  st->capacity = capacity == 0 ? 1 : capacity;
  return {Sender<T>(st), Receiver<T>(st)};
}

// A channel whose sends never wait.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto st = std::make_shared<detail::MpscState<T>>();
  st->capacity = 0;
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace tovix::runtime
