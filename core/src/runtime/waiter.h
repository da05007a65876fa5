// The parking machinery shared by the channels, the semaphore and the mutex.
//
// A coroutine that has to wait parks a Waiter in a list that belongs to the
// primitive's state and is guarded by that state's mutex. Whoever removes the
// Waiter from the list (a waker, or the cancellation of the awaiting
// operation) fires it, outside the lock; firing posts the coroutine's
// completion to its own executor. Parked waiters are also known to a service
// of their execution context, so that destroying the context destroys them
// like Asio's own pending operations (otherwise a coroutine parked forever
// would keep itself alive through the primitive it waits on).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstddef>
#include <type_traits>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace tovix::runtime {

namespace asio = boost::asio;

namespace detail {

class WaiterRegistry;

// One parked coroutine; fired at most once.
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  virtual ~Waiter();

  // Resumes the parked coroutine with `ec` (posted to its executor). Returns
  // false when it was fired (or dropped) before.
  bool fire(boost::system::error_code ec = {});

  // Installs the completion; called once, by park(), on a Waiter owned by a
  // shared_ptr.
  void arm(std::move_only_function<void(boost::system::error_code)> resume,
           WaiterRegistry* registry);

 private:
  friend class WaiterRegistry;
  // Drops the completion without running it (context shutdown).
  void drop();

  std::atomic<bool> done_{false};
  std::move_only_function<void(boost::system::error_code)> resume_;
  WaiterRegistry* registry_ = nullptr;
  // Position in the registry's list; guarded by the registry's mutex.
  std::list<std::weak_ptr<Waiter>>::iterator reg_pos_;
  bool registered_ = false;
};

// Per execution context: the waiters parked on it.
class WaiterRegistry : public asio::execution_context::service {
 public:
  using key_type = WaiterRegistry;
  static inline asio::execution_context::id id;

  explicit WaiterRegistry(asio::execution_context& ctx);
  ~WaiterRegistry() override;

  static WaiterRegistry& of(const asio::any_io_executor& ex);

  // False after shutdown: the caller then drops the waiter.
  bool add(Waiter* w);
  void remove(Waiter* w);

 private:
  void shutdown() override;

  std::mutex mutex_;
  std::list<std::weak_ptr<Waiter>> waiters_;
  bool shut_down_ = false;
};

// FIFO list of parked waiters of one kind. Not synchronised itself: the owner
// guards it with its own mutex.
template <class Node = Waiter>
class WaitList {
 public:
  using Ptr = std::shared_ptr<Node>;

  bool empty() const { return list_.empty(); }
  std::size_t size() const { return list_.size(); }

  void push(Ptr node) { list_.push_back(std::move(node)); }

  Ptr pop() {
    if (list_.empty()) return nullptr;
    Ptr n = std::move(list_.front());
    list_.pop_front();
    return n;
  }

  const Ptr& front() const { return list_.front(); }

  // Takes `node` off the list if it is still listed.
  Ptr take(const Node* node) {
    for (auto it = list_.begin(); it != list_.end(); ++it) {
      if (it->get() == node) {
        Ptr n = std::move(*it);
        list_.erase(it);
        return n;
      }
    }
    return nullptr;
  }

  // Empties the list; the caller fires the nodes after unlocking.
  std::list<Ptr> take_all() { return std::exchange(list_, {}); }

 private:
  std::list<Ptr> list_;
};

template <class Node>
void fire_all(std::list<std::shared_ptr<Node>>&& nodes, boost::system::error_code ec = {}) {
  for (auto& n : nodes) n->fire(ec);
}

// Parks the awaiting coroutine.
//
// `start` runs under `state->mutex`: it returns true when the operation can
// complete at once (nothing is queued), or queues `node` in `state->*list`
// and returns false. A queued node is completed by whoever fires it. When the
// awaiting operation is cancelled (a lost race, a timeout) the node is taken
// off the list and the coroutine resumes with asio::error::operation_aborted
// (thrown from the co_await); a node already taken off by a waker is not
// affected, so whatever the waker handed over is not lost.
// Parks the awaiting coroutine.
//
// `start` runs under `state->mutex`: it returns true when the operation can
// complete at once (nothing is queued), or queues `node` in `state->*list`
// and returns false. A queued node is completed by whoever fires it. When the
// awaiting operation is cancelled (a lost race, a timeout) the node is taken
// off the list and the coroutine resumes with asio::error::operation_aborted
// (thrown from the co_await); a node already taken off by a waker is not
// affected, so whatever the waker handed over is not lost.
//
// With `on_cancel`, a cancellation calls on_cancel(type) instead (without
// the lock) and the coroutine keeps waiting for its node to be fired.
template <class State, class Node, class Start, class OnCancel = std::nullptr_t>
asio::awaitable<void> park(std::shared_ptr<State> state, std::shared_ptr<Node> node,
                           WaitList<Node> State::*list, Start start,
                           OnCancel on_cancel = nullptr) {
  auto init = [&](auto handler) {
    auto ex = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lk(state->mutex);
    if (start()) {
      lk.unlock();
      asio::post(ex, asio::append(std::move(handler), boost::system::error_code{}));
      return;
    }
    auto work = asio::make_work_guard(ex);
    node->arm(
        [h = std::move(handler), work = std::move(work)](boost::system::error_code ec) mutable {
          auto wex = work.get_executor();
          asio::post(wex, asio::append(std::move(h), ec));
          work.reset();
        },
        &WaiterRegistry::of(ex));
    if (!slot.is_connected()) return;
    if constexpr (std::is_same_v<OnCancel, std::nullptr_t>) {
      slot.assign([weak = std::weak_ptr<State>(state), raw = node.get(),
                   list](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        auto st = weak.lock();
        if (!st) return;
        std::shared_ptr<Node> taken;
        {
          std::lock_guard g(st->mutex);
          taken = ((*st).*list).take(raw);
        }
        if (taken) taken->fire(asio::error::operation_aborted);
      });
    } else {
      slot.assign([cb = std::move(on_cancel)](asio::cancellation_type type) mutable {
        if (type != asio::cancellation_type::none) cb(type);
      });
    }
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      init, asio::use_awaitable);
}

}  // namespace detail
}  // namespace tovix::runtime
