// Broadcast channel with a fixed capacity: a circular buffer of the last
// `capacity` values. Every receiver gets every value sent after it was
// created, in send order, at its own pace; a send never waits. A receiver
// that falls more than `capacity` values behind loses the oldest ones; its
// next receive reports how many it missed, then it goes on with the oldest
// value still held. When every sender handle is gone, receivers drain what is
// left and then learn that the channel ended.
//
// In a race, use BroadcastReceiver::ready() and then try_recv() (see mpsc.h).
#pragma once

#include "runtime/waiter.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

namespace tovix::runtime {

struct RecvError {
  enum Kind {
    lagged,  // `missed` values were lost; the next receive goes on
    closed,  // every sender is gone and nothing is left
    empty,   // try_recv only: nothing new yet
  } kind;
  std::uint64_t missed = 0;
};

template <class T>
class BroadcastReceiver;

namespace detail {

template <class T>
struct BroadcastState {
  std::mutex mutex;
  std::size_t capacity = 1;
  std::deque<std::shared_ptr<const T>> ring;
  std::uint64_t head_seq = 0;  // sequence number of ring.front()
  std::uint64_t next_seq = 0;  // sequence number of the next send
  std::size_t senders = 0;
  std::size_t receivers = 0;
  WaitList<> waiters;
};

}  // namespace detail

template <class T>
class BroadcastSender {
  using State = detail::BroadcastState<T>;

 public:
  explicit BroadcastSender(std::size_t capacity) : st_(std::make_shared<State>()) {
    st_->capacity = capacity == 0 ? 1 : capacity;
    st_->senders = 1;
  }
  BroadcastSender(const BroadcastSender& o) : st_(o.st_) {
    std::lock_guard lk(st_->mutex);
    ++st_->senders;
  }
  BroadcastSender(BroadcastSender&& o) noexcept : st_(std::move(o.st_)) {}
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~BroadcastSender() {
    if (!st_) return;
    std::list<std::shared_ptr<detail::Waiter>> wake;
    {
      std::lock_guard lk(st_->mutex);
      if (--st_->senders == 0) wake = st_->waiters.take_all();
    }
    detail::fire_all(std::move(wake));
  }

  // Sends to every current receiver; returns how many there are. With none,
  // the value is dropped (later receivers never see it).
  std::size_t send(T value) {
    auto item = std::make_shared<const T>(std::move(value));
    std::shared_ptr<const T> evicted;
    std::list<std::shared_ptr<detail::Waiter>> wake;
    std::size_t receivers;
    {
      std::lock_guard lk(st_->mutex);
      receivers = st_->receivers;
      if (receivers == 0) return 0;
      st_->ring.push_back(std::move(item));
      ++st_->next_seq;
      if (st_->ring.size() > st_->capacity) {
        evicted = std::move(st_->ring.front());
        st_->ring.pop_front();
        ++st_->head_seq;
      }
      wake = st_->waiters.take_all();
    }
    detail::fire_all(std::move(wake));
    return receivers;
  }

  // A receiver that sees the values sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(st_); }

  std::size_t receiver_count() const {
    std::lock_guard lk(st_->mutex);
    return st_->receivers;
  }

 private:
  std::shared_ptr<State> st_;
};

template <class T>
class BroadcastReceiver {
  using State = detail::BroadcastState<T>;

 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& o) noexcept
      : st_(std::move(o.st_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      detach();
      st_ = std::move(o.st_);
      next_ = o.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { detach(); }

  explicit operator bool() const { return st_ != nullptr; }

  // The next value; RecvError::lagged when values were lost (receive again
  // to go on), RecvError::closed at the end.
  asio::awaitable<std::expected<T, RecvError>> recv() {
    for (;;) {
      auto r = try_recv();
      if (r || r.error().kind != RecvError::empty) co_return r;
      co_await ready();
    }
  }

  std::expected<T, RecvError> try_recv() {
    std::shared_ptr<const T> item;
    {
      std::lock_guard lk(st_->mutex);
      if (next_ < st_->head_seq) {
        std::uint64_t missed = st_->head_seq - next_;
        next_ = st_->head_seq;
        return std::unexpected(RecvError{RecvError::lagged, missed});
      }
      if (next_ == st_->next_seq) {
        if (st_->senders == 0) return std::unexpected(RecvError{RecvError::closed});
        return std::unexpected(RecvError{RecvError::empty});
      }
      item = st_->ring[next_ - st_->head_seq];
      ++next_;
    }
    return T(*item);  // copied outside the lock
  }

  // Completes when try_recv has something to say (a value, a lag or the
  // end); takes nothing, so it is safe to race.
  asio::awaitable<void> ready() {
    auto st = st_;
    auto node = std::make_shared<detail::Waiter>();
    std::uint64_t next = next_;
    auto start = [&] {
      if (next != st->next_seq || st->senders == 0) return true;
      st->waiters.push(node);
      return false;
    };
    co_await detail::park(st, node, &State::waiters, start);
  }

 private:
  friend class BroadcastSender<T>;
  explicit BroadcastReceiver(std::shared_ptr<State> st) : st_(std::move(st)) {
    std::lock_guard lk(st_->mutex);
    ++st_->receivers;
    next_ = st_->next_seq;
  }

  void detach() {
    if (!st_) return;
    std::deque<std::shared_ptr<const T>> dropped;
    {
      std::lock_guard lk(st_->mutex);
      if (--st_->receivers == 0) {
        // Nobody can read what is held any more.
        dropped.swap(st_->ring);
        st_->head_seq = st_->next_seq;
      }
    }
    st_.reset();
  }

  std::shared_ptr<State> st_;
  std::uint64_t next_ = 0;
};

}  // namespace tovix::runtime
