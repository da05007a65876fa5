// watch_session: the first picture, following the store, the bus, the state's
// rebuilds, the parked git read, the mode cache and pings.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "bus/bus.h"
#include "daemon/hub/watch_fixture.h"
#include "hub/events.h"
#include "hub/permissions.h"
#include "runtime/oneshot.h"

namespace tovix::hub {
namespace {

// Collects each message's "id", with "" for one that has none.
std::vector<std::string> ids_of(const json::Value& list) {
  std::vector<std::string> ids;
  for (const auto& m : list) ids.push_back(m.value("id", ""));
  return ids;
}

model::Message msg(const std::string& id, const std::string& text = "t") {
  model::Message m;
  m.id = id;
  m.kind = "assistant";
  m.text = text;
  return m;
}

// A tool message whose status can differ between the known and the fresh history, as a running
// tool that later fails.
model::Message tool_msg(const std::string& id, const std::string& status) {
  model::Message m = msg(id, "Bash: ls");
  m.kind = "tool";
  model::Tool tool;
  tool.name = "Bash";
  tool.kind = "bash";
  tool.status = status;
  tool.input = "ls";
  m.tool = tool;
  return m;
}

// Ids "mN" for N from `from` to `to`, both included, matching numbered() and the loops below.
std::vector<std::string> numbered_ids(int from, int to) {
  std::vector<std::string> ids;
  for (int i = from; i <= to; ++i) ids.push_back("m" + std::to_string(i));
  return ids;
}

// ---- the first picture and the re-read rules ----

TEST(FirstPicture, ResetOrMessagesAfterThePhonesNewest) {
  struct Case {
    const char* name;
    int count;
    bool history_truncated;
    std::optional<std::string> after;
    bool reset;
    std::vector<std::string> ids;  // of the reset, or of the messages in order
    bool truncated;                // of the reset
  };
  // A page is 200 messages. Without `after`, 201 messages give a reset of m2..m201 marked
  // truncated. With after "m1", 200 following messages go out as messages, but 250 following give
  // a reset of the last page, m52..m251, truncated. An `after` that isn't in the history also
  // gives a full reset.
  const std::vector<Case> cases = {
      {"no after, exactly a page", 200, false, std::nullopt, true, numbered_ids(1, 200), false},
      {"no after, one more than a page", 201, false, std::nullopt, true, numbered_ids(2, 201), true},
      {"no after, a truncated history", 5, true, std::nullopt, true, numbered_ids(1, 5), true},
      {"unknown after", 3, false, "gone", true, numbered_ids(1, 3), false},
      {"after the newest", 10, false, "m10", false, {}, false},
      {"three follow", 10, false, "m7", false, numbered_ids(8, 10), false},
      {"exactly a page follows", 201, false, "m1", false, numbered_ids(2, 201), false},
      // More than a page after the phone's newest: a reset, never a hole.
      {"250 follow", 251, false, "m1", true, numbered_ids(52, 251), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agents::ChatHistory history;
    for (int i = 1; i <= c.count; ++i) history.messages.push_back(msg("m" + std::to_string(i)));
    history.truncated = c.history_truncated;
    auto lines = first_picture(history, c.after);
    if (c.reset) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0]["type"], "reset");
      EXPECT_EQ(ids_of(lines[0]["messages"]), c.ids);
      EXPECT_EQ(lines[0]["truncated"], c.truncated);
    } else {
      std::vector<std::string> ids;
      for (const auto& line : lines) {
        EXPECT_EQ(line["type"], "message");
        ids.push_back(line["message"]["id"]);
      }
      EXPECT_EQ(ids, c.ids);
    }
  }
}

