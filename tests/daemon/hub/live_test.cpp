#include "hub/live.h"

#include <memory>

#include "daemon/hub/turn_fixture.h"
#include "hub/index.h"
#include "hub/refusals.h"
#include "roster/roster.h"

namespace tovix::hub {
namespace {

using Brief = std::pair<std::string, std::string>;

TEST_F(TurnsTest, ChatStatePublishesOnlyChanges) {
  const auto id = chat_id();
  auto [live, session] = add_live(id);

  chat_state(*live);  // idle without an entry: nothing to say
  live->turn_running = true;
  chat_state(*live);
  chat_state(*live);  // still running: said once
  EXPECT_EQ(chat_states().at(id), "running");

  auto [reply, answer] = runtime::oneshot<std::optional<std::string>>();
  live->add_pending("p-test", PendingPermission{json::Value::object(), std::move(reply)});
  chat_state(*live);
  live->take_pending("p-test");
  live->turn_running = false;
  chat_state(*live);  // needsYou -> idle: said, and the entry goes
  EXPECT_FALSE(chat_states().contains(id));

  EXPECT_EQ(briefs(published(id)),
            (std::vector<Brief>{{"state", "running"}, {"state", "needsYou"}, {"state", "idle"}}));
}

TEST_F(TurnsTest, AReplacedLiveChatPublishesNothing) {
  const auto id = chat_id();
  auto [old_live, old_session] = add_live(id);
  ASSERT_TRUE(remove_live_chat_if_current(id, *old_live));
  old_live->turn_running = true;
  chat_state(*old_live);  // removed but not replaced: it still speaks for the chat
  auto [live, session] = add_live(id);
  old_live->turn_running = false;
  chat_state(*old_live);  // replaced: silent
  EXPECT_EQ(briefs(published(id)), (std::vector<Brief>{{"state", "running"}}));
  EXPECT_EQ(chat_states().at(id), "running");
  EXPECT_FALSE(remove_live_chat_if_current(id, *old_live));
  EXPECT_EQ(live_chat(id), live);
}

TEST_F(TurnsTest, ClaimTurnOnlyOnTheCurrentRecord) {
  const auto id = chat_id();
  auto [live, session] = add_live(id);
  EXPECT_EQ(claim_turn(*live), TurnClaim::claimed);
  EXPECT_EQ(claim_turn(*live), TurnClaim::already_running);
  auto [stray, stray_session] = add_live(id, /*put=*/false);
  EXPECT_EQ(claim_turn(*stray), TurnClaim::not_current);
  EXPECT_FALSE(stray->turn_running);
  EXPECT_EQ(briefs(published(id)), (std::vector<Brief>{{"state", "running"}}));
  EXPECT_EQ(register_live_chat(stray), live);  // the map keeps the first
}

TEST_F(TurnsTest, RecentTurnsKeepOneHour) {
  const auto kept = chat_id("-kept");
  const auto dropped = chat_id("-dropped");
  const auto now = chat_id("-now");
  const std::int64_t t = 10'000'000;
  record_turn_end(dropped, t - 3'600'000);
  record_turn_end(kept, t - 3'599'999);
  record_turn_end(now, t);  // prunes the one older than an hour
  auto ours = [&](std::int64_t since) {
    std::set<std::string> ids;
    for (const auto& id : recent_turn_ids(since)) {
      if (id == kept || id == dropped || id == now) ids.insert(id);
    }
    return ids;
  };
  EXPECT_EQ(ours(t - 3'600'000), (std::set<std::string>{kept, now}));
  EXPECT_EQ(ours(t), (std::set<std::string>{now}));
}

TEST_F(TurnsTest, ChatLockIsSharedWhileHeldAndDroppedWhenUnused) {
  const auto id = chat_id();
  std::weak_ptr<runtime::AsyncMutex> first;
  run([](std::string id, std::weak_ptr<runtime::AsyncMutex>& first) -> runtime::Task<void> {
    HeldChatLock held = co_await lock_chat(id);
    auto again = chat_lock(id);
    EXPECT_TRUE(again->is_locked());
    first = again;
  }(id, first));
  EXPECT_FALSE(first.expired());  // still in the map until the next call prunes it
  chat_lock(chat_id("-other"));
  EXPECT_TRUE(first.expired());
}

TEST_F(TurnsTest, CloseReasons) {
  using namespace std::chrono;
  const auto now = LiveChat::Clock::now();
  struct Case {
    std::string name;
    seconds idle;                       // since last_used
    std::optional<seconds> task_age;    // newest background task
    std::optional<seconds> activity;    // since the session's last activity
    bool taken_back = false, phone_turn = false, own_turn = false, closed = false, changed = false;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"idle at the limit", 600s, {}, {}, false, false, false, false, false, {}},
      {"idle past the limit", 601s, {}, {}, false, false, false, false, false, "idle for 10m (background tasks: none)"},
      {"recent activity", 4000s, {}, 30s, false, false, false, false, false, {}},
      {"task just under six hours", 90000s, 21599s, {}, false, false, false, false, false, {}},
      {"task six hours old", 90000s, 21600s, {}, false, false, false, false, false,
       "idle for 1500m (background tasks: newest started 360m ago)"},
      {"taken back while idle", 1s, {}, {}, true, false, false, false, false, "taken back by the app"},
      {"taken back during a phone turn", 9000s, {}, {}, true, true, false, false, false, {}},
      {"agent's own turn", 9000s, {}, {}, false, false, true, true, false, {}},
      {"process exited", 1s, {}, {}, false, false, false, true, false, "its process exited"},
      {"start command changed", 1s, {}, {}, false, false, false, false, true, "its agent's start command changed"},
  };
  agent->idle = 600s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = chat_id();
    auto [live, session] = add_live(id, false);
    live->set_last_used(now - c.idle);
    if (c.task_age) session->newest_task = now - *c.task_age;
    if (c.activity) session->last_activity = now - *c.activity;
    live->turn_running = c.phone_turn;
    session->own_turn = c.own_turn;
    session->open = !c.closed;
    live->command_changed = c.changed;
    std::unordered_set<std::string> taken_back;
    if (c.taken_back) taken_back.insert(id);
    auto got = live_session_close_reason(taken_back, id, *live, now);
    if (!c.reason) {
      EXPECT_EQ(got, std::nullopt);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->first, id);
      EXPECT_EQ(got->second, *c.reason);
    }
  }
}

