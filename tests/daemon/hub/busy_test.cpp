/*
 * Covers the busy checks run before acting on a chat. agent_availability turns an agent's status
 * into a refusal, and a thrown probe becomes "unknown". check_chat_busy and ensure_chat_free
 * refuse with "busy" while a phone turn is claimed or the user's own turn runs, and close an idle
 * session otherwise. close_opened_elsewhere ends the session in every case: it interrupts a phone
 * turn, yields an own turn, withdraws a pending permission question and logs the reason. The
 * TurnsTest fixture supplies add_live, run, published and briefs; the last test races two sends
 * through the chat lock.
 */
#include "hub/busy.h"

#include <stdexcept>

#include "daemon/hub/turn_fixture.h"
#include "hub/permissions.h"
#include "hub/stopping.h"
#include "runtime/task.h"

namespace tovix::hub {
namespace {

using Brief = std::pair<std::string, std::string>;

// An agent whose status can't be read.
class BrokenAgent : public test::FakeAgent {
 public:
  // The status probe throws, so availability has to handle an exception rather than a state.
  agents::AgentStatus status() const override { throw std::runtime_error("status probe crashed"); }
};

using BusyTest = TurnsTest;

TEST_F(BusyTest, AgentAvailability) {
  using agents::AgentState;
  struct Case {
    AgentState state;
    bool has_problem;
    std::optional<std::string> code;
  };
  // Only not_installed, signed_out and problem refuse, and only when a problem is set; the problem
  // text becomes the message. ready refuses nothing. unsure and checking refuse nothing even with
  // a problem set.
  for (const auto& c : std::vector<Case>{
           {AgentState::ready, false, {}},
           {AgentState::not_installed, false, {}},
           {AgentState::not_installed, true, "unavailable"},
           {AgentState::signed_out, true, "unavailable"},
           {AgentState::problem, true, "unavailable"},
           {AgentState::unsure, true, {}},
           {AgentState::checking, true, {}},
       }) {
    SCOPED_TRACE(std::string(agents::state_name(c.state)) + (c.has_problem ? " with a problem" : ""));
    agent->agent_status.state = c.state;
    agent->agent_status.problem = c.has_problem ? std::optional(i18n::Text::from("It broke.")) : std::nullopt;
    auto refused = run(agent_availability(agent));
    if (!c.code) {
      EXPECT_EQ(refused, std::nullopt);
    } else {
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->code, *c.code);
      EXPECT_EQ(refused->english(), "It broke.");
    }
  }
  auto refused = run(agent_availability(std::make_shared<BrokenAgent>()));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, "unknown");
  EXPECT_EQ(refused->english(), "status probe crashed");
}

TEST_F(BusyTest, BusyWhileAnyTurnRuns) {
  const auto no_live = chat_id("-none");
  // With no live chat, the check answers false and ensure_chat_free has nothing to refuse.
  auto checked = run(check_chat_busy(no_live));
  ASSERT_TRUE(checked);
  EXPECT_FALSE(*checked);
  EXPECT_EQ(run(ensure_chat_free(no_live)), std::nullopt);

  for (bool phone : {true, false}) {
    SCOPED_TRACE(phone ? "phone turn just claimed" : "the user's own turn on the Mac");
    const auto id = chat_id(phone ? "-phone" : "-own");
    auto [live, session] = add_live(id);
    if (phone) {
      // A claimed turn counts as busy even before the agent has started.
      ASSERT_EQ(claim_turn(*live), TurnClaim::claimed);  // the agent hasn't even begun
    } else {
      session->own_turn = true;
    }
    auto busy = run(check_chat_busy(id));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, "busy");
    EXPECT_EQ(busy.error().english(), "Fake is working in this chat. Try again when it's done.");
    EXPECT_EQ(run(ensure_chat_free(id))->code, "busy");
    // A busy refusal leaves the live chat registered and unclosed, and releases the chat lock.
    EXPECT_EQ(live_chat(id), live);  // untouched
    EXPECT_EQ(session->closes, 0);
    EXPECT_FALSE(chat_lock(id)->is_locked());
  }
}

