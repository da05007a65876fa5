/*
 * Tests the runtime's channels. block_on runs a coroutine to its end from the test thread, and
 * spawn runs one on the runtime's executor and returns a handle to join. Broadcast gives every
 * subscriber each later value, keeping a bounded history and reporting lag. Watch keeps only the
 * latest value and a change flag. mpsc may be bounded or unbounded, keeps order, and ends once
 * every sender is gone or the receiver is dropped or closed, handing refused values back. Oneshot
 * delivers a single value or reports which side was dropped.
 */
#include "runtime/broadcast.h"
#include "runtime/mpsc.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "runtime/watch.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tovix::runtime {
namespace {

using namespace std::chrono_literals;

// --- broadcast -------------------------------------------------------------

TEST(Broadcast, EveryReceiverGetsEveryLaterEventInOrder) {
  // A shared setup: one sender with room for 16 values, two receivers that read later, and a late
  // subscriber.
  Runtime rt({.workers = 2});
  BroadcastSender<int> tx(16);
  // send returns how many receivers got the value; with none subscribed, it reaches no one.
  EXPECT_EQ(tx.send(-1), 0u);  // nobody listens: dropped
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(tx.send(i), 2u);
  auto late = tx.subscribe();  // sees nothing sent before it
  for (auto* rx : {&a, &b}) {
    // The coroutine lambdas in this file take what they use as parameters instead of capturing it.
    // The lambda object is a temporary, and captures would dangle once the coroutine suspends.
    auto got = rt.block_on([](BroadcastReceiver<int>* rx) -> Task<std::vector<int>> {
      std::vector<int> v;
      for (int i = 0; i < 10; ++i) v.push_back(*co_await rx->recv());
      co_return v;
    }(rx));
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  }
  // The late subscriber joined after every send, so nothing is waiting for it.
  EXPECT_EQ(late.try_recv().error().kind, RecvError::empty);
}

TEST(Broadcast, LaggingReceiverLearnsHowManyItMissed) {
  struct Case {
    std::size_t capacity;
    int sent;
    std::uint64_t missed;  // 0: no lag
  };
  // Rows trace the history limit. Capacity 4 with 10 sent keeps 7..10, so 6 are missed and reading
  // resumes at 7. Capacity 1024 with 1025 sent misses 1. Capacity 1 with 3 sent misses 2. Capacity
  // 4 with exactly 4 sent has no lag.
  for (auto c : {Case{1024, 1025, 1}, Case{4, 4, 0}, Case{4, 10, 6}, Case{1, 3, 2}}) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << " sent " << c.sent);
    BroadcastSender<int> tx(c.capacity);
    auto rx = tx.subscribe();
    for (int i = 1; i <= c.sent; ++i) tx.send(i);
    auto first = rx.try_recv();
    int expect_next = 1;
    if (c.missed) {
      ASSERT_FALSE(first);
      EXPECT_EQ(first.error().kind, RecvError::lagged);
      EXPECT_EQ(first.error().missed, c.missed);
      // Values start at 1, so after `missed` lost values the next one read is missed + 1.
      expect_next = static_cast<int>(c.missed) + 1;
      first = rx.try_recv();
    }
    // Then it goes on with the oldest value still held, to the end.
    for (int want = expect_next; want <= c.sent; ++want) {
      ASSERT_TRUE(first) << want;
      EXPECT_EQ(*first, want);
      first = rx.try_recv();
    }
    EXPECT_EQ(first.error().kind, RecvError::empty);
  }
}

// Values already sent are still delivered after every sender is gone, and only then does recv
// report closed.
TEST(Broadcast, ReceiversDrainThenEndWhenSendersAreGone) {
  Runtime rt({.workers = 2});
  std::optional<BroadcastSender<std::string>> tx(std::in_place, 8);
  // The copy is a second sender on the same channel, so both handles must go before the channel
  // ends.
  auto copy = *tx;
  auto rx = tx->subscribe();
  tx->send("a");
  copy.send("b");
  tx.reset();
  // Assigning a new channel's sender drops the copy's hold on the first channel, leaving that
  // channel with no senders.
  copy = BroadcastSender<std::string>(8);  // last handle of the first channel gone
  auto got = rt.block_on([](BroadcastReceiver<std::string>* rx) -> Task<std::vector<std::string>> {
    std::vector<std::string> v;
    for (;;) {
      auto r = co_await rx->recv();
      if (!r) {
        v.push_back(r.error().kind == RecvError::closed ? "<closed>" : "<other>");
        co_return v;
      }
      v.push_back(*r);
    }
  }(&rx));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "<closed>"}));
}