// A known message is sent again when its content changed, such as longer text or a new tool
// status. When the fresh history no longer holds the known messages in order, the result is a
// reset.
TEST(HistoryChanges, NewChangedGoneAndTruncated) {
  auto history = [](std::vector<model::Message> messages, bool truncated = false) {
    agents::ChatHistory h;
    h.messages = std::move(messages);
    h.truncated = truncated;
    return h;
  };
  struct Case {
    const char* name;
    std::vector<model::Message> known;
    agents::ChatHistory fresh;
    std::string expected;  // "reset:ids" or the ids of the "message" lines
  };
  const std::vector<Case> cases = {
      {"nothing new", {msg("a"), msg("b")}, history({msg("a"), msg("b")}), ""},
      {"appended", {msg("a")}, history({msg("a"), msg("b"), msg("c")}), "b,c"},
      {"text grew", {msg("a"), msg("b", "x")}, history({msg("a"), msg("b", "xy")}), "b"},
      {"tool ended", {tool_msg("t", "running")}, history({tool_msg("t", "failed"), msg("c")}), "t,c"},
      {"rewound", {msg("a"), msg("b"), msg("c")}, history({msg("a"), msg("d")}), "reset:a,d"},
      {"truncated keeps the newest", {msg("a"), msg("b")}, history({msg("b"), msg("c")}, true), "c"},
      {"truncated lost the newest", {msg("a"), msg("b")}, history({msg("x"), msg("y")}, true), "reset:x,y"},
      {"nothing known", {}, history({msg("a")}), "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    for (const auto& line : history_changes(KnownMessages::of(c.known), c.fresh)) {
      if (!got.empty()) got += ",";
      if (line["type"] == "reset") {
        got += "reset:";
        auto ids = ids_of(line["messages"]);
        for (std::size_t i = 0; i < ids.size(); ++i) got += (i ? "," : "") + ids[i];
        // A reset takes its truncated flag from the fresh history.
        EXPECT_EQ(line["truncated"], c.fresh.truncated);
      } else {
        EXPECT_EQ(line["type"], "message");
        got += line["message"]["id"].get<std::string>();
      }
    }
    EXPECT_EQ(got, c.expected);
  }
}

// 250 fresh messages against a known id that is gone give a reset of the last kWatchPageLimit of
// them, starting at n50. It is marked truncated although the history itself isn't, since the older
// 50 were cut.
TEST(HistoryChanges, AResetCarriesTheLastPage) {
  std::vector<model::Message> fresh;
  for (int i = 0; i < 250; ++i) fresh.push_back(msg("n" + std::to_string(i)));
  agents::ChatHistory h;
  h.messages = fresh;
  auto lines = history_changes(KnownMessages::of({msg("gone")}), h);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["messages"].size(), kWatchPageLimit);
  EXPECT_EQ(lines[0]["messages"][0]["id"], "n50");
  EXPECT_EQ(lines[0]["truncated"], true);
}

// ---- the stream ----

using WatchSession = WatchTest;

