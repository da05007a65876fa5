// Timers, racing and timeouts.
//
// race(a, b, ...) runs the awaitables at once on the caller's executor; the
// first to finish (with a value or an exception) wins, the others are
// cancelled and awaited. The result is a variant whose index is the winner's
// position (void becomes std::monostate); the winner's exception is
// rethrown. A loser that had already finished is dropped with its result:
// race the ready()/wait_changed() operations of channels, which take nothing,
// and take the value after the race (try_recv, borrow_and_update).
//
// Do not use Asio's `a || b` (experimental::awaitable_operators): it waits
// for the first *success* (a branch that throws lets the other run on), and
// with Asio 1.81 a branch cancelled before it started throws out of the
// io_context's run(), killing a worker's current task.
#pragma once

#include "runtime/waiter.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <cstddef>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace tovix::runtime {

namespace asio = boost::asio;

using Clock = std::chrono::steady_clock;

// Whole milliseconds from `start` to now.
inline std::int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

inline asio::awaitable<void> sleep_until(Clock::time_point when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  co_await timer.async_wait(asio::use_awaitable);
}

inline asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

template <class T>
using Slot = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Shared by race() and its branches. The branches run on one strand, and
// everything marked "strand" is only touched there. A branch is cancelled
// only between its start and its end: Asio 1.81's co_spawn lets the
// exception of a cancellation that arrives before its coroutine started (or
// after it ended without a context switch) escape into the io_context.
template <class... T>
struct RaceState {
  static constexpr std::size_t N = sizeof...(T);
  explicit RaceState(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}

  asio::strand<asio::any_io_executor> strand;
  std::array<asio::cancellation_signal, N> signals;          // strand
  std::array<bool, N> started{}, finished{};                 // strand
  std::optional<std::size_t> winner;                         // strand
  bool cancel_all = false;                                   // strand
  std::tuple<std::optional<Slot<T>>...> values;              // written by the branch
  std::array<std::exception_ptr, N> errors;                  // written by the branch

  std::mutex mutex;
  std::size_t done = 0;  // branches ended; guarded by mutex
  WaitList<> waiters;    // the race itself; guarded by mutex

  void cancel_running() {
    for (std::size_t i = 0; i < N; ++i)
      if (started[i] && !finished[i]) signals[i].emit(asio::cancellation_type::terminal);
  }
};

// Completion of a co_spawn whose cancellation signal lives in `state`: the
// spawned coroutine still uses that signal after calling its completion, so
// the state is released in a later step of the strand, not here.
template <class State>
struct KeepUntilAfter {
  std::shared_ptr<State> state;
  void operator()(std::exception_ptr) {
    auto strand = state->strand;
    asio::post(strand, [s = std::move(state)] {});
  }
};

template <std::size_t I, class State, class T>
asio::awaitable<void> race_branch(asio::awaitable<T> branch, std::shared_ptr<State> st) {
  if (!st->winner && !st->cancel_all) {
    st->started[I] = true;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(branch);
        std::get<I>(st->values).emplace();
      } else {
        std::get<I>(st->values).emplace(co_await std::move(branch));
      }
    } catch (...) {
      st->errors[I] = std::current_exception();
    }
    if (!st->winner) st->winner = I;
  }
  st->finished[I] = true;
  if (st->winner == I) st->cancel_running();
  std::list<std::shared_ptr<Waiter>> wake;
  {
    std::lock_guard lk(st->mutex);
    if (++st->done == State::N) wake = st->waiters.take_all();
  }
  fire_all(std::move(wake));
}

}  // namespace detail

template <class... T>
asio::awaitable<std::variant<detail::Slot<T>...>> race(asio::awaitable<T>... branches) {
  static_assert(sizeof...(T) >= 1);
  using State = detail::RaceState<T...>;
  // Branches may use the caller's locals, so the race always waits for all
  // of them, even when it is cancelled itself (it then cancels them).
  bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);

  auto st = std::make_shared<State>(co_await asio::this_coro::executor);
  {
    std::tuple<asio::awaitable<T>...> all(std::move(branches)...);
    auto launch = [&]<std::size_t... I>(std::index_sequence<I...>) {
      (asio::co_spawn(st->strand, detail::race_branch<I>(std::move(std::get<I>(all)), st),
                      asio::bind_cancellation_slot(st->signals[I].slot(),
                                                   detail::KeepUntilAfter<State>{st})),
       ...);
    };
    launch(std::index_sequence_for<T...>{});
  }
  auto node = std::make_shared<detail::Waiter>();
  auto start = [&] {
    if (st->done == State::N) return true;
    st->waiters.push(node);
    return false;
  };
  auto on_cancel = [weak = std::weak_ptr<State>(st)](asio::cancellation_type) {
    if (auto s = weak.lock()) {
      asio::dispatch(s->strand, [s] {
        s->cancel_all = true;
        s->cancel_running();
      });
    }
  };
  co_await detail::park(st, node, &State::waiters, start, on_cancel);
  co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);

  std::size_t winner = *st->winner;
  if (st->errors[winner]) std::rethrow_exception(st->errors[winner]);
  std::optional<std::variant<detail::Slot<T>...>> out;
  auto take = [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((winner == I ? (void)out.emplace(std::in_place_index<I>, std::move(*std::get<I>(st->values)))
                  : (void)0),
     ...);
  };
  take(std::index_sequence_for<T...>{});
  co_return std::move(*out);
}

// with_timeout(a, d): a's value, or nullopt when `d` passed first (a is then
// cancelled). For awaitable<void>: true when it finished in time.
template <class T>
using TimeoutResult = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

template <class T>
asio::awaitable<TimeoutResult<T>> with_timeout(asio::awaitable<T> a, Clock::duration d) {
  auto r = co_await race(std::move(a), sleep_for(d));
  if constexpr (std::is_void_v<T>) {
    co_return r.index() == 0;
  } else {
    if (r.index() == 1) co_return std::nullopt;
    co_return std::optional<T>(std::move(std::get<0>(r)));
  }
}

// A ticker: the first tick after `first`, then every `period`. Ticks missed
// by a slow consumer are skipped, not bunched. One task uses it at a time.
class Interval {
 public:
  Interval(asio::any_io_executor ex, Clock::duration period)
      : Interval(std::move(ex), period, period) {}
  Interval(asio::any_io_executor ex, Clock::duration period, Clock::duration first)
      : timer_(std::move(ex)), period_(period), next_(Clock::now() + first) {}

  // Waits for the next tick. If cancelled while waiting, the tick stays due.
  asio::awaitable<void> tick() {
    timer_.expires_at(next_);
    co_await timer_.async_wait(asio::use_awaitable);
    auto now = Clock::now();
    next_ += period_;
    if (next_ <= now) next_ = now + period_;
  }

  // The next tick comes one period from now.
  void reset() { next_ = Clock::now() + period_; }

  Clock::time_point next_tick() const { return next_; }

 private:
  asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace tovix::runtime