TEST(Broadcast, ConcurrentPublishersReachWaitingReceivers) {
  // Receivers wait on the runtime while plain threads publish: each receiver
  // sees every event, and each publisher's events in its own order.
  Runtime rt({.workers = 4});
  constexpr int kThreads = 4, kPerThread = 500;
  // The capacity equals the total number of events, so no reader can lag and every reader must see
  // all 2000.
  BroadcastSender<int> tx(kThreads * kPerThread);
  std::vector<JoinHandle<std::vector<int>>> readers;
  for (int r = 0; r < 3; ++r) {
    readers.push_back(spawn(rt.executor(), [](BroadcastReceiver<int> rx) -> Task<std::vector<int>> {
      std::vector<int> v;
      while (v.size() < kThreads * kPerThread) {
        auto e = co_await rx.recv();
        if (!e) break;
        v.push_back(*e);
      }
      co_return v;
    }(tx.subscribe())));
  }
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([&tx, t] {
      for (int i = 0; i < kPerThread; ++i) tx.send(t * kPerThread + i);
    });
  for (auto& p : producers) p.join();
  for (auto& h : readers) {
    auto v = rt.block_on(h.join());
    ASSERT_TRUE(v);
    ASSERT_EQ(v->size(), std::size_t(kThreads * kPerThread));
    std::vector<int> last(kThreads, -1);
    for (int e : *v) {
      // Producer t sends t*500+i, so e / kPerThread names the producer, and each producer's values
      // must arrive strictly increasing.
      EXPECT_GT(e, last[e / kPerThread]);
      last[e / kPerThread] = e;
    }
  }
}

// --- watch -----------------------------------------------------------------

TEST(Watch, ReceiversSeeTheLatestValueAndTheEnd) {
  // A shared setup: one watch channel starting at 0, one receiver, and a spawned waiter that reads
  // the first change.
  Runtime rt({.workers = 2});
  auto [tx, rx] = watch_channel<int>(0);
  // The initial value does not count as a change.
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(*rx.borrow(), 0);

  // A waiting receiver is woken by a send from another task.
  auto waiter = spawn(rt.executor(), [](WatchReceiver<int> rx) -> Task<int> {
    if (!co_await rx.changed()) co_return -1;
    co_return *rx.borrow();
  }(rx));
  tx.send(7);
  EXPECT_EQ(*rt.block_on(waiter.join()), 7);

  // Changes in between are merged into the latest.
  tx.send(8);
  tx.send_modify([](int& v) { v += 1; });
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(*rx.borrow_and_update(), 9);
  EXPECT_FALSE(rx.has_changed());

  {
    auto moved = std::move(tx);
  }  // the sender is gone: changed() reports the end
  // Once the sender is gone, changed() resolves false, while borrow still gives the last value.
  EXPECT_FALSE(rt.block_on(rx.changed()));
  EXPECT_EQ(*rx.borrow(), 9);
}

// Whichever branch of the race wins, has_changed must stay true afterwards. So wait_changed does
// not mark the value as seen, even when its branch completes.
TEST(Watch, WaitChangedLosingARaceKeepsTheChange) {
  Runtime rt({.workers = 2});
  auto [tx, rx] = watch_channel<bool>(false);
  tx.send(true);
  // Both branches are ready at once; whichever wins, the change must still be
  // visible afterwards.
  bool still_there = rt.block_on([](WatchReceiver<bool>* rx) -> Task<bool> {
    co_await race(sleep_for(0ms), rx->wait_changed());
    co_return rx->has_changed();
  }(&rx));
  EXPECT_TRUE(still_there);
}

