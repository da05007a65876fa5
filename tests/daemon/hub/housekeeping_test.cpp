/*
 * Tests the hub's housekeeping tasks on top of StreamTest. These are the sweep that closes live
 * sessions that are no longer needed, the pass that stops an agent's own turn when its chat is
 * opened elsewhere, retiring one agent's sessions after its start command changed, and closing
 * every session at shutdown. Each test registers live chats backed by FakeTurnDriver sessions and
 * adjusts their flags, last-used times or holder. It then runs one pass and checks the close and
 * yield counters, which chats stay in the live map and the log lines the pass printed.
 */
#include "hub/housekeeping.h"

#include "daemon/hub/stream_fixture.h"
#include "roster/roster.h"
#include "runtime/task.h"

namespace tovix::hub {
namespace {

class HousekeepingTest : public StreamTest {
 protected:
  // A live chat of `agent` in the map, with its scripted session.
  Live live_of(std::shared_ptr<test::TurnAgent> owner, std::string_view suffix) {
    // The chat is first added to the fixture's chat list under its id and then registered as live.
    // Registration must return null for each fresh id.
    const auto id = chat_id(suffix);
    add_chat(id);
    auto session = std::make_shared<test::FakeTurnDriver>(id);
    auto live = LiveChat::create(std::move(owner), session);
    EXPECT_EQ(register_live_chat(live), nullptr);
    return {live, session};
  }
  Live live_of(std::string_view suffix) { return live_of(turn_agent, suffix); }

  // Runs one pass of a housekeeping task; the log it wrote.
  std::string pass(runtime::Task<void> task) {
    // Stdout is captured only while the task runs, so the returned text holds just this pass's
    // log.
    testing::internal::CaptureStdout();
    run(std::move(task));
    return testing::internal::GetCapturedStdout();
  }
};

// With the agent's idle limit at 0 seconds, a chat last used 3 minutes ago is closed and logged as
// idle for 3m. An exited process is closed whatever its last use. A session running its own turn
// is kept although it is equally old.
TEST_F(HousekeepingTest, TheSweepClosesSessionsNobodyWantsAndKeepsTheOthers) {
  turn_agent->idle = std::chrono::seconds(0);
  auto idle = live_of("-idle");
  idle.chat->set_last_used(LiveChat::Clock::now() - std::chrono::minutes(3));
  auto exited = live_of("-exited");
  exited.session->open = false;
  auto running = live_of("-running");
  running.chat->set_last_used(LiveChat::Clock::now() - std::chrono::minutes(3));
  running.session->own_turn = true;

  auto out = pass(sweep_pass());
  EXPECT_EQ(idle.session->closes, 1);
  EXPECT_EQ(exited.session->closes, 1);
  EXPECT_NE(out.find("[turns] closed conversation " + idle.chat->chat_id + ": idle for 3m (background tasks: none)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[turns] closed conversation " + exited.chat->chat_id + ": its process exited"), std::string::npos)
      << out;
  EXPECT_FALSE(live_chat(idle.chat->chat_id));
  EXPECT_EQ(live_chat(running.chat->chat_id), running.chat);
  EXPECT_EQ(running.session->closes, 0);
}

// Marking the stored chat as in use by the app makes the sweep close the live session with the
// reason taken back by the app.
TEST_F(HousekeepingTest, TheSweepGivesAChatBackToTheAppThatTookIt) {
  auto live = live_of("");
  auto chat = add_chat(live.chat->chat_id);
  chat.in_use_on_mac = true;
  put_chat(chat);
  auto out = pass(sweep_pass());
  EXPECT_EQ(live.session->closes, 1);
  EXPECT_NE(out.find(": taken back by the app"), std::string::npos) << out;
}

// Both agents report the app as holder. Only the watched chat has its turn yielded, is logged and
// leaves the live map. The agent with skip_watch set is left alone, and so is a chat with
// turn_running set.
TEST_F(HousekeepingTest, TheAgentsOwnTurnStopsWhenTheChatIsOpenedElsewhere) {
  auto skipping = std::make_shared<test::TurnAgent>();
  skipping->agent_id = "skipping";
  skipping->skip_watch = true;
  skipping->holder_byte = agents::holder::kApp;
  // Both agents are registered so the pass can look up the skipping agent by its id.
  roster::set_extra_agents({turn_agent, skipping});

  auto watched = live_of("-watched");
  watched.session->own_turn = true;
  auto skipped = live_of(skipping, "-skipped");
  skipped.session->own_turn = true;
  auto phone_turn = live_of("-phone");
  phone_turn.session->own_turn = true;
  phone_turn.chat->turn_running = true;  // a phone turn: its own pump watches it
  // The holder is set after the chats are registered and before the pass reads it.
  turn_agent->holder_byte = agents::holder::kApp;

  auto out = pass(opened_elsewhere_pass());
  EXPECT_EQ(watched.session->yields, 1);
  EXPECT_NE(out.find("[turns] " + watched.chat->chat_id + " was opened elsewhere (app): stopping the agent's own turn"),
            std::string::npos)
      << out;
  EXPECT_FALSE(live_chat(watched.chat->chat_id));
  EXPECT_EQ(skipped.session->yields, 0);
  EXPECT_EQ(phone_turn.session->yields, 0);
  EXPECT_TRUE(live_chat(skipped.chat->chat_id));
}

// Retiring agent scripted leaves the chat of agent other untouched. Its idle chat leaves the map
// at once and is closed by a separate task. Its busy chat stays, with command_changed set, until a
// later sweep finds it idle.
TEST_F(HousekeepingTest, RetiringClosesIdleSessionsAndMarksBusyOnes) {
  auto other_agent = std::make_shared<test::TurnAgent>();
  other_agent->agent_id = "other";
  auto idle = live_of("-idle");
  auto busy = live_of("-busy");
  busy.chat->turn_running = true;
  auto other = live_of(other_agent, "-other");

  testing::internal::CaptureStdout();
  run(retire_agent_sessions("scripted"));
  EXPECT_FALSE(live_chat(idle.chat->chat_id));  // out of the map at once
  (void)run(lock_chat(idle.chat->chat_id));  // the close task holds the chat's lock to its end
  EXPECT_EQ(idle.session->closes, 1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[turns] closed conversation " + idle.chat->chat_id + ": its agent's start command changed"),
            std::string::npos)
      << out;
  EXPECT_EQ(live_chat(busy.chat->chat_id), busy.chat);
  EXPECT_TRUE(busy.chat->command_changed);
  EXPECT_FALSE(other.chat->command_changed);
  EXPECT_EQ(live_chat(other.chat->chat_id), other.chat);
  // Once idle, the sweep closes the marked one.
  busy.chat->turn_running = false;
  auto swept = pass(sweep_pass());
  EXPECT_EQ(busy.session->closes, 1);
  EXPECT_NE(swept.find(": its agent's start command changed"), std::string::npos) << swept;
}

// Shutdown closes sessions whether or not a turn is running, and it empties the live map.
TEST_F(HousekeepingTest, ShutdownClosesEverySession) {
  auto a = live_of("-a");
  auto b = live_of("-b");
  b.chat->turn_running = true;
  run(close_all_live_sessions());
  EXPECT_EQ(a.session->closes, 1);
  EXPECT_EQ(b.session->closes, 1);
  EXPECT_TRUE(live_chat_ids().empty());
}

}  // namespace
}  // namespace tovix::hub