// A chat the index doesn't know gets a single error line, and the stream then ends.
TEST_F(WatchSession, UnknownChatGetsOneErrorThenTheEnd) {
  auto s = watch(chat_id());
  auto line = rendered(s);
  EXPECT_EQ(line, json::Value::parse(
                      R"({"type":"error","code":"unknown_chat","message":"This chat doesn't exist on the Mac anymore."})"));
  EXPECT_TRUE(ended(s));
}

// The reader's own text becomes the error's message, with the code "unknown".
TEST_F(WatchSession, FirstReadFailureIsReportedWithTheReadersText) {
  const auto id = chat_id();
  watched_chat(id);
  history_agent->fail_reads("the store is damaged");
  auto s = watch(id);
  auto line = rendered(s);
  EXPECT_EQ(line["type"], "error");
  EXPECT_EQ(line["code"], "unknown");
  EXPECT_EQ(line["message"], "the store is damaged");
  EXPECT_TRUE(ended(s));
}

// The keys come out in byte order, so uppercase letters sort first within a word ("canRename"
// before "canTakeOver"). The git facts come from HistoryAgent: branch-1, and gone since its chat
// folder doesn't exist.
TEST_F(WatchSession, FirstStateHasTheTwentyKeysInByteOrderThenTheReset) {
  const auto id = chat_id();
  watched_chat(id);
  history_agent->set_history(history_of(numbered(3)));
  auto s = watch(id);
  auto state = rendered(s);
  std::vector<std::string> keys;
  for (auto it = state.begin(); it != state.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected = {
      "background", "canRename", "canTakeOver", "chatId",    "git",      "inUseOnMac",   "lockHint",
      "lockTitle",  "mode",      "promptSuggestion", "readOnly", "readOnlyNote", "renameNote", "sendHint",
      "sendNote",   "sendNoteShort", "sendToHolder", "state", "type", "waitingOnMac"};
  EXPECT_EQ(keys, expected);
  // Written as it is built: the keys in that order on the line itself.
  const auto text = json::write(state);
  EXPECT_LT(text.find("\"background\""), text.find("\"waitingOnMac\"")) << text;
  EXPECT_EQ(state["chatId"], id);
  EXPECT_EQ(state["state"], "idle");
  EXPECT_EQ(state["git"]["branch"], "branch-1");
  EXPECT_EQ(state["git"]["gone"], true);

  auto reset = rendered(s);
  EXPECT_EQ(reset["type"], "reset");
  EXPECT_EQ(ids_of(reset["messages"]), numbered_ids(1, 3));
}

// `after` is the newest message, so no message lines follow the state. The state is needsYou while
// the permission is pending, and the permission line equals the one request_permission returned.
TEST_F(WatchSession, AfterTheNewestSendsStateThenOnlyThePendingPermissions) {
  const auto id = chat_id();
  watched_chat(id);
  history_agent->set_history(history_of(numbered(4)));
  auto live = add_live(id);
  auto handle = start_turn(live.chat);
  auto [reply, answer] = runtime::oneshot<std::optional<std::string>>();
  agents::PermissionAsk ask{i18n::Text::from("Run ls?"), "ls", {}, std::move(reply)};
  ask.options.push_back({"allow", "allow_once", i18n::Text::from("Allow")});
  auto asked = request_permission(rt.executor(), live.chat, std::move(ask));

  auto s = watch(id, "m4");
  std::vector<json::Value> lines;
  auto types = types_until(s, "permission", &lines);
  EXPECT_EQ(types, (std::vector<std::string>{"state", "permission"}));
  EXPECT_EQ(lines[0]["state"], "needsYou");
  EXPECT_EQ(lines[1], asked);

  // Answering and ending the turn lets the turn's handle be joined before the test ends.
  answer_permission(*live.chat, asked["permissionId"].get<std::string>(), "allow");
  live.session->end_turn(json::Value("end_turn"));
  (void)run(handle.join());
}

// The chat has a live turn but isn't in the index yet. The stream writes nothing while it keeps
// looking the chat up, then sends state and reset once watched_chat lists it.
TEST_F(WatchSession, ChatKnownOnlyByItsStateIsLookedUpAgainUntilListed) {
  const auto id = chat_id();
  auto live = add_live(id);
  auto handle = start_turn(live.chat);  // "running", not in the index
  history_agent->set_history(history_of(numbered(1)));
  auto s = watch(id);
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(s.in.size(), 0u) << "nothing before the index lists the chat";
  watched_chat(id);
  auto state = rendered(s);
  EXPECT_EQ(state["type"], "state");
  EXPECT_EQ(rendered(s)["type"], "reset");
  live.session->end_turn(json::Value("end_turn"));
  (void)run(handle.join());
}

TEST_F(WatchSession, StoreChangesBecomeMessagesAndResets) {
  const auto id = chat_id();
  auto chat = watched_chat(id);
  auto messages = numbered(2);
  history_agent->set_history(history_of(messages));
  auto s = watch(id);
  ASSERT_EQ(next_of(s, "reset")["messages"].size(), 2u);
  // Counted after the first picture, so each later change must add exactly one read.
  const int reads_after_start = history_agent->reads.load();

  // A line appended: read once, one message.
  messages.push_back(text_message("m3", "new"));
  history_agent->set_history(history_of(messages));
  touch(chat);
  auto added = next_of(s, "message");
  EXPECT_EQ(added["message"]["id"], "m3");
  EXPECT_EQ(history_agent->reads.load(), reads_after_start + 1);

  // The same history with a grown message: only that one again.
  messages[2].text = "newer";
  history_agent->set_history(history_of(messages));
  touch(chat);
  auto grown = next_of(s, "message");
  EXPECT_EQ(grown["message"]["id"], "m3");
  EXPECT_EQ(grown["message"]["text"], "newer");

  // A failed read is skipped; the next change is read.
  history_agent->fail_reads("busy");
  touch(chat);
  // The failed read still counts: one for the append, one for the grown text and one for the
  // failure, with no line written for it.
  ASSERT_TRUE(eventually([&] { return history_agent->reads.load() == reads_after_start + 3; }));
  history_agent->fail_reads(std::nullopt);

  // A rewind: a reset with what is left.
  history_agent->set_history(history_of({messages[0], text_message("m9", "other")}));
  touch(chat);
  auto reset = next_of(s, "reset");
  EXPECT_EQ(ids_of(reset["messages"]), (std::vector<std::string>{"m1", "m9"}));
}

// A store whose file system stops answering (a privacy prompt, a lost mount)
// holds a blocking-pool thread, never one of the runtime's.
TEST_F(WatchSession, AStoreThatHangsHoldsNoRuntimeThread) {
  const auto first = chat_id("a"), second = chat_id("b");
  watched_chat(first);
  watched_chat(second);
  history_agent->set_history(history_of(numbered(1)));
  auto a = watch(first);
  auto b = watch(second);
  ASSERT_EQ(next_of(a, "reset")["type"], "reset");
  ASSERT_EQ(next_of(b, "reset")["type"], "reset");

  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool hold = true;
    int waiting = 0;
  };
  auto gate = std::make_shared<Gate>();
  // Each call counts itself and wakes the test, then blocks until the gate opens and returns the
  // real time through platform::mtime_with_wal.
  set_store_time_reader([gate](const std::string& path) {
    std::unique_lock lock(gate->mutex);
    ++gate->waiting;
    gate->changed.notify_all();
    gate->changed.wait(lock, [&] { return !gate->hold; });
    return platform::mtime_with_wal(path);
  });
  auto open_gate = [gate] {
    {
      std::lock_guard lock(gate->mutex);
      gate->hold = false;
    }
    gate->changed.notify_all();
  };
  bool both_waiting = false;
  {
    // Waits up to 10 s for both watches to be inside the reader, so the store reads are known to
    // be blocked.
    std::unique_lock lock(gate->mutex);
    both_waiting = gate->changed.wait_for(lock, 10s, [&] { return gate->waiting >= 2; });
  }
  // The runtime's two threads must still run other work.
  auto other = std::async(std::launch::async, [this] {
    return rt.block_on([]() -> runtime::Task<int> { co_return 1; }());
  });
  const bool ran = other.wait_for(5s) == std::future_status::ready;
  // The gate opens before the checks, so a failed check still releases both blocked readers, and
  // the default reader then comes back.
  open_gate();
  set_store_time_reader({});
  EXPECT_TRUE(both_waiting) << "the two watches didn't look at their stores within 10 s";
  EXPECT_TRUE(ran) << "no runtime thread was free within 5 s while the stores hung";
  EXPECT_EQ(other.get(), 1);
}

// The hook runs inside the stream's first history read: it appends m2 and moves the store time.
// For m2 to come out, that write must count as a change at the first tick rather than being taken
// as already seen.
TEST_F(WatchSession, WriteDuringTheFirstReadIsReadAtTheFirstTick) {
  const auto id = chat_id();
  auto chat = watched_chat(id);
  auto messages = numbered(1);
  history_agent->set_history(history_of(messages));
  // The agent appends while the stream reads the history for the first time.
  history_agent->during_read = [this, chat, messages]() mutable {
    messages.push_back(text_message("m2", "late"));
    history_agent->set_history(history_of(messages));
    touch(chat);
  };
  auto s = watch(id);
  ASSERT_EQ(next_of(s, "reset")["messages"].size(), 1u);
  EXPECT_EQ(next_of(s, "message")["message"]["id"], "m2");
}

TEST_F(WatchSession, BusForwardsOnlyPermissionsAndRebuildsTheState) {
  const auto id = chat_id();
  watched_chat(id);
  history_agent->set_history(history_of(numbered(1)));
  // At 60 s the periodic rebuild never fires during the test, so any new state line comes from a
  // bus event.
  change_limits([](TurnLimits& l) { l.state_every = 60s; });  // only the bus rebuilds
  auto s = watch(id);
  ASSERT_EQ(next_of(s, "reset")["type"], "reset");

  bus::publish(id, events::done(id, 10, json::Value("end_turn")));
  bus::publish("another-chat", events::permission("another-chat", "p-x", i18n::Text::from("t"), "", {}));
  auto permission = events::permission(id, "p-test", i18n::Text::from("Run it?"), "ls", {});
  bus::publish(id, permission);
  // Only the chat's own permission is forwarded, unchanged; the done event and another chat's
  // permission produce no line.
  EXPECT_EQ(next(s), permission) << "the done event and other chats' events never go out";

  // A state change of the chat: the rebuilt state goes out once, as it differs.
  auto live = add_live(id);
  // Starting a turn changes the chat's state; the rebuilt state differs from the last one sent, so
  // it goes out once as "running".
  auto handle = start_turn(live.chat);
  auto state = next(s);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["type"], "state");
  EXPECT_EQ((*state)["state"], "running");
  // Unchanged state: nothing more is written.
  bus::publish(id, events::state(id, "running"));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(s.in.size(), 0u);
  live.session->end_turn(json::Value("end_turn"));
  (void)run(handle.join());
}

TEST_F(WatchSession, SlowGitReadIsParkedAndCollectedLater) {
  const auto id = chat_id();
  watched_chat(id);
  history_agent->set_history(history_of(numbered(1)));
  // git_every 0 asks for a read at every rebuild. git_wait 50 ms is well below the 600 ms read
  // below, so that read is parked rather than awaited.
  change_limits([](TurnLimits& l) {
    l.git_every = 0ms;  // read at every rebuild
    l.git_wait = 50ms;
  });
  auto s = watch(id);
  auto first = next(s);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["git"]["branch"], "branch-1");

  // The next reads take 600 ms: the state keeps branch-1 until a rebuild
  // after the parked read has ended collects branch-2.
  history_agent->worktree_delay = 600ms;
  history_agent->branch_number = 2;
  const auto changed_at = runtime::Clock::now();
  // branch-2 can only come from a rebuild after the parked 600 ms read has ended; the 550 ms bound
  // leaves room for timing slack.
  auto state = next_of(s, "state");
  EXPECT_EQ(state["git"]["branch"], "branch-2");
  EXPECT_GE(runtime::Clock::now() - changed_at, 550ms) << "not before the slow read ended";
  // Back to 0 so the worktree reads made while the test ends don't sleep.
  history_agent->worktree_delay = 0ms;
}

