#include "hub/new_chats.h"

#include "daemon/hub/stream_fixture.h"
#include "runtime/task.h"

namespace tovix::hub {
namespace {

class NewChatsTest : public StreamTest {
 protected:
  // One new_session on a task of its own; the test reads its stream.
  Stream create(std::optional<std::string> request_id, std::string folder = {}, std::string agent_id = "scripted") {
    if (folder.empty()) folder = project.string();
    Stream s = stream();
    core::MessageInput message;
    message.text = "start";
    runtime::spawn(rt.executor(),
                   create_session(std::move(agent_id), std::move(folder), std::move(message), {}, std::move(request_id), s.out));
    s.out = {};
    return s;
  }

  // A request id of this test's own.
  std::string request_id(std::string_view suffix = "") { return "req-" + chat_id(suffix); }

  // Ends the newest session's turn and reads the stream to its end.
  void play_to_end(Stream& s) {
    auto ended_turn = eventually([&] {
      auto last = turn_agent->last_session();
      return last && last->end_turn(json::Value("end_turn"));
    });
    EXPECT_TRUE(ended_turn);
    EXPECT_EQ(types_until(s, "done").back(), "done");
    EXPECT_TRUE(ended(s));
  }

};

TEST_F(NewChatsTest, ANewChatIsRunningBeforeThePhoneLearnsItsId) {
  testing::internal::CaptureStdout();
  Stream s = create(std::nullopt);
  auto created = next(s);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->at("type"), "session_created");
  EXPECT_EQ(created->at("agent"), "scripted");
  const std::string id = created->at("chatId");
  EXPECT_EQ(next_published(id), json::Value::parse(R"({"chatId":")" + id + R"(","state":"running","type":"state"})"));

  auto session = session_in_turn();
  ASSERT_TRUE(session);
  session->end_turn(json::Value("end_turn"));
  std::vector<json::Value> lines;
  EXPECT_EQ(types_until(s, "done", &lines), (std::vector<std::string>{"settings", "status", "done"}));
  EXPECT_TRUE(lines[1].at("text").get<std::string>().starts_with("New session ("));
  EXPECT_TRUE(ended(s));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[turns] new scripted chat " + id + " in " + project.string()), std::string::npos) << out;
  auto live = live_chat(id);
  ASSERT_TRUE(live);  // the session stays for the next message
  // "done" can reach the phone just before the turn is marked over.
  EXPECT_TRUE(eventually([&] { return !live->turn_running; }));
}

TEST_F(NewChatsTest, ARepeatAfterTheChatExistsGetsOnlyItsId) {
  const auto request = request_id();
  Stream first = create(request);
  auto created = next(first);
  ASSERT_TRUE(created);
  auto session = session_in_turn();
  ASSERT_TRUE(session);

  // While the first turn runs, and after it ended.
  for (bool turn_over : {false, true}) {
    SCOPED_TRACE(turn_over ? "after the turn" : "during the turn");
    if (turn_over) {
      session->end_turn(json::Value("end_turn"));
      EXPECT_EQ(types_until(first, "done").back(), "done");
      EXPECT_TRUE(ended(first));
    }
    Stream repeat = create(request);
    EXPECT_EQ(next(repeat), *created);
    EXPECT_TRUE(ended(repeat));
  }
  EXPECT_EQ(turn_agent->starts, 1);
  EXPECT_EQ(session->sends, 1);
}

TEST_F(NewChatsTest, ARepeatWhileTheChatStartsTakesTheStreamOver) {
  turn_agent->start_delay = 100ms;
  const auto request = request_id();
  Stream first = create(request);
  ASSERT_TRUE(eventually([&] { return turn_agent->starts == 1; }));
  Stream second = create(request);
  EXPECT_TRUE(ended(first));  // without a line
  auto created = next(second);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->at("type"), "session_created");
  auto session = session_in_turn();
  ASSERT_TRUE(session);
  session->end_turn(json::Value("end_turn"));
  EXPECT_EQ(types_until(second, "done").back(), "done");
  EXPECT_TRUE(ended(second));
  EXPECT_EQ(turn_agent->starts, 1);
}

