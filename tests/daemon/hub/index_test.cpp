/*
 * Tests the hub's chat index, which merges the listings of every registered agent. It covers how
 * long an index is reused, how rescans asked before or during a scan are honoured, the wait limit
 * for a hung listing, how duplicate ids are merged, when looking up an id rescans, and how live
 * state is derived. Gate lets a test hold a listing inside the fake agent's on_list hook until it
 * opens the gate. Per-test IndexLimits shorten the freshness, waiting and missing-chat times, and
 * the fixture's TearDown restores the defaults.
 */
#include "hub/index.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agents/processes.h"
#include "index_fixture.h"
#include "hub/live.h"
#include "platform/files.h"

namespace tovix::hub {
namespace {

using namespace std::chrono_literals;

// A gate a listing waits at until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  std::atomic<int> waiting{0};
  void wait() {
    // The count goes up before the lock is taken, so the test can poll it to learn that a listing
    // has reached the gate.
    ++waiting;
    std::unique_lock lock(mutex);
    opened.wait(lock, [this] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      // open is set under the lock before notify_all, so a waiter that checks the predicate after
      // release passes without blocking.
      open = true;
    }
    opened.notify_all();
  }
};

std::vector<std::string> ids(const HubIndex& index) {
  std::vector<std::string> out;
  for (const auto& c : index.chats) out.push_back(c.id);
  return out;
}

// Two calls within the freshness time share one index and one listing. request_rescan forces a new
// index, and a freshness of 0 makes the next call list again.
TEST_F(HubIndexTest, ReusesAnIndexForTwoSecondsUnlessARescanIsAsked) {
  a->set_chats({chat("a1", *a, "/p")});
  auto first = load_fresh_chats();
  ASSERT_TRUE(first);
  auto second = load_fresh_chats();
  ASSERT_TRUE(second);
  EXPECT_EQ(first->index, second->index);
  EXPECT_EQ(a->list_calls, 1);

  request_rescan();
  auto third = load_fresh_chats();
  ASSERT_TRUE(third);
  EXPECT_NE(third->index, first->index);
  EXPECT_EQ(a->list_calls, 2);

  IndexLimits limits;
  limits.fresh_for = 0ms;
  set_index_limits(limits);
  (void)load_fresh_chats();
  EXPECT_EQ(a->list_calls, 3);
}

TEST_F(HubIndexTest, ARescanAskedDuringAScanMakesTheNextCallerScanAgain) {
  Gate gate;
  a->on_list = [&] {
    if (a->list_calls == 1) gate.wait();
  };
  // The first caller's listing blocks at the gate on the first listing call only, so the later
  // call in this test isn't held.
  std::thread first([] { (void)load_fresh_chats(); });
  while (gate.waiting == 0) std::this_thread::sleep_for(1ms);
  request_rescan();
  gate.release();
  first.join();
  EXPECT_EQ(a->list_calls, 1) << "the caller takes the scan it waited for";
  (void)load_fresh_chats();
  EXPECT_EQ(a->list_calls, 2) << "the next caller scans again";
}

// With a 5 s limit the first call gives none, and the 30 s bound only checks that it gave up. The
// second call must return in under 2.5 s because the slow scan was already reported.
TEST_F(HubIndexTest, CallersDontWaitLongerThanTheLimitForAHungListing) {
  // A limit well apart from the time a call takes that doesn't wait, on a
  // loaded machine too.
  IndexLimits limits;
  limits.wait_at_most = 5s;
  set_index_limits(limits);
  Gate gate;
  a->on_list = [&] { gate.wait(); };

  // The caller that starts the scan gives up like the others: no index yet.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(load_fresh_chats());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // The slow scan was reported, so the next caller doesn't wait at all.
  const auto again = std::chrono::steady_clock::now();
  EXPECT_FALSE(load_fresh_chats());
  EXPECT_LT(std::chrono::steady_clock::now() - again, limits.wait_at_most / 2);

  // The chats are replaced before the gate opens, so the held listing returns late when it
  // resumes.
  a->set_chats({chat("late", *a, "/p")});
  gate.release();
  // The hung scan's result is used when it ends.
  std::optional<FreshIndex> fresh;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Polling for up to 60 s waits for the hung scan to finish. list_calls staying 1 shows that no
  // caller started a second scan meanwhile.
  while (!fresh && std::chrono::steady_clock::now() < deadline) {
    fresh = load_fresh_chats();
    if (!fresh) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(fresh);
  EXPECT_EQ(ids(*fresh->index), std::vector<std::string>{"late"});
  EXPECT_EQ(a->list_calls, 1);
}

// Agents are listed in registration order, a before b, and the first listing of an id wins, so
// same keeps fake-a and twice keeps /a. An id listed by two agents is ambiguous; one listed twice
// by the same agent is not.
TEST_F(HubIndexTest, KeepsTheFirstListingOfAnIdAndMarksIdsOfTwoAgents) {
  a->set_chats({chat("same", *a, "/a"), chat("twice", *a, "/a"), chat("twice", *a, "/b")});
  b->set_chats({chat("same", *b, "/b"), chat("own", *b, "/b")});
  auto fresh = load_fresh_chats();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(ids(*fresh->index), (std::vector<std::string>{"same", "twice", "own"}));
  EXPECT_EQ(fresh->index->chats[0].agent, "fake-a");
  EXPECT_EQ(fresh->index->chats[1].project_path, "/a");
  EXPECT_TRUE(is_ambiguous_chat(chat("same", *a, "")));
  EXPECT_FALSE(is_ambiguous_chat(chat("twice", *a, "")));
}

// With missing_after at 500 ms, a miss on an index younger than that scans nothing. After 700 ms,
// a missing id forces one rescan that finds new. A later miss, with the index again older than 500
// ms, still scans nothing.
TEST_F(HubIndexTest, AnUnknownIdRescansOnceWhenTheIndexIsOldAndNotOnEveryRequest) {
  IndexLimits limits;
  limits.missing_after = 500ms;
  set_index_limits(limits);
  a->set_chats({chat("known", *a, "/p")});
  ASSERT_TRUE(find_chat("known"));
  EXPECT_EQ(a->list_calls, 1);
  EXPECT_FALSE(find_chat("unknown")) << "an index younger than the limit is trusted";
  EXPECT_EQ(a->list_calls, 1);

  std::this_thread::sleep_for(700ms);
  a->set_chats({chat("known", *a, "/p"), chat("new", *a, "/p")});
  EXPECT_TRUE(find_chat("new")) << "an older index is rescanned for a missing chat";
  EXPECT_EQ(a->list_calls, 2);

  std::this_thread::sleep_for(700ms);
  EXPECT_FALSE(find_chat("unknown"));
  EXPECT_EQ(a->list_calls, 2) << "the forced rescan of 700 ms ago was enough";
}

// A watch looks its chat up every few seconds: a chat the index holds costs no
// scan, however old the index, until a rescan is asked.
TEST_F(HubIndexTest, AChatTheIndexHoldsIsFoundWithoutAScanUnlessOneWasAsked) {
  // After 100 ms the 50 ms freshness has passed, yet a held chat is found without listing. Only
  // request_rescan makes the next lookup list again.
  IndexLimits limits;
  limits.fresh_for = 50ms;
  set_index_limits(limits);
  a->set_chats({chat("known", *a, "/p")});
  ASSERT_TRUE(find_chat("known"));
  EXPECT_EQ(a->list_calls, 1);
  std::this_thread::sleep_for(100ms);  // the index is past its freshness now
  ASSERT_TRUE(find_chat("known"));
  EXPECT_EQ(a->list_calls, 1) << "a chat the index holds cost a scan";
  request_rescan();
  ASSERT_TRUE(find_chat("known"));
  EXPECT_EQ(a->list_calls, 2) << "the asked rescan wasn't made";
}

TEST_F(HubIndexTest, AnAgentThatCantTellWhatIsOpenIsAskedAgainForATurn) {
  a->set_chats({chat("a1", *a, "/p")});
  // set_open with none stands for an agent that can't tell which chats are open, so the chat's
  // open state is marked unknown.
  a->set_open(std::nullopt);
  ASSERT_TRUE(load_fresh_chats());
  EXPECT_TRUE(open_state_unknown(chat("a1", *a, "")));

  a->set_open(agents::OpenChats{{"a1", agents::holder::kTerminal}});
  // fetch_chat_for_turn asks the chat's own agent again. A terminal holder then sets read_only to
  // terminal and the in-use state.
  auto found = rt.block_on(fetch_chat_for_turn("a1"));
  ASSERT_TRUE(found);
  EXPECT_FALSE(open_state_unknown(*found));
  EXPECT_EQ(found->read_only, "terminal");
  EXPECT_EQ(found->state, "inUseOnMac");
  EXPECT_EQ(b->open_calls, 0) << "only the chat's own agent is asked";
}

TEST_F(HubIndexTest, LiveFactsComeFromWhoHoldsTheChatAndItsStore) {
  struct Case {
    const char* name;
    std::optional<std::uint8_t> holder;
    std::optional<std::chrono::seconds> store_age;
    std::optional<bool> running;
    const char* state;
    std::optional<std::string> read_only;
  } cases[] = {
      {"terminal, quiet", agents::holder::kTerminal, std::nullopt, std::nullopt, "inUseOnMac", "terminal"},
      {"app, quiet", agents::holder::kApp, std::nullopt, std::nullopt, "idle", "app"},
      {"unfinished, 20 s ago", std::nullopt, 20s, true, "running", std::nullopt},
      {"unfinished, 40 s ago", std::nullopt, 40s, true, "idle", std::nullopt},
      {"unfinished, 40 s ago, in a terminal", agents::holder::kTerminal, 40s, true, "running", "terminal"},
      {"unfinished, 40 s ago, in an app", agents::holder::kApp, 40s, true, "running", "app"},
      {"unknown, 1 s ago", std::nullopt, 1s, std::nullopt, "idle", std::nullopt},
      {"finished, 1 s ago", std::nullopt, 1s, false, "idle", std::nullopt},
      {"unfinished, in the future", std::nullopt, -3600s, true, "running", std::nullopt},
  };
  // The cases trace the rules. A terminal holder makes a chat in use, and an app holder leaves it
  // idle; either one sets read_only. Without a holder, an unfinished store written 20 s ago is
  // running and one written 40 s ago is idle, while any holder keeps the 40 s case running. A
  // running flag that is unknown or false gives idle, and a store time in the future counts as
  // recent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::ChatSummary subject = chat("live-facts", *a, "/p");
    // store sets the file's modification time age seconds in the past, and a negative age puts it
    // in the future.
    if (c.store_age) subject.store_path = store("live-facts", *c.store_age);
    a->running = c.running;
    agents::OpenChats open;
    if (c.holder) open[subject.id] = *c.holder;
    apply_live_state(subject, open, {}, {});
    EXPECT_EQ(subject.state, c.state);
    EXPECT_EQ(subject.read_only, c.read_only);
    EXPECT_EQ(subject.in_use_on_mac, c.holder.has_value());
  }

  // The turn engine's state wins; its idle session's store time makes a chat idle.
  model::ChatSummary subject = chat("live-facts", *a, "/p");
  subject.store_path = store("live-facts", 1s);
  a->running = true;
  const agents::OpenChats nobody;
  // The third argument maps chat ids to turn-engine states, and needsYou wins over the unfinished
  // store.
  apply_live_state(subject, nobody, {{"live-facts", "needsYou"}}, {});
  EXPECT_EQ(subject.state, "needsYou");
  const auto time = platform::mtime_with_wal(subject.store_path);
  ASSERT_TRUE(time);
  // The fourth argument gives the store time of an idle session. It matches the file's current
  // time, so the chat is idle although its store reads as unfinished.
  apply_live_state(subject, nobody, {}, {{"live-facts", StoreTime{time->seconds, static_cast<std::uint32_t>(time->nanoseconds)}}});
  EXPECT_EQ(subject.state, "idle");
}

}  // namespace
}  // namespace tovix::hub