TEST_F(BusyTest, AnIdleSessionIsClosedFirst) {
  const auto id = chat_id();
  auto [live, session] = add_live(id);
  session->close_delay = 30ms;
  testing::internal::CaptureStdout();
  // The close takes 30 ms. The live chat is gone and closed once ensure_chat_free returns, so it
  // waits for the close.
  EXPECT_EQ(run(ensure_chat_free(id)), std::nullopt);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(live_chat(id), nullptr);
  EXPECT_EQ(session->closes, 1);
  EXPECT_FALSE(session->is_open());  // closed by the time it accepts
  EXPECT_NE(out.find("[turns] closed " + id + ": no longer needed\n"), std::string::npos) << out;
}

TEST_F(BusyTest, TwoChecksOfOneIdleChat) {
  const auto id = chat_id();
  auto [live, session] = add_live(id);
  session->close_delay = 50ms;
  // The first check yields true and the second yields false. The session is closed exactly once,
  // and it is no longer open when the second check returns.
  auto [first_open, second_live] = run([](std::string id, FakeTurnDriver& s) -> runtime::Task<std::pair<bool, bool>> {
    auto first = co_await check_chat_busy(id);
    EXPECT_TRUE(first && *first);
    // The first close still holds the chat's lock: the second check waits for it.
    auto second = co_await check_chat_busy(id);
    bool still_open = s.is_open();
    EXPECT_TRUE(second);
    co_return std::pair{still_open, second && *second};
  }(id, *session));
  EXPECT_FALSE(first_open);
  EXPECT_FALSE(second_live);
  EXPECT_EQ(session->closes, 1);
}

TEST_F(BusyTest, OpenedElsewhereEndsTheSessionWhateverItDoes) {
  struct Case {
    std::string name;
    bool phone_turn, own_turn;
    int interrupts, closes, yields;
  };
  // The phone turn gets one interrupt, then one close, because interrupt_ends_turn is false. The
  // own turn gets one yield and no close. The idle session gets one close. All three end up
  // removed, not open, and logged.
  for (const auto& c : std::vector<Case>{
           {"phone turn", true, false, 1, 1, 0},
           {"own turn", false, true, 0, 0, 1},
           {"idle", false, false, 0, 1, 0},
       }) {
    SCOPED_TRACE(c.name);
    const auto id = chat_id(c.phone_turn ? "-phone" : c.own_turn ? "-own" : "-idle");
    auto [live, session] = add_live(id);
    session->interrupt_ends_turn = false;  // only the close ends it
    std::optional<runtime::JoinHandle<agents::TurnOutcome>> turn;
    if (c.phone_turn) {
      turn = start_turn(live);
    }
    session->own_turn = c.own_turn;
    testing::internal::CaptureStdout();
    run(close_opened_elsewhere(id));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(live_chat(id), nullptr);
    EXPECT_EQ(session->interrupts, c.interrupts);
    EXPECT_EQ(session->closes, c.closes);
    EXPECT_EQ(session->yields, c.yields);
    EXPECT_FALSE(session->is_open());
    EXPECT_NE(out.find("[turns] closed " + id + ": open in another process\n"), std::string::npos) << out;
    if (turn) {
      // The phone turn still joins successfully after the session is ended under it.
      EXPECT_TRUE(run(turn->join()));
    }
  }
  // A chat that was never live just returns.
  run(close_opened_elsewhere(chat_id("-never-live")));  // nothing to do
}

