#include "runtime/mutex.h"
#include "runtime/mpsc.h"
#include "runtime/runtime.h"
#include "runtime/semaphore.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "runtime/watch.h"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace tovix::runtime {
namespace {

using namespace std::chrono_literals;

Runtime::Options small(std::size_t workers) { return {.workers = workers, .blocking_threads = 2}; }

// Lets other tasks run before going on.
Task<void> yield_now() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// --- semaphore -------------------------------------------------------------

TEST(Semaphore, NeverMorePermitsInUseThanItHas) {
  Runtime rt(small(4));
  Semaphore sem(3);
  std::atomic<int> in_use{0}, peak{0};
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 40; ++i) {
    tasks.push_back(spawn(rt.executor(), [](Semaphore sem, std::atomic<int>* in_use,
                                            std::atomic<int>* peak) -> Task<void> {
      for (int round = 0; round < 5; ++round) {
        auto permit = co_await sem.acquire();
        int now = ++*in_use;
        int p = peak->load();
        while (now > p && !peak->compare_exchange_weak(p, now)) {
        }
        co_await yield_now();
        --*in_use;
      }
    }(sem, &in_use, &peak)));
  }
  for (auto& t : tasks) ASSERT_TRUE(rt.block_on(t.join()));
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 2);  // the limit is really shared out
  EXPECT_EQ(sem.available(), 3u);
}

TEST(Semaphore, WaitersAreServedInArrivalOrderAndCancelledOnesStepAside) {
  Runtime rt(small(2));
  Semaphore sem(1);
  auto held = sem.try_acquire();
  ASSERT_TRUE(held);
  EXPECT_FALSE(sem.try_acquire());

  auto [order_tx, order_rx] = unbounded_channel<int>();
  auto waiter = [](Semaphore sem, Sender<int> out, int id) -> Task<void> {
    auto p = co_await sem.acquire();
    (void)out.try_send(id);
  };
  auto queued = [&](std::size_t n) {
    while (sem.waiting() != n) std::this_thread::yield();
  };
  // Waiter 1 queues, then a waiter that gives up after a moment, then 2.
  auto w1 = spawn(rt.executor(), waiter(sem, order_tx, 1));
  queued(1);
  auto quitter = spawn(rt.executor(), [](Semaphore sem) -> Task<bool> {
    auto p = co_await with_timeout(sem.acquire(), 5ms);
    co_return p.has_value();
  }(sem));
  EXPECT_FALSE(*rt.block_on(quitter.join()));
  auto w2 = spawn(rt.executor(), waiter(sem, order_tx, 2));
  queued(2);
  order_tx.reset();

  // Queued waiters also block try_acquire, so a newcomer cannot cut in.
  held->release();
  EXPECT_TRUE(rt.block_on(w1.join()));
  EXPECT_TRUE(rt.block_on(w2.join()));
  std::vector<int> order;
  while (auto v = order_rx.try_recv()) order.push_back(*v);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(sem.available(), 1u);  // the quitter's place did not eat a permit
}

TEST(Semaphore, PermitsOutliveTheSemaphore) {
  std::optional<Permit> p;
  {
    Semaphore sem(1);
    p = sem.try_acquire();
  }
  ASSERT_TRUE(p && *p);
  p.reset();  // releases into the shared state, not freed memory
}

// --- mutex -----------------------------------------------------------------

TEST(AsyncMutex, ExcludesAcrossThreadsWhileHeldOverWaits) {
  Runtime rt(small(4));
  Mutex<std::vector<int>> shared;
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(spawn(rt.executor(), [](Mutex<std::vector<int>>* m, int t) -> Task<void> {
      for (int i = 0; i < 20; ++i) {
        auto g = co_await m->lock();
        // Two writes with a suspension in between: they stay adjacent only
        // if nobody else gets in.
        g->push_back(t);
        co_await yield_now();
        g->push_back(t);
      }
    }(&shared, t)));
  }
  for (auto& t : tasks) ASSERT_TRUE(rt.block_on(t.join()));
  auto g = shared.try_lock();
  ASSERT_TRUE(g);
  ASSERT_EQ((*g)->size(), 8u * 20 * 2);
  for (std::size_t i = 0; i < (*g)->size(); i += 2) EXPECT_EQ((**g)[i], (**g)[i + 1]) << i;
}

// --- tasks, timeouts, blocking jobs -----------------------------------------

TEST(Task, JoinGivesTheValueOrTheFailure) {
  Runtime rt(small(2));
  auto ok = spawn(rt.executor(), []() -> Task<int> { co_return 4; }());
  auto bad = spawn(rt.executor(), []() -> Task<int> {
    throw std::runtime_error("went wrong");
    co_return 0;
  }());
  EXPECT_EQ(rt.block_on(ok.join()), 4);
  auto e = rt.block_on(bad.join());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "went wrong");
  EXPECT_FALSE(e.error().cancelled);
}

TEST(Task, AbortStopsATaskAtItsWait) {
  Runtime rt(small(2));
  auto [tx, rx] = unbounded_channel<int>();
  std::promise<void> started;
  auto h = spawn(rt.executor(), [](Receiver<int> rx, std::promise<void>* started) -> Task<int> {
    started->set_value();
    auto v = co_await rx.recv();  // nothing ever comes
    co_return v.value_or(-1);
  }(std::move(rx), &started));
  started.get_future().wait();
  h.abort();
  auto r = rt.block_on(h.join());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().cancelled);
  // The aborted task dropped its receiver: the channel is closed.
  EXPECT_TRUE(tx.is_closed());
}

