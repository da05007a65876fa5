// The async runtime: one io_context run by a pool of worker threads, plus a
// separate pool of threads for blocking work (file reads, SQLite, process
// waits, DNS), so that blocking calls never hold a worker.
//
// What is here (namespace tovix::runtime):
//   runtime.h    Runtime, block_on, run_blocking
//   task.h       spawn() -> JoinHandle (join, abort); each task on its own strand
//   time.h       sleep_for, sleep_until, race(), with_timeout, Interval
//   broadcast.h  BroadcastSender/BroadcastReceiver (fixed capacity, lag counts)
//   watch.h      watch_channel: WatchSender/WatchReceiver
//   mpsc.h       mpsc_channel (bounded), unbounded_channel: Sender/Receiver
//   oneshot.h    oneshot: OneshotSender/OneshotReceiver
//   semaphore.h  Semaphore, Permit
//   mutex.h      AsyncMutex, Mutex<T>
//   signals.h    wait_for_signal
// Start tasks with spawn() (not a bare co_spawn on io()): the per-task
// strand is what makes racing and cancellation safe on several threads. Race
// with race()/with_timeout, and race the ready()/wait_changed() operations of
// channels, then take the value (see time.h).
//
// COMPILER PITFALL (g++ 12): a temporary made by aggregate initialisation
// inside a co_await expression is destroyed twice. That covers lambdas with
// captures and brace-initialised structs:
//     co_await run_blocking([p] { ... });        // p destroyed twice
//     co_await ch.async_send({}, Event{...}, t); // Event destroyed twice
// Name the temporary first, then co_await:
//     auto job = [p] { ... };
//     co_await run_blocking(std::move(job));
// Temporaries built by a constructor (std::string(...), make_shared) and
// lambdas capturing only by reference are not affected.
// Also: a coroutine lambda must not capture anything (the lambda object is
// gone before the coroutine runs); pass what it needs as parameters.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tovix::runtime {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  struct Options {
    // Worker threads running the io_context; 0 means one per processor core.
    std::size_t workers = 0;
    // Threads of the blocking pool; 0 means 32. Jobs may wait for seconds
    // (child processes, file scans), so the pool is larger than the workers.
    std::size_t blocking_threads = 0;
  };

  Runtime();
  explicit Runtime(Options options);
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  // Created on first use: most short-lived processes never need it.
  asio::thread_pool& blocking_pool();
  std::size_t worker_count() const { return threads_.size(); }

  // The runtime whose worker thread the caller is on, or nullptr on any other
  // thread (blocking-pool threads included).
  static Runtime* current();

  // Runs `task` on the workers and blocks the calling thread until it ends;
  // returns its value or rethrows its exception. The caller must not be a
  // thread of this runtime (it would wait on itself): that throws
  // std::logic_error.
  template <class T>
  T block_on(asio::awaitable<T> task);

  // Stops the workers, drops every task still pending, and joins all threads.
  // Blocking jobs already running are waited for; their results are dropped.
  // Idempotent; the destructor calls it. Calling it (or destroying the
  // runtime) from one of its own workers is a logic error.
  void shutdown();

  bool stopped() const { return stopped_.load(); }

 private:
  void check_not_worker() const;
  void worker_loop();

  // Declaration order matters: the pool is destroyed before the io_context,
  // because jobs still queued in it hold handlers bound to the io_context.
  asio::io_context io_;
  std::size_t pool_threads_;
  std::mutex pool_mutex_;
  std::unique_ptr<asio::thread_pool> pool_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_alive_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopped_{false};
  std::mutex shutdown_mutex_;
  // Wakes block_on callers when their task ends or the runtime shuts down.
  std::mutex block_mutex_;
  std::condition_variable block_cv_;
};

// A process-wide blocking pool used by run_blocking when the caller is not on
// a Runtime's thread (e.g. code driving its own io_context in tests).
asio::thread_pool& default_blocking_pool();

// The blocking pool of the current runtime, or the process-wide default.
asio::thread_pool& current_blocking_pool();

namespace detail {

template <class R>
struct BlockingOutcome {
  using type = std::optional<R>;
};
template <>
struct BlockingOutcome<void> {
  using type = std::optional<std::monostate>;
};

template <class R, class F>
typename BlockingOutcome<R>::type invoke_blocking(F& fn) {
  if constexpr (std::is_void_v<R>) {
    fn();
    return std::monostate{};
  } else {
    return std::optional<R>(std::in_place, fn());
  }
}

// Shared between the pool job and the awaiting coroutine: whichever of
// "job finished" and "caller cancelled" comes first completes the handler.
template <class R, class Handler>
struct BlockingState {
  using Outcome = typename BlockingOutcome<R>::type;
  BlockingState(Handler&& h)
      : handler(std::move(h)),
        work(asio::make_work_guard(asio::get_associated_executor(handler))) {}

