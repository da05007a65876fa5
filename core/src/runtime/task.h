// Spawning tasks with a handle to wait for them or abort them.
//
// spawn() runs each task on a strand of its own, so the task's steps, its
// raced branches and their cancellation never run at the same time, while
// different tasks spread over all the workers. Dropping the handle does not
// stop the task; a dropped task's failure is reported on standard error.
#pragma once

#include "runtime/time.h"  // detail::Slot
#include "runtime/waiter.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tovix::runtime {

// Why a task ended without a value.
struct TaskError {
  std::string message;  // the exception's text, or "task was cancelled"
  bool cancelled = false;
};

namespace detail {

void report_dropped_task_failure(const TaskError& e);
TaskError describe_task_failure(std::exception_ptr ep, bool abort_requested);

template <class T>
struct TaskState {
  explicit TaskState(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}

  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // used on the strand only
  // The task is only cancelled between these two (on the strand): Asio
  // 1.81's co_spawn lets a cancellation that comes before the coroutine
  // started escape into the io_context.
  bool started = false;
  bool finished = false;
  std::atomic<bool> abort_requested{false};
  std::atomic<bool> detached{false};

  std::mutex mutex;
  std::optional<std::expected<Slot<T>, TaskError>> result;
  bool done = false;
  WaitList<> waiters;

  void complete(std::expected<Slot<T>, TaskError> r) {
    bool failed = !r.has_value();
    std::optional<TaskError> report;
    if (failed && detached.load()) report = r.error();
    std::list<std::shared_ptr<Waiter>> wake;
    {
      std::lock_guard lk(mutex);
      result.emplace(std::move(r));
      done = true;
      wake = waiters.take_all();
    }
    fire_all(std::move(wake));
    if (report && !report->cancelled) report_dropped_task_failure(*report);
  }
};

template <class T>
asio::awaitable<void> task_body(asio::awaitable<T> task, std::shared_ptr<TaskState<T>> st) {
  std::optional<std::expected<Slot<T>, TaskError>> r;
  if (st->abort_requested.load()) {
    st->finished = true;
    st->complete(std::unexpected(TaskError{"task was cancelled", true}));
    co_return;
  }
  st->started = true;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      r.emplace(std::monostate{});
    } else {
      r.emplace(co_await std::move(task));
    }
  } catch (...) {
    r.emplace(std::unexpected(describe_task_failure(std::current_exception(),
                                                    st->abort_requested.load())));
  }
  st->finished = true;
  st->complete(std::move(*r));
}

}  // namespace detail

template <class T>
class JoinHandle {
  using State = detail::TaskState<T>;

 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~JoinHandle() { release(); }

  explicit operator bool() const { return st_ != nullptr; }

  // Stops the task at its next wait (it sees operation_aborted there); its
  // result becomes TaskError{cancelled}. No effect once it has finished.
  void abort() {
    if (!st_) return;
    st_->abort_requested = true;
    asio::dispatch(st_->strand, [st = st_] {
      if (st->started && !st->finished) st->signal.emit(asio::cancellation_type::terminal);
    });
  }

  bool is_finished() const {
    std::lock_guard lk(st_->mutex);
    return st_->done;
  }

  // Waits for the task's end; the result is taken (once). Not for races: race
  // ready() and call try_join() after.
  asio::awaitable<std::expected<T, TaskError>> join() {
    co_await ready();
    co_return *try_join();
  }

  // The result when the task has ended (taken once), else nullopt.
  std::optional<std::expected<T, TaskError>> try_join() {
    std::lock_guard lk(st_->mutex);
    if (!st_->done) return std::nullopt;
    if (!st_->result) return std::expected<T, TaskError>(
        std::unexpected(TaskError{"task result already taken", false}));
    auto r = std::move(*st_->result);
    st_->result.reset();
    if (!r) return std::expected<T, TaskError>(std::unexpected(std::move(r.error())));
    if constexpr (std::is_void_v<T>) {
      return std::expected<T, TaskError>();
    } else {
      return std::expected<T, TaskError>(std::move(*r));
    }
  }

  // Completes when the task has ended; takes nothing, so it is safe to race.
  asio::awaitable<void> ready() {
    auto st = st_;
    auto node = std::make_shared<detail::Waiter>();
    auto start = [&] {
      if (st->done) return true;
      st->waiters.push(node);
      return false;
    };
    co_await detail::park(st, node, &State::waiters, start);
  }

 private:
  template <class U>
  friend JoinHandle<U> spawn(asio::any_io_executor, asio::awaitable<U>);
  explicit JoinHandle(std::shared_ptr<State> st) : st_(std::move(st)) {}

  void release() {
    if (st_) st_->detached = true;
    st_.reset();
  }

  std::shared_ptr<State> st_;
};

// The executor under any strands of `executor`: tasks started on it spread over
// the workers instead of taking turns on the strand of the task that started them.
inline asio::any_io_executor unstranded(asio::any_io_executor executor) {
  while (auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    asio::any_io_executor inner = strand->get_inner_executor();
    executor = std::move(inner);
  }
  return executor;
}

// Starts `task` on a new strand of `ex`.
template <class T>
JoinHandle<T> spawn(asio::any_io_executor ex, asio::awaitable<T> task) {
  auto st = std::make_shared<detail::TaskState<T>>(asio::make_strand(ex));
  asio::co_spawn(st->strand, detail::task_body<T>(std::move(task), st),
                 asio::bind_cancellation_slot(st->signal.slot(),
                                              detail::KeepUntilAfter<detail::TaskState<T>>{st}));
  return JoinHandle<T>(std::move(st));
}

}  // namespace tovix::runtime