// --- mpsc ------------------------------------------------------------------

TEST(Mpsc, BoundedSendWaitsForRoomAndKeepsOrder) {
  Runtime rt({.workers = 2});
  // Capacity 2, so the third try_send is refused as full and hands the value back.
  auto [tx, rx] = mpsc_channel<int>(2);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  auto full = tx.try_send(3);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, TrySendError<int>::full);
  EXPECT_EQ(full.error().value, 3);

  // A parked sender stays parked while the channel is full, and is let in
  // as soon as one value is taken.
  auto s1 = spawn(rt.executor(), [](Sender<int> tx) -> Task<bool> {
    co_return (co_await tx.send(3)).has_value();
  }(tx));
  // With a 20 ms timeout the parked send is still not done, because the channel stays full until a
  // value is taken.
  EXPECT_FALSE(rt.block_on(with_timeout(s1.ready(), 20ms)));
  EXPECT_EQ(*rt.block_on(rx.recv()), 1);
  EXPECT_TRUE(*rt.block_on(s1.join()));
  // After one recv the parked 3 gets in, so 2 and 3 are buffered.
  EXPECT_EQ(rx.size(), 2u);
  EXPECT_EQ(*rt.block_on(rx.recv()), 2);
  EXPECT_EQ(*rt.block_on(rx.recv()), 3);
}

// An unbounded channel stays open until every sender copy is gone. It then delivers all buffered
// values in order before reporting closed.
TEST(Mpsc, EndsAfterDrainWhenEverySenderIsGone) {
  Runtime rt({.workers = 2});
  auto [tx, rx] = unbounded_channel<std::string>();
  {
    auto tx2 = tx;
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx2.try_send(std::to_string(i)));
  }
  tx.reset();
  auto n = rt.block_on([](Receiver<std::string>* rx) -> Task<int> {
    int n = 0;
    while (auto v = co_await rx->recv()) {
      if (*v != std::to_string(n)) co_return -1;
      ++n;
    }
    co_return n;
  }(&rx));
  EXPECT_EQ(n, 1000);
  // After the drain, try_recv says closed rather than empty, since no sender remains.
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::closed);
}

// Dropping the receiver fails a parked send and any later send, and each failure hands back its
// own value. closed() resolves, and is_closed() is then true.
TEST(Mpsc, DroppedReceiverFailsSendsAndGivesValuesBack) {
  Runtime rt({.workers = 2});
  auto [tx, rx] = mpsc_channel<std::unique_ptr<int>>(1);
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));
  // A sender parked on the full channel, and a producer watching closed().
  auto parked = spawn(rt.executor(), [](Sender<std::unique_ptr<int>> tx) -> Task<int> {
    auto r = co_await tx.send(std::make_unique<int>(2));
    // Returns 0 if the send succeeded, and otherwise the value that came back, which should be 2.
    co_return r ? 0 : *r.error().value;
  }(tx));
  auto watcher = spawn(rt.executor(), [](Sender<std::unique_ptr<int>> tx) -> Task<bool> {
    co_await tx.closed();
    co_return tx.is_closed();
  }(tx));
  { auto gone = std::move(rx); }
  EXPECT_EQ(*rt.block_on(parked.join()), 2);
  EXPECT_TRUE(*rt.block_on(watcher.join()));
  auto r = rt.block_on(tx.send(std::make_unique<int>(3)));
  ASSERT_FALSE(r);
  EXPECT_EQ(*r.error().value, 3);
}

TEST(Mpsc, CloseRefusesSendsButKeepsWhatIsBuffered) {
  auto [tx, rx] = unbounded_channel<int>();
  ASSERT_TRUE(tx.try_send(1));
  // close() refuses new sends, but the value already buffered can still be taken before closed is
  // reported.
  rx.close();
  auto refused = tx.try_send(2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TrySendError<int>::closed);
  EXPECT_EQ(*rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::closed);
}