TEST(Timeout, ResultTimeoutOrTheOperationsOwnFailure) {
  Runtime rt(small(2));
  auto [tx, rx] = unbounded_channel<int>();
  // Nothing arrives: times out, and the cancelled receive leaves no trace.
  EXPECT_EQ(rt.block_on(with_timeout(rx.recv(), 5ms)), std::nullopt);
  ASSERT_TRUE(tx.try_send(3));
  auto v = rt.block_on(with_timeout(rx.recv(), 10s));
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 3);
  // A failure is not a timeout.
  EXPECT_THROW(rt.block_on(with_timeout([]() -> Task<int> {
                 throw std::logic_error("no");
                 co_return 1;
               }(), 10s)),
               std::logic_error);
  EXPECT_TRUE(rt.block_on(with_timeout(sleep_for(1ms), 10s)));
}

TEST(RunBlocking, CancelledCallerResumesWhileTheJobRunsOn) {
  Runtime rt(small(2));
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::promise<int> job_done;
  auto job_result = job_done.get_future();
  auto r = rt.block_on([](std::shared_future<void> gate, std::promise<int>* done) -> Task<bool> {
    auto job = [gate, done] {
      gate.wait();
      done->set_value(1);
      return 1;
    };
    auto v = co_await with_timeout(run_blocking(std::move(job)), 5ms);
    co_return v.has_value();
  }(gate, &job_done));
  EXPECT_FALSE(r);
  release.set_value();
  EXPECT_EQ(job_result.get(), 1);
}

TEST(Runtime, ShutdownFreesTasksParkedOnPrimitives) {
  // Parked tasks hold their channel, which holds them: destroying the
  // runtime must still free them all (checked by the leak sanitizer too).
  auto rt = std::make_unique<Runtime>(small(2));
  auto [tx, rx] = unbounded_channel<int>();
  auto [wtx, wrx] = watch_channel<int>(0);
  Semaphore sem(0);
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> weak = token;
  std::atomic<int> parked{0};
  spawn(rt->executor(), [](Receiver<int> rx, std::shared_ptr<int>, std::atomic<int>* n) -> Task<void> {
    ++*n;
    co_await rx.recv();
  }(std::move(rx), token, &parked));
  spawn(rt->executor(), [](WatchReceiver<int> w, std::shared_ptr<int>, std::atomic<int>* n) -> Task<void> {
    ++*n;
    co_await w.changed();
  }(wrx, token, &parked));
  spawn(rt->executor(), [](Semaphore s, std::shared_ptr<int>, std::atomic<int>* n) -> Task<void> {
    ++*n;
    co_await s.acquire();
  }(sem, token, &parked));
  token.reset();
  while (parked.load() < 3) std::this_thread::yield();
  rt.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(tx.is_closed());  // the parked receiver was destroyed with its task
}

}  // namespace
}  // namespace tovix::runtime

namespace tovix::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Race, FirstToFinishWinsEvenWithAFailureAndLosersAreCancelled) {
  Runtime rt({.workers = 2, .blocking_threads = 1});
  auto [tx, rx] = unbounded_channel<int>();
  // The failing branch wins at once; the waiting one is cancelled rather
  // than awaited to its end.
  auto failing = []() -> Task<int> {
    throw std::runtime_error("first");
    co_return 0;
  };
  EXPECT_THROW(rt.block_on(race(failing(), rx.recv())), std::runtime_error);
  // The cancelled receive took nothing.
  ASSERT_TRUE(tx.try_send(9));
  auto r = rt.block_on(race(sleep_for(10s), rx.recv()));
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), 9);
}

TEST(Race, AbortedTaskWaitsForItsBranchesBeforeLeavingTheFrame) {
  // The branches use the task's locals; aborting the task mid-race must
  // cancel them and wait for them, not leave them with a dead frame.
  Runtime rt({.workers = 4, .blocking_threads = 1});
  std::promise<void> racing;
  auto h = spawn(rt.executor(), [](std::promise<void>* racing) -> Task<int> {
    Interval ticker(co_await asio::this_coro::executor, 1h);
    auto [tx, rx] = unbounded_channel<int>();
    racing->set_value();
    co_await race(ticker.tick(), rx.ready());
    co_return 1;
  }(&racing));
  racing.get_future().wait();
  h.abort();
  auto r = rt.block_on(h.join());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().cancelled);
}

TEST(Task, AbortBeforeTheTaskStartsStillEndsIt) {
  // Aborted before its first step ran: it ends as cancelled without running.
  Runtime rt({.workers = 1, .blocking_threads = 1});
  std::promise<void> release;
  auto gate = release.get_future().share();
  // Keep the only worker busy so the spawned task cannot start yet.
  asio::post(rt.io(), [gate] { gate.wait(); });
  bool ran = false;
  auto h = spawn(rt.executor(), [](bool* ran) -> Task<void> {
    *ran = true;
    co_return;
  }(&ran));
  h.abort();
  release.set_value();
  auto r = rt.block_on(h.join());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().cancelled);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tovix::runtime
