/*
 * Tests interrupt_turn, close_live_chat and stop_live_chat on live chats from the TurnsTest
 * fixture, whose fake session counts interrupts, closes and yields and can be set to fail or delay
 * them. The ask helper files a permission request for the chat, keeps its permissionId for the
 * event checks, and returns the receiver of the session's answer. Each test then checks what the
 * session was told, the turn's outcome, and the chat's bus events reduced by briefs to type and
 * key. The fixture sets the interrupt and close waits to 200 ms, which the failing, hanging and
 * slow cases rely on.
 */
#include "hub/stopping.h"

#include "daemon/hub/turn_fixture.h"
#include "hub/permissions.h"
#include "runtime/task.h"

namespace tovix::hub {
namespace {

using Brief = std::pair<std::string, std::string>;

class StoppingTest : public TurnsTest {
 protected:
  // The sender goes into the question and the receiver is returned, so told() can tell a choice, a
  // cancelled request, and one that still waits apart.
  runtime::OneshotReceiver<std::optional<std::string>> ask(const LiveChatHandle& live) {
    auto [reply, answer] = runtime::oneshot<std::optional<std::string>>();
    agents::PermissionAsk question{i18n::Text::from("Edit?"), "", {}, std::move(reply)};
    last_permission = request_permission(rt.executor(), live, std::move(question)).at("permissionId");
    return std::move(answer);
  }

  std::string last_permission;
};

// With no turn started, the interrupt never reaches the session, and the pending permission
// request is left open.
TEST_F(StoppingTest, InterruptOfAnIdleChatDoesNothing) {
  const auto id = chat_id();
  auto [live, session] = add_live(id);
  auto answer = ask(live);
  run(interrupt_turn(live));
  EXPECT_EQ(session->interrupts, 0);
  EXPECT_TRUE(live->has_pending());
}

TEST_F(StoppingTest, InterruptStopsTheTurnAndKeepsTheSession) {
  const auto id = chat_id();
  auto [live, session] = add_live(id);
  auto turn = start_turn(live);
  auto answer = ask(live);

  run(interrupt_turn(live));
  EXPECT_EQ(session->interrupts, 1);
  EXPECT_FALSE(live->any_turn_running());  // it returned once the turn was down
  EXPECT_TRUE(session->is_open());
  // kNoChoice means the request was closed without any choice being given.
  EXPECT_EQ(told(answer), kNoChoice);
  auto outcome = run(turn.join());
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ(**outcome, "cancelled");
  // The events run in this order: the turn runs, the ask switches the chat to needsYou and
  // publishes the request, the cancelled request returns the state to running, and the turn's end
  // publishes idle.
  EXPECT_EQ(briefs(published(id)), (std::vector<Brief>{{"state", "running"},
                                                       {"state", "needsYou"},
                                                       {"permission", last_permission},
                                                       {"state", "running"},
                                                       {"permission_resolved", "cancelled"},
                                                       {"state", "idle"}}));
}

// With own_turn set, the interrupt does not end the turn, so interrupt_turn must return after the
// 200 ms settle time. A failed interrupt logs its error with newlines escaped as \n, and a hung
// one logs nothing.
TEST_F(StoppingTest, AnInterruptThatFailsOrHangsIsWaitedForOnlySoLong) {
  struct Case {
    std::string name;
    std::optional<std::string> error;
    std::chrono::milliseconds delay;
    std::string log;
  };
  for (const auto& c : std::vector<Case>{
           {"fails", "no such turn\nsecond line", 0ms, "[turns] couldn't stop the turn in {}: no such turn\\nsecond line\n"},
           {"hangs", {}, 1h, ""},
       }) {
    SCOPED_TRACE(c.name);
    const auto id = chat_id(c.name);
    auto [live, session] = add_live(id);
    session->own_turn = true;  // the agent's own turn, which the interrupt doesn't end
    if (c.error) session->interrupt_error = i18n::Text::from(*c.error);
    session->interrupt_delay = c.delay;
    testing::internal::CaptureStdout();
    run(interrupt_turn(live));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(session->interrupts, 1);
    EXPECT_TRUE(session->own_turn);  // gave up after the settle time
    if (c.log.empty()) {
      EXPECT_EQ(out.find("[turns]"), std::string::npos) << out;
    } else {
      std::string line = c.log;
      // The "{}" in the expected line stands for the chat id, which is only known per case.
      line.replace(line.find("{}"), 2, id);
      EXPECT_NE(out.find(line), std::string::npos) << out;
    }
  }
}

TEST_F(StoppingTest, CloseCancelsRequestsThenGoesIdle) {
  const auto id = chat_id();
  auto [live, session] = add_live(id);
  auto turn = start_turn(live);
  auto answer = ask(live);
  // This drains the events so far, so that only those caused by the close are checked below.
  published(id);

  run(close_live_chat(live));
  EXPECT_EQ(session->closes, 1);
  EXPECT_FALSE(session->is_open());
  EXPECT_FALSE(live->turn_running);
  EXPECT_EQ(told(answer), kNoChoice);
  auto outcome = run(turn.join());
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ(**outcome, "cancelled");
  // Settling the request leaves the turn's "running" until the close clears it;
  // the turn's own end then finds the chat idle already.
  EXPECT_EQ(briefs(published(id)), (std::vector<Brief>{{"state", "running"},
                                                       {"permission_resolved", "cancelled"},
                                                       {"state", "idle"}}));
}

// For both stop and close, a session whose close takes an hour is given up after the 200 ms close
// wait, and the wait is logged. Stop yields the session instead of closing it, while close calls
// close once.
TEST_F(StoppingTest, ASessionThatWontCloseIsLeftBehind) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop" : "close");
    const auto id = chat_id(stop ? "-stop" : "-close");
    auto [live, session] = add_live(id);
    session->close_delay = 1h;
    testing::internal::CaptureStdout();
    run(stop ? stop_live_chat(live) : close_live_chat(live));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[turns] " + id + "'s process didn't stop within 0.2 s\n"), std::string::npos) << out;
    EXPECT_EQ(session->closes, stop ? 0 : 1);
    EXPECT_EQ(session->yields, stop ? 1 : 0);
    EXPECT_TRUE(session->is_open());  // still closing on its own task
  }
}

}  // namespace
}  // namespace tovix::hub