TEST_F(TurnsTest, LookupsReadTheLiveSession) {
  const auto id = chat_id();
  model::ChatSummary chat;
  chat.id = id;
  EXPECT_EQ(phone_chat_summary(id), std::nullopt);
  EXPECT_EQ(live_background_tasks(id), std::nullopt);
  EXPECT_EQ(live_prompt_suggestion(chat), std::nullopt);

  auto [live, session] = add_live(id);
  session->suggestion = "run the tests";
  session->tasks = std::vector<model::Task>{model::Task{"t1", "bash", "npm test", {}, {}, {}}};
  live->set_store_time(StoreTime{100, 5});
  EXPECT_EQ(live_prompt_suggestion(chat), "run the tests");
  ASSERT_TRUE(live_background_tasks(id));
  EXPECT_EQ(live_background_tasks(id)->at(0).id, "t1");
  EXPECT_EQ(live_store_times().at(id), (StoreTime{100, 5}));
  EXPECT_EQ(phone_chat_summary(id), std::nullopt);  // idle: no chat state

  live->turn_running = true;
  chat_state(*live);
  EXPECT_EQ(live_prompt_suggestion(chat), std::nullopt);
  EXPECT_FALSE(live_store_times().contains(id));  // a turn may be writing the store
  auto summary = phone_chat_summary(id);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->agent, "fake");
  EXPECT_EQ(summary->state, "running");
  EXPECT_EQ(summary->source, "phone");
  EXPECT_TRUE(summary->title.empty());

  HubIndex index;
  model::ChatSummary listed;
  listed.id = id;
  listed.title = "Listed";
  index.chats.push_back(listed);
  auto found = lookup_chat(id, index);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->title, "Listed");
  EXPECT_EQ(found->state, "running");
  EXPECT_EQ(lookup_chat("not-listed", index), std::nullopt);

  live->turn_running = false;
  chat.read_only = "terminal";
  EXPECT_EQ(live_prompt_suggestion(chat), std::nullopt);
  session->open = false;
  EXPECT_EQ(live_background_tasks(id), std::nullopt);
  EXPECT_FALSE(live_store_times().contains(id));
}

TEST_F(TurnsTest, ContinueRefusals) {
  model::ChatSummary two, held, plain;
  two.id = chat_id("-two");
  held.id = chat_id("-held");
  held.agent = "claude";
  plain.id = chat_id("-plain");
  auto index = std::make_shared<HubIndex>();
  index->ambiguous_chats.insert(two.id);
  index->open_on_mac[held.id] = agents::holder::kTerminal;
  store_hub_index(index);

  auto refused = continue_refusal(two);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, "busy");
  EXPECT_EQ(refused->english(),
            "This chat is in the folders of two agents on your Mac, so Tovix can't tell which one to continue. "
            "Continue it on your Mac.");
  refused = continue_refusal(held);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, "busy");
  const auto claude = roster::agent_by_id("claude");
  EXPECT_EQ(refused->english(), "Tovix can't tell right now whether " + claude->app_text().to_string() +
                                    " on your Mac is using this chat. Try again in a moment.");
  EXPECT_EQ(continue_refusal(plain), std::nullopt);
  store_hub_index(nullptr);
}

TEST_F(TurnsTest, RefusalTextsNameTheAgent) {
  EXPECT_EQ(busy_text(*agent).to_string(), "Fake is working in this chat. Try again when it's done.");
  EXPECT_EQ(fork_first_turn_text(*agent).to_string(),
            "Fake is still on this chat's first turn, so there's nothing to fork yet. Try again when it's done.");
  EXPECT_EQ(fork_turn_start_text(*agent).render(i18n::Lang::English),
            "Can't tell where Fake's running turn starts in this chat. Try again when it's done.");
}

}  // namespace
}  // namespace tovix::hub
