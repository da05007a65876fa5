#include "hub/send.h"

#include <sys/stat.h>

#include "daemon/hub/stream_fixture.h"
#include "hub/turn_limits.h"
#include "roster/roster.h"
#include "runtime/task.h"

namespace tovix::hub {
namespace {

class SendTest : public StreamTest {
 protected:
  // One send_message on a task of its own; the test reads its stream.
  Stream send(const std::string& chat_id, std::string text = "hi", std::optional<std::string> request_id = {}) {
    Stream s = stream();
    core::MessageInput message;
    message.text = std::move(text);
    runtime::spawn(rt.executor(), handle_send_message(chat_id, std::move(message), {}, std::move(request_id), s.out));
    s.out = {};
    return s;
  }

  // The debug status line's session note: "Session reused", "Session started (N ms)", ...
  static std::string session_note(const std::vector<json::Value>& lines) {
    for (const auto& line : lines) {
      if (line.value("type", "") == "status" && line.value("level", "") == "debug") {
        auto text = line.at("text").get<std::string>();
        return text.substr(0, text.find(" \u00b7 "));
      }
    }
    return {};
  }
  static std::string without_ms(std::string note) {
    auto open = note.find(" (");
    return open == std::string::npos ? note : note.substr(0, open);
  }

  // Sends a message and plays the turn to its end; the session note of the turn.
  std::string turn(const std::string& chat_id) {
    Stream s = send(chat_id);
    auto session = eventually([&] {
      auto live = live_chat(chat_id);
      auto* fake = live ? dynamic_cast<test::FakeTurnDriver*>(live->session.get()) : nullptr;
      return fake && fake->in_turn() && fake->end_turn(json::Value("end_turn"));
    });
    EXPECT_TRUE(session);
    std::vector<json::Value> lines;
    EXPECT_EQ(types_until(s, "done", &lines).back(), "done");
    EXPECT_TRUE(ended(s));
    return session_note(lines);
  }