  void complete(std::exception_ptr ep, Outcome value) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.clear();
    auto h = std::move(handler);
    work.reset();
    std::move(h)(ep, std::move(value));
  }

  Handler handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
  std::atomic<bool> done{false};
};

template <class R>
struct RunBlockingInit {
  asio::thread_pool* pool;

  template <class Handler, class F>
  void operator()(Handler&& handler, F&& fn) const {
    using State = BlockingState<R, std::decay_t<Handler>>;
    auto state = std::make_shared<State>(std::move(handler));
    auto ex = state->work.get_executor();

    auto slot = asio::get_associated_cancellation_slot(state->handler);
    if (slot.is_connected()) {
      // A cancelled caller (lost race, timeout) resumes at once; the job keeps
      // running on its thread and its result is dropped. The slot lives in the
      // caller's frame, which the state's handler owns: it holds the state
      // weakly, so that a job dropped by the pool, or a completion dropped by
      // a stopped runtime, frees the caller instead of leaving a cycle.
      slot.assign([weak = std::weak_ptr<State>(state), ex](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        auto state = weak.lock();
        if (!state || state->done.exchange(true)) return;
        asio::post(ex, [state] {
          state->complete(std::make_exception_ptr(boost::system::system_error(
                              asio::error::operation_aborted)),
                          {});
        });
      });
    }

    asio::post(*pool, [state, ex, fn = std::forward<F>(fn)]() mutable {
      std::exception_ptr ep;
      typename State::Outcome out;
      try {
        out = invoke_blocking<R>(fn);
      } catch (...) {
        ep = std::current_exception();
      }
      asio::post(ex, [state, ep, out = std::move(out)]() mutable {
        if (state->done.exchange(true)) return;
        state->complete(ep, std::move(out));
      });
    });
  }
};

}  // namespace detail

// co_await run_blocking(pool, fn): runs fn() on `pool` and resumes on the
// awaiting coroutine's executor with its result (its exception rethrown).
// Cancelling the awaiting coroutine resumes it at once with
// asio::error::operation_aborted; fn itself runs to its end.
// fn is taken by value: the awaitable is lazy and may outlive the caller's
// expression.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> run_blocking(asio::thread_pool& pool, F fn) {
  using Outcome = typename detail::BlockingOutcome<R>::type;
  Outcome out = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                              void(std::exception_ptr, Outcome)>(
      detail::RunBlockingInit<R>{&pool}, asio::use_awaitable, std::move(fn));
  if constexpr (std::is_void_v<R>) {
    co_return;
  } else {
    co_return std::move(*out);
  }
}

// co_await run_blocking(fn): the same on the blocking pool of the runtime the
// caller runs on (current_blocking_pool()). The pool is looked up when the
// awaitable starts, on the awaiting thread.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> run_blocking(F fn) {
  co_return co_await run_blocking(current_blocking_pool(), std::move(fn));
}

// --- Runtime::block_on ---------------------------------------------------

namespace detail {

template <class T>
struct BlockOnState {
  bool done = false;  // guarded by Runtime::block_mutex_
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
  std::exception_ptr error;
};

template <class T>
asio::awaitable<void> block_on_body(asio::awaitable<T> task,
                                    std::shared_ptr<BlockOnState<T>> st) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      st->value.emplace();
    } else {
      st->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    st->error = std::current_exception();
  }
}

}  // namespace detail

template <class T>
T Runtime::block_on(asio::awaitable<T> task) {
  check_not_worker();
  auto st = std::make_shared<detail::BlockOnState<T>>();
  {
    std::lock_guard lk(block_mutex_);
    if (stopped()) throw std::logic_error("runtime is shut down");
  }
  asio::co_spawn(asio::make_strand(io_), detail::block_on_body<T>(std::move(task), st),
                 [this, st](std::exception_ptr) {
                   std::lock_guard lk(block_mutex_);
                   st->done = true;
                   block_cv_.notify_all();
                 });
  std::unique_lock lk(block_mutex_);
  block_cv_.wait(lk, [&] { return st->done || stopped(); });
  if (!st->done) throw std::runtime_error("runtime shut down before the task ended");
  lk.unlock();
  if (st->error) std::rethrow_exception(st->error);
  if constexpr (!std::is_void_v<T>) return std::move(*st->value);
}

}  // namespace tovix::runtime