TEST(Mpsc, ManyProducersLoseNothing) {
  Runtime rt({.workers = 4});
  // Capacity 8 keeps the 8 producer tasks waiting for room most of the time, so sends park and
  // wake often.
  auto [tx, rx] = mpsc_channel<int>(8);
  constexpr int kProducers = 8, kEach = 300;
  for (int p = 0; p < kProducers; ++p) {
    spawn(rt.executor(), [](Sender<int> tx, int p) -> Task<void> {
      for (int i = 0; i < kEach; ++i) {
        if (!co_await tx.send(p * kEach + i)) co_return;
      }
    }(tx, p));
  }
  // Only the tasks' copies of the sender remain, so recv ends once all 8 producers finish.
  tx.reset();
  auto seen = rt.block_on([](Receiver<int>* rx) -> Task<std::vector<int>> {
    std::vector<int> last(kProducers, -1);
    int count = 0;
    while (auto v = co_await rx->recv()) {
      int p = *v / kEach;
      // An empty vector marks a value out of order for its producer, so it can never equal the
      // expected count of 2400.
      if (*v <= last[p]) co_return std::vector<int>{};  // out of order
      last[p] = *v;
      ++count;
    }
    co_return std::vector<int>{count};
  }(&rx));
  EXPECT_EQ(seen, std::vector<int>{kProducers * kEach});
}

TEST(Mpsc, RacingReadyWithATickerLosesNoValue) {
  // The select-loop pattern: race ready() against a fast ticker, then take.
  Runtime rt({.workers = 4});
  auto [tx, rx] = unbounded_channel<int>();
  constexpr int kCount = 2000;
  // The thread owns a copy of the sender. After tx.reset the channel closes only when that copy is
  // gone, which comes after all 2000 sends.
  std::thread producer([tx = tx]() mutable {
    for (int i = 0; i < kCount; ++i) (void)tx.try_send(i);
  });
  tx.reset();
  auto r = rt.block_on([](Receiver<int>* rx) -> Task<std::pair<int, int>> {
    Interval ticker(co_await asio::this_coro::executor, 50us);
    int next = 0, ticks = 0;
    for (;;) {
      // Index 1 is the ticker. When the ticker wins, the loop just goes round again, and ready()
      // must still find any value that arrived meanwhile.
      auto w = co_await race(rx->ready(), ticker.tick());
      if (w.index() == 1) {
        ++ticks;
        continue;
      }
      auto v = rx->try_recv();
      // An empty result after ready() is retried; only closed ends the loop.
      if (!v) {
        if (v.error() == TryRecvError::closed) break;
        continue;
      }
      if (*v != next) co_return std::pair{-1, ticks};
      ++next;
    }
    co_return std::pair{next, ticks};
  }(&rx));
  // The producer thread is joined after block_on, since recv could not end while it still held its
  // sender.
  producer.join();
  EXPECT_EQ(r.first, kCount);
}

// --- oneshot ---------------------------------------------------------------

TEST(Oneshot, DeliversOnceOrReportsTheDroppedSide) {
  // Three cases: a value is delivered; the sender is dropped; the receiver is dropped.
  Runtime rt({.workers = 2});
  {
    auto [tx, rx] = oneshot<std::string>();
    auto waiting = spawn(rt.executor(), [](OneshotReceiver<std::string> rx) -> Task<std::string> {
      auto v = co_await rx.recv();
      co_return v.value_or("<none>");
    }(std::move(rx)));
    ASSERT_TRUE(tx.send("hi"));
    EXPECT_EQ(*rt.block_on(waiting.join()), "hi");
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(tx); }
    // A dropped sender with no value makes recv give nullopt.
    EXPECT_EQ(rt.block_on(rx.recv()), std::nullopt);
  }
  {
    auto [tx, rx] = oneshot<int>();
    auto closed = spawn(rt.executor(), [](OneshotSender<int>* tx) -> Task<void> {
      co_await tx->closed();
    }(&tx));
    { auto gone = std::move(rx); }
    EXPECT_TRUE(rt.block_on(closed.join()));
    // closed() has already resolved, so this send fails and returns the value 5 as its error.
    auto back = tx.send(5);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error(), 5);
  }
}

}  // namespace
}  // namespace tovix::runtime