TEST_F(NewChatsTest, RefusalsForgetTheRequest) {
  struct Case {
    std::string name;
    std::string folder;
    std::string agent_id = "scripted";
    std::function<void(test::TurnAgent&)> setup = nullptr;
    std::string code;
    std::string english;
  };
  const auto home_dir = home.path();
  std::filesystem::create_directories(home_dir / "Library" / "Notes");
  std::filesystem::create_directories(home_dir / ".hidden");
  const std::vector<Case> cases{
      {"agent", project.string(), "gone", nullptr, "unknown", "This Mac doesn't know the agent gone."},
      {"library", (home_dir / "Library" / "Notes").string(), "scripted", nullptr, "unknown_chat",
       "This folder isn't on the Mac's list."},
      {"hidden", (home_dir / ".hidden").string(), "scripted", nullptr, "unknown_chat",
       "This folder isn't on the Mac's list."},
      {"outside", "/", "scripted", nullptr, "unknown_chat", "This folder isn't on the Mac's list."},
      {"missing", (home_dir / "nowhere").string(), "scripted", nullptr, "unknown_chat",
       "This folder isn't on the Mac's list."},
      {"start", project.string(), "scripted",
       [](test::TurnAgent& agent) { agent.start_error = i18n::Text::from("couldn't start"); }, "unknown",
       "couldn't start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    turn_agent->start_error.reset();
    if (c.setup) c.setup(*turn_agent);
    const auto request = request_id(c.name);
    Stream s = create(request, c.folder, c.agent_id);
    auto line = rendered(s);
    EXPECT_EQ(line.value("code", ""), c.code);
    EXPECT_EQ(line.value("message", ""), c.english);
    EXPECT_FALSE(line.contains("chatId"));
    EXPECT_TRUE(ended(s));
    // Forgotten: a repeat tries again (and meets the same refusal).
    Stream repeat = create(request, c.folder, c.agent_id);
    EXPECT_EQ(rendered(repeat).value("code", ""), c.code);
    EXPECT_TRUE(ended(repeat));
  }
}

TEST_F(NewChatsTest, APhoneThatStoppedWaitingGetsNoChat) {
  turn_agent->start_delay = 50ms;
  const auto request = request_id();
  testing::internal::CaptureStdout();
  Stream s = create(request);
  ASSERT_TRUE(eventually([&] { return turn_agent->starts == 1; }));
  s.in.close();  // the phone closed the stream
  ASSERT_TRUE(eventually([&] {
    auto session = turn_agent->last_session();
    return session && session->closes == 1;
  }));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("the phone stopped waiting before it started; not started"), std::string::npos) << out;
  const auto id = turn_agent->last_session()->chat_id();
  EXPECT_FALSE(live_chat(id));
  EXPECT_TRUE(published(id).empty());
  // The id was forgotten: a repeat starts a chat.
  turn_agent->start_delay = 0ms;
  Stream repeat = create(request);
  EXPECT_EQ(next(repeat).value_or(json::Value()).value("type", ""), "session_created");
  play_to_end(repeat);
}

TEST_F(NewChatsTest, AFirstMessageThatDidntGoInClosesTheChat) {
  turn_agent->on_start = [](test::FakeTurnDriver& session) {
    session.settings_error = i18n::Text::from("No such mode.");
  };
  const auto request = request_id();
  testing::internal::CaptureStdout();
  Stream s = create(request);
  EXPECT_EQ(types_until(s, "error"), (std::vector<std::string>{"session_created", "error"}));
  EXPECT_TRUE(ended(s));
  (void)testing::internal::GetCapturedStdout();
  auto session = turn_agent->last_session();
  // The error line can reach the phone before the chat has finished closing.
  EXPECT_TRUE(eventually([&] { return session->closes == 1 && !live_chat(session->chat_id()); }));
  EXPECT_EQ(session->closes, 1);
  Stream repeat = create(request);  // forgotten: a new chat (whose first message fails again)
  EXPECT_EQ(types_until(repeat, "error"), (std::vector<std::string>{"session_created", "error"}));
  EXPECT_TRUE(ended(repeat));
  EXPECT_EQ(turn_agent->starts, 2);
}

TEST_F(NewChatsTest, ARequestIdIsRememberedOnlyForAWhile) {
  auto limits = turn_limits();
  limits.request_memory = 50ms;
  set_turn_limits(limits);
  const auto request = request_id();
  Stream first = create(request);
  auto session = session_in_turn();
  ASSERT_TRUE(session);
  session->end_turn(json::Value("end_turn"));
  EXPECT_EQ(types_until(first, "done").back(), "done");
  run(runtime::sleep_for(60ms));
  Stream again = create(request);
  auto second = session_in_turn(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(turn_agent->starts, 2);
  second->end_turn(json::Value("end_turn"));
  EXPECT_EQ(types_until(again, "done").front(), "session_created");
  EXPECT_TRUE(ended(again));
}

}  // namespace
}  // namespace tovix::hub