TEST_F(BusyTest, ChatClosedWhileATurnWaitsForPermission) {
  const auto id = chat_id();
  auto [live, session] = add_live(id);
  auto [stream, lines] = runtime::mpsc_channel<json::Value>(16);
  // The turn's lines go to this channel with a capacity of 16, so the permission_resolved line can
  // be read back with try_recv.
  live->set_turn_sender(stream);
  auto turn = start_turn(live);
  auto [reply, answer] = runtime::oneshot<std::optional<std::string>>();
  auto asked = request_permission(rt.executor(), live,
                                  agents::PermissionAsk{i18n::Text::from("Write?"), "a.txt", {}, std::move(reply)});
  published(id);

  testing::internal::CaptureStdout();
  run(close_opened_elsewhere(id));
  testing::internal::GetCapturedStdout();

  // The question was withdrawn, the turn ended, and the chat is nobody's in the daemon.
  EXPECT_EQ(told(answer), kNoChoice);
  auto outcome = run(turn.join());
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ(**outcome, "cancelled");
  EXPECT_EQ(live_chat(id), nullptr);
  EXPECT_FALSE(chat_states().contains(id));
  auto line = lines.try_recv();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->at("type"), "permission_resolved");
  auto seen = briefs(published(id));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), (Brief{"state", "running"}));
  EXPECT_EQ(seen[1], (Brief{"permission_resolved", "cancelled"}));
  EXPECT_EQ(seen.back(), (Brief{"state", "idle"}));
  // A late answer finds nothing to settle.
  EXPECT_FALSE(answer_permission(*live, asked.at("permissionId").get<std::string>(), "allow"));
}

// Two messages for one chat at once, as send_message takes them: under the
// chat's lock each finds or starts the session, then claims the turn.
TEST_F(BusyTest, TwoSendsRaceForOneChat) {
  const auto id = chat_id();
  std::atomic<int> starts{0};
  std::vector<std::shared_ptr<FakeTurnDriver>> sessions(2);
  // send holds the chat lock while it finds or starts the session. It sleeps 20 ms before
  // registering, so the second send must wait on the lock. If register_live_chat reports an
  // existing chat, that chat is used instead. The lock is dropped before claim_turn.
  auto send = [](std::string id, std::shared_ptr<test::FakeAgent> agent, std::atomic<int>& starts,
                 std::shared_ptr<FakeTurnDriver>& made) -> runtime::Task<TurnClaim> {
    LiveChatHandle live;
    {
      HeldChatLock held = co_await lock_chat(id);
      live = live_chat(id);
      if (!live) {
        ++starts;
        co_await runtime::sleep_for(20ms);  // the agent takes a while to start
        made = std::make_shared<FakeTurnDriver>(id);
        live = LiveChat::create(agent, made);
        if (auto found = register_live_chat(live)) live = found;
      }
    }
    co_return claim_turn(*live);
  };
  // Both sends are spawned on one executor and joined in order.
  auto claims = run([](auto send, std::string id, std::shared_ptr<test::FakeAgent> agent, std::atomic<int>& starts,
                       std::vector<std::shared_ptr<FakeTurnDriver>>& sessions)
                        -> runtime::Task<std::pair<TurnClaim, TurnClaim>> {
    auto executor = co_await runtime::asio::this_coro::executor;
    auto a = runtime::spawn(executor, send(id, agent, starts, sessions[0]));
    auto b = runtime::spawn(executor, send(id, agent, starts, sessions[1]));
    auto first = co_await a.join();
    auto second = co_await b.join();
    co_return std::pair{*first, *second};
  }(send, id, agent, starts, sessions));

  EXPECT_EQ(starts, 1);  // the second waited for the lock and found the first's session
  // A multiset is used because which send claims first is not fixed.
  std::multiset<TurnClaim> got{claims.first, claims.second};
  EXPECT_EQ(got, (std::multiset<TurnClaim>{TurnClaim::claimed, TurnClaim::already_running}));
  auto live = live_chat(id);
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->turn_running);
  EXPECT_EQ(run(check_chat_busy(id)).error().code, "busy");
  // Only the winning claim publishes a state brief; the already_running claim publishes nothing.
  EXPECT_EQ(briefs(published(id)), (std::vector<Brief>{{"state", "running"}}));
}

}  // namespace
}  // namespace tovix::hub
