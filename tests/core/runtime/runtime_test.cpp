#include "runtime/runtime.h"
#include "runtime/task.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

namespace tovix::runtime {
namespace {

TEST(Runtime, BlockOnReturnsValuesAndRethrows) {
  Runtime rt({.workers = 2});
  EXPECT_EQ(rt.worker_count(), 2u);

  EXPECT_EQ(rt.block_on([]() -> Task<int> { co_return 42; }()), 42);

  // Move-only results travel back unchanged.
  auto p = rt.block_on([]() -> Task<std::unique_ptr<std::string>> {
    co_return std::make_unique<std::string>("x");
  }());
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "x");

  EXPECT_THROW(rt.block_on([]() -> Task<void> {
                 throw std::runtime_error("boom");
                 co_return;
               }()),
               std::runtime_error);
}

TEST(Runtime, TasksRunOnWorkersNotOnTheCaller) {
  Runtime rt({.workers = 2});
  auto caller = std::this_thread::get_id();
  auto [id, cur] = rt.block_on([]() -> Task<std::pair<std::thread::id, Runtime*>> {
    co_return std::pair{std::this_thread::get_id(), Runtime::current()};
  }());
  EXPECT_NE(id, caller);
  EXPECT_EQ(cur, &rt);
  EXPECT_EQ(Runtime::current(), nullptr);
}

TEST(Runtime, BlockOnFromAWorkerIsRefused) {
  Runtime rt({.workers = 1});
  bool refused = rt.block_on([](Runtime* r) -> Task<bool> {
    try {
      r->block_on([]() -> Task<void> { co_return; }());
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  }(&rt));
  EXPECT_TRUE(refused);
}

TEST(Runtime, ShutdownDropsPendingTasksAndRefusesNewOnes) {
  auto rt = std::make_unique<Runtime>(Runtime::Options{.workers = 2});
  // A task parked on a long timer holds a resource; shutdown must free it
  // without running the rest of the task.
  auto resource = std::make_shared<int>(1);
  std::weak_ptr<int> weak = resource;
  bool ran_past_wait = false;
  std::promise<void> parked;
  asio::co_spawn(
      rt->io(),
      [](std::shared_ptr<int>, bool* ran, std::promise<void>* parked) -> Task<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
        parked->set_value();
        co_await t.async_wait(asio::use_awaitable);
        *ran = true;
      }(std::move(resource), &ran_past_wait, &parked),
      [](std::exception_ptr) {});
  parked.get_future().wait();
  rt->shutdown();
  EXPECT_THROW(rt->block_on([]() -> Task<void> { co_return; }()), std::logic_error);
  rt.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(ran_past_wait);
}

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheRuntime) {
  Runtime rt({.workers = 2, .blocking_threads = 2});
  auto r = rt.block_on([]() -> Task<std::tuple<bool, bool, int>> {
    bool job_on_worker = true;
    int v = co_await run_blocking([&] {
      job_on_worker = Runtime::current() != nullptr;
      return 7;
    });
    co_return std::tuple{job_on_worker, Runtime::current() != nullptr, v};
  }());
  EXPECT_FALSE(std::get<0>(r)) << "the job ran on a runtime worker";
  EXPECT_TRUE(std::get<1>(r)) << "the coroutine did not resume on a worker";
  EXPECT_EQ(std::get<2>(r), 7);
}

TEST(RunBlocking, PropagatesExceptionsAndVoid) {
  Runtime rt({.workers = 1, .blocking_threads = 1});
  int side = 0;
  rt.block_on([](int* s) -> Task<void> { co_await run_blocking([s] { *s = 5; }); }(&side));
  EXPECT_EQ(side, 5);
  EXPECT_THROW(rt.block_on([]() -> Task<int> {
                 co_return co_await run_blocking([]() -> int { throw std::runtime_error("job"); });
               }()),
               std::runtime_error);
}

TEST(RunBlocking, ShutdownFreesACallerWhoseResultComesTooLate) {
  // The caller's frame and the job's state refer to each other through the
  // caller's cancellation slot: a result that comes after the runtime stopped
  // is dropped, and the caller must be freed with it.
  auto rt = std::make_unique<Runtime>(Runtime::Options{.workers = 1, .blocking_threads = 1});
  auto resource = std::make_shared<int>(1);
  std::weak_ptr<int> weak = resource;
  std::promise<void> started;
  // A spawned task: its frame has a cancellation slot (a bare co_spawn has none).
  spawn(rt->executor(),
        [](std::shared_ptr<int>, asio::io_context* io, std::promise<void>* started) -> Task<void> {
          co_await run_blocking([io, started] {
            started->set_value();
            while (!io->stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          });
        }(std::move(resource), &rt->io(), &started));
  started.get_future().wait();
  rt.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(RunBlocking, ManyJobsDoNotHoldTheWorkers) {
  // One worker, jobs that wait on each other's release: if jobs ran on the
  // worker, the second could never start.
  Runtime rt({.workers = 1, .blocking_threads = 2});
  auto gate = std::make_shared<std::promise<void>>();
  auto opened = gate->get_future().share();
  int r = rt.block_on([](std::shared_ptr<std::promise<void>> g,
                         std::shared_future<void> f) -> Task<int> {
    auto ex = co_await asio::this_coro::executor;
    auto waiter = asio::co_spawn(ex, run_blocking([f] { f.wait(); return 1; }),
                                 asio::use_awaitable);
    auto open_gate = [g] { g->set_value(); return 2; };
    int b = co_await run_blocking(std::move(open_gate));
    int a = co_await std::move(waiter);
    co_return a + b;
  }(gate, opened));
  EXPECT_EQ(r, 3);
}

}  // namespace
}  // namespace tovix::runtime

#include "runtime/signals.h"

#include <boost/asio/signal_set.hpp>

#include <csignal>

namespace tovix::runtime {
namespace {

TEST(Signals, WaitForSignalSeesItsSignal) {
  Runtime rt({.workers = 2, .blocking_threads = 1});
  // A second registration keeps the handler installed for the whole test, so
  // a signal raised before the wait registered (or after it ended) is only
  // counted there; keep raising until the wait has seen one.
  asio::signal_set keep(rt.io(), SIGUSR1);
  auto h = spawn(rt.executor(), wait_for_signal(SIGUSR1));
  while (!h.is_finished()) {
    std::raise(SIGUSR1);
    std::this_thread::yield();
  }
  auto r = rt.block_on(h.join());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, SIGUSR1);
}

}  // namespace
}  // namespace tovix::runtime