TEST_F(WatchSession, ModeIsReadOnlyForHeldChatsAndAgainOnlyWhenTheStoreChanges) {
  const auto id = chat_id();
  auto chat = watched_chat(id);
  history_agent->set_history(history_of(numbered(1)));
  history_agent->mode = "plan";
  auto s = watch(id);
  // While the chat isn't read-only the mode is null and is never read, even across several
  // rebuilds.
  EXPECT_EQ(next(s).value()["mode"], nullptr);
  std::this_thread::sleep_for(300ms);  // several rebuilds
  EXPECT_EQ(history_agent->mode_reads.load(), 0);

  // Once the chat is read-only the mode is read and sent ("plan"), then kept until the store's
  // time moves.
  chat.read_only = "terminal";
  put_chat(chat);
  auto state = next_of(s, "state");
  EXPECT_EQ(state["mode"], "plan");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(history_agent->mode_reads.load(), 1) << "cached while the store is unchanged";
  touch(chat);
  ASSERT_TRUE(eventually([&] { return history_agent->mode_reads.load() == 2; }));
}

TEST_F(WatchSession, QuietStreamPingsAndEndsWhenThePhoneGoes) {
  const auto id = chat_id();
  watched_chat(id);
  history_agent->set_history(history_of(numbered(1)));
  // At 200 ms the pings come soon after the reset.
  change_limits([](TurnLimits& l) { l.ping_every = 200ms; });
  auto s = watch(id, std::nullopt, "phone-quiet");
  ASSERT_EQ(next_of(s, "reset")["type"], "reset");
  EXPECT_TRUE(bus::is_subscribed("phone-quiet", id));
  EXPECT_EQ(next(s), events::ping());
  EXPECT_EQ(next(s), events::ping());
  s.in.close();
  // Closing the phone side ends the stream, and its bus subscription under the phone key goes
  // away.
  EXPECT_TRUE(eventually([&] { return !bus::is_subscribed("phone-quiet", id); }));
}

}  // namespace
}  // namespace tovix::hub