  static void set_mtime(const std::string& path, std::int64_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  static json::Value refusal(std::string_view code, std::string_view english) {
    json::Value line = json::Value::object();
    line["code"] = code;
    line["message"] = english;
    line["type"] = "error";
    return line;
  }
};

TEST_F(SendTest, AnUnknownChatGetsOneLine) {
  Stream s = send(chat_id());
  EXPECT_EQ(rendered(s), refusal("unknown_chat", "This chat doesn't exist on the Mac anymore."));
  EXPECT_TRUE(ended(s));
}

TEST_F(SendTest, TheSessionIsStartedReusedAndRestartedWithItsReason) {
  const auto id = chat_id();
  auto chat = add_chat(id);
  test::write_file(chat.store_path, "{}\n");
  set_mtime(chat.store_path, 1'700'000'000);

  EXPECT_EQ(without_ms(turn(id)), "Session started");
  EXPECT_EQ(turn(id), "Session reused");
  ASSERT_TRUE(live_chat(id));
  EXPECT_FALSE(live_chat(id)->turn_running);
  EXPECT_EQ(chat_states().count(id), 0u);  // idle again
  EXPECT_EQ(turn_agent->starts, 1);

  // The session's own turn wrote to the store: that is no change made elsewhere.
  set_mtime(chat.store_path, 1'700'000'010);
  turn_agent->last_session()->store_written = true;
  EXPECT_EQ(turn(id), "Session reused");

  // Another program changed the store (its "-wal" counts too).
  test::write_file(chat.store_path + "-wal", "");
  set_mtime(chat.store_path + "-wal", 1'700'000'020);
  auto first = turn_agent->last_session();
  EXPECT_EQ(without_ms(turn(id)), "Session restarted: the chat changed elsewhere");
  EXPECT_EQ(first->closes, 1);

  // Both reasons: the change elsewhere wins.
  set_mtime(chat.store_path + "-wal", 1'700'000'030);
  live_chat(id)->command_changed = true;
  EXPECT_EQ(without_ms(turn(id)), "Session restarted: the chat changed elsewhere");

  live_chat(id)->command_changed = true;
  EXPECT_EQ(without_ms(turn(id)), "Session restarted: its start command changed");

  turn_agent->last_session()->open = false;  // its process ended
  EXPECT_EQ(without_ms(turn(id)), "Session restarted");
  EXPECT_EQ(turn_agent->starts, 5);
}

TEST_F(SendTest, ASecondMessageWhileTheTurnRunsIsBusy) {
  const auto id = chat_id();
  add_chat(id);
  Stream first = send(id);
  auto session = session_in_turn();
  ASSERT_TRUE(session);

  Stream second = send(id);
  EXPECT_EQ(rendered(second), refusal("busy", "Scripted is already working on a message in this chat."));
  EXPECT_TRUE(ended(second));

  // The running turn goes on undisturbed.
  session->emit(agents::turn_event::Text{"still here"});
  session->end_turn(json::Value("end_turn"));
  auto types = types_until(first, "done");
  EXPECT_NE(std::find(types.begin(), types.end(), "text"), types.end());
  EXPECT_EQ(types.back(), "done");
  EXPECT_TRUE(ended(first));
  EXPECT_EQ(session->sends, 1);
}

// A phone that answers the moment "done" arrives finds the chat free, though
// the store is still settling.
TEST_F(SendTest, AMessageSentAsTheDoneArrivesIsTaken) {
  const auto id = chat_id();
  auto chat = add_chat(id);
  test::write_file(chat.store_path, "{}\n");
  TurnLimits limits = turn_limits();
  limits.store_settle_poll = 300ms;
  limits.store_settle_limit = 2s;
  set_turn_limits(limits);
  Stream first = send(id);
  auto session = session_in_turn();
  ASSERT_TRUE(session);
  // The turn writes its chat, and its store looks like a turn still open.
  const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  set_mtime(chat.store_path, now_s + 1);
  turn_agent->running = true;
  session->end_turn(json::Value("end_turn"));
  EXPECT_EQ(types_until(first, "done").back(), "done");
  // The chat is idle from its "done" on, whatever the settling store shows.
  auto after = run(fetch_chat(id));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->state, "idle");

  Stream second = send(id);
  auto line = rendered(second);
  EXPECT_NE(line.value("type", ""), "error") << line;
  ASSERT_TRUE(eventually([&] { return session->in_turn(); })) << "the second message didn't reach the session";
  session->end_turn(json::Value("end_turn"));
  std::vector<json::Value> lines{line};
  EXPECT_EQ(types_until(second, "done", &lines).back(), "done");
  EXPECT_EQ(session_note(lines), "Session reused") << "the first turn's writing counted as a change made elsewhere";
  EXPECT_EQ(session->sends, 2);
  EXPECT_EQ(turn_agent->starts, 1);
  EXPECT_TRUE(ended(first));
  EXPECT_TRUE(ended(second));
}

TEST_F(SendTest, ARunningSessionOfTheAgentsOwnIsReusedForThePhone) {
  const auto id = chat_id();
  auto chat = add_chat(id);
  EXPECT_EQ(without_ms(turn(id)), "Session started");
  auto session = turn_agent->last_session();
  session->own_turn = true;  // the user's own turn, run by the same process
  test::write_file(chat.store_path, "changed by the running turn\n");
  Stream s = send(id);
  ASSERT_TRUE(eventually([&] { return session->in_turn(); }));
  session->own_turn = false;
  session->end_turn(json::Value("end_turn"));
  std::vector<json::Value> lines;
  types_until(s, "done", &lines);
  EXPECT_TRUE(ended(s));
  EXPECT_EQ(session_note(lines), "Session reused");
}

TEST_F(SendTest, RefusalsBeforeATurn) {
  struct Case {
    std::string name;
    std::function<void(model::ChatSummary&, test::TurnAgent&)> setup;
    json::Value line;
  };
  const std::vector<Case> cases{
      {"unavailable",
       [](model::ChatSummary&, test::TurnAgent& agent) {
         agent.agent_status = {agents::AgentState::signed_out, i18n::Text::from("Sign in to Scripted."), std::nullopt};
       },
       refusal("unavailable", "Sign in to Scripted.")},
      {"start fails",
       [](model::ChatSummary&, test::TurnAgent& agent) { agent.start_error = i18n::Text::from("scripted: no such chat"); },
       refusal("unknown", "scripted: no such chat")},
      {"open in a terminal",
       [](model::ChatSummary& chat, test::TurnAgent&) { chat.read_only = "terminal"; },
       refusal("read_only", "This chat is open in a terminal on your Mac. Close it there to continue here.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    turn_agent = std::make_shared<test::TurnAgent>();
    turn_agent->agent_id = "scripted";
    turn_agent->display_name = "Scripted";
    roster::set_extra_agents({turn_agent});
    const auto id = chat_id(c.name);
    auto chat = add_chat(id);
    c.setup(chat, *turn_agent);
    put_chat(chat);
    Stream s = send(id);
    EXPECT_EQ(rendered(s), c.line);
    EXPECT_TRUE(ended(s));
    EXPECT_FALSE(live_chat(id));  // no live chat left behind
  }
}

TEST_F(SendTest, AChatOpenElsewhereLosesTheDaemonsSession) {
  const auto id = chat_id();
  auto chat = add_chat(id);
  EXPECT_EQ(without_ms(turn(id)), "Session started");
  auto session = turn_agent->last_session();
  chat.read_only = "terminal";
  put_chat(chat);
  Stream s = send(id);
  EXPECT_EQ(rendered(s).at("code"), "read_only");
  EXPECT_TRUE(ended(s));
  EXPECT_FALSE(live_chat(id));
  EXPECT_EQ(session->closes, 1);
}

TEST_F(SendTest, ASessionStartedMeanwhileElsewhereIsTheOneUsed) {
  const auto id = chat_id();
  add_chat(id);
  // While the agent starts the session, another task registers one for the chat.
  auto other = std::make_shared<test::FakeTurnDriver>(id);
  turn_agent->on_start = [&](test::FakeTurnDriver&) {
    EXPECT_EQ(register_live_chat(LiveChat::create(turn_agent, other)), nullptr);
  };
  Stream s = send(id);
  ASSERT_TRUE(eventually([&] { return other->in_turn(); }));
  other->end_turn(json::Value("end_turn"));
  std::vector<json::Value> lines;
  types_until(s, "done", &lines);
  EXPECT_TRUE(ended(s));
  EXPECT_EQ(session_note(lines), "Session reused");
  EXPECT_EQ(turn_agent->last_session()->closes, 1);  // the one it started
  EXPECT_EQ(live_chat(id)->session.get(), other.get());
}

TEST_F(SendTest, AChatOpenedElsewhereDuringTheTurnEndsTheSession) {
  const auto id = chat_id();
  add_chat(id);
  testing::internal::CaptureStdout();
  Stream s = send(id);
  auto session = session_in_turn();
  ASSERT_TRUE(session);
  turn_agent->holder_byte = agents::holder::kTerminal;
  std::vector<json::Value> lines;
  EXPECT_EQ(types_until(s, "error", &lines).back(), "error");
  EXPECT_EQ(lines.back().at("code"), "read_only");
  EXPECT_TRUE(ended(s));
  (void)testing::internal::GetCapturedStdout();
  EXPECT_FALSE(live_chat(id));
  EXPECT_EQ(chat_states().count(id), 0u);
}

}  // namespace
}  // namespace tovix::hub
