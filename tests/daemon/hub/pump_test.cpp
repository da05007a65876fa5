#include "hub/pump.h"

#include <sys/stat.h>

#include "daemon/hub/stream_fixture.h"
#include "hub/access.h"
#include "hub/usage.h"
#include "lib/keys.h"
#include "runtime/task.h"

namespace tovix::hub {
namespace {

using Brief = std::pair<std::string, std::string>;
using agents::turn_event::Text;

class PumpTest : public StreamTest {
 protected:
  struct Turn {
    LiveChatHandle live;
    std::shared_ptr<test::FakeTurnDriver> session;
    Stream stream;
    runtime::JoinHandle<TurnEnd> task;
  };

  // A live chat of the scripted agent whose phone turn runs on a task of its own.
  Turn start(const std::string& id, agents::TurnSettings settings = {}, std::string note = "Session reused") {
    add_chat(id);
    auto session = std::make_shared<test::FakeTurnDriver>(id);
    auto live = LiveChat::create(turn_agent, session);
    EXPECT_EQ(register_live_chat(live), nullptr);
    EXPECT_EQ(claim_turn(*live), TurnClaim::claimed);
    Stream s = stream();
    agents::TurnInput input;
    input.text = "hello";
    auto task = runtime::spawn(rt.executor(), run_turn(std::move(note), live, std::move(input), std::move(settings), s.out));
    s.out = {};  // the turn holds the stream
    return Turn{live, session, std::move(s), std::move(task)};
  }

  TurnEnd finish(Turn& turn) {
    auto end = run(turn.task.join());
    EXPECT_TRUE(end.has_value());
    turn.live->turn_running = false;
    chat_state(*turn.live);
    return end.value_or(TurnEnd::abandoned);
  }
};

TEST_F(PumpTest, ATurnStreamsItsEventsInOrderAndEndsWithDoneOnStreamAndBus) {
  const auto id = chat_id();
  agents::TurnSettings settings;
  settings.mode = "edits";
  settings.model = "m1";
  Turn turn = start(id, settings);
  ASSERT_TRUE(eventually([&] { return turn.session->in_turn(); }));
  EXPECT_EQ(turn.session->last_input->text, "hello");

  turn.session->emit(Text{"Hel"});
  turn.session->emit(Text{"lo"});
  turn.session->emit(agents::turn_event::Usage{model::UsageLimit{i18n::Text::from("5h"), 42, std::nullopt}});
  turn.session->emit(agents::turn_event::ToolCall{"bash", "t1", "Bash", "ls"});
  turn.session->emit(agents::turn_event::ToolStatus{"completed", "t1", std::string(2001, 'x')});
  turn.session->emit(Text{"Done."});
  auto answer = turn.session->ask("Run ls?", {"yes", "no"});
  ASSERT_TRUE(answer);
  std::vector<json::Value> lines;
  auto types = types_until(turn.stream, "permission", &lines);
  // The last words come right before the end: drained before the final event.
  turn.session->emit(Text{"Bye."});
  turn.session->end_turn(json::Value("end_turn"));
  auto rest = types_until(turn.stream, "done", &lines);
  types.insert(types.end(), rest.begin(), rest.end());
  EXPECT_EQ(types, (std::vector<std::string>{"settings", "status", "text_start", "text", "text", "tool", "tool_status",
                                             "text_start", "text", "permission", "text_start", "text",
                                             "permission_resolved", "done"}));
  EXPECT_EQ(finish(turn), TurnEnd::finished);
  EXPECT_TRUE(ended(turn.stream));

  EXPECT_EQ(lines[0], json::Value::parse(R"({"chatId":")" + id + R"(","effort":null,"mode":"edits","model":"m1","type":"settings"})"));
  EXPECT_EQ(lines[1].at("text"), "Session reused \u00b7 mode edits \u00b7 fake-agent");
  EXPECT_EQ(lines[1].at("level"), "debug");
  EXPECT_EQ(lines[6].at("output").get<std::string>().size(), 2000 + std::string("\u2026").size());
  EXPECT_EQ(lines[9].at("options").size(), 2u);
  EXPECT_EQ(told(*answer), kNoChoice);  // the end of the turn cancelled it
  EXPECT_EQ(lines[12].at("outcome"), "cancelled");
  const auto& done = lines[13];
  EXPECT_EQ(done.at("chatId"), id);
  EXPECT_EQ(done.at("stopReason"), "end_turn");
  EXPECT_TRUE(done.at("durationMs").is_number_integer());

  // The bus got the state changes, the question, its end and the final event.
  auto permission_id = lines[9].at("permissionId").get<std::string>();
  EXPECT_EQ(briefs(published(id)), (std::vector<Brief>{{"state", "running"},
                                                       {"state", "needsYou"},
                                                       {"permission", permission_id},
                                                       {"state", "running"},
                                                       {"permission_resolved", "cancelled"},
                                                       {"done", ""},
                                                       {"state", "idle"}}));
  // The usage window went to the agent's usage, not to the phone.
  std::vector<model::UsageLimit> usage;
  {
    std::lock_guard lock(usage_cache_mutex());
    usage = cached_usage_limits(usage_cache(), "scripted", core::now_ms() / 1'000);
  }
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].used_percent, 42);
  EXPECT_FALSE(recent_turn_ids(0).empty());
}

TEST_F(PumpTest, SettingsNotesComeFirst) {
  const auto id = chat_id();
  add_chat(id);
  auto session = std::make_shared<test::FakeTurnDriver>(id);
  session->settings_notes = {{i18n::Text::from("Model set."), false}, {i18n::Text::from("No such effort."), true}};
  auto live = LiveChat::create(turn_agent, session);
  ASSERT_EQ(register_live_chat(live), nullptr);
  ASSERT_EQ(claim_turn(*live), TurnClaim::claimed);
  Stream s = stream();
  auto task = runtime::spawn(rt.executor(), run_turn("Session started (3 ms)", live, {}, {}, s.out));
  s.out = {};
  ASSERT_TRUE(eventually([&] { return session->in_turn(); }));
  session->end_turn(json::Value("end_turn"));
  std::vector<json::Value> lines;
  EXPECT_EQ(types_until(s, "done", &lines), (std::vector<std::string>{"status", "status", "settings", "status", "done"}));
  EXPECT_EQ(lines[0].at("level"), "info");
  EXPECT_EQ(lines[0].at("text"), "Model set.");
  EXPECT_EQ(lines[1].at("level"), "error");
  EXPECT_EQ(lines[3].at("text"), "Session started (3 ms) \u00b7 mode ask \u00b7 fake-agent");
  (void)run(task.join());
}

TEST_F(PumpTest, PingsKeepALongTurnAlive) {
  auto limits = turn_limits();
  limits.ping_every = 20ms;
  set_turn_limits(limits);
  Turn turn = start(chat_id());
  ASSERT_TRUE(eventually([&] { return turn.session->in_turn(); }));
  auto types = types_until(turn.stream, "ping");
  auto second = types_until(turn.stream, "ping");
  EXPECT_EQ(types.back(), "ping");
  EXPECT_EQ(second, std::vector<std::string>{"ping"});
  turn.session->end_turn(json::Value("end_turn"));
  EXPECT_EQ(types_until(turn.stream, "done").back(), "done");
  EXPECT_EQ(finish(turn), TurnEnd::finished);
}

TEST_F(PumpTest, TheModeFollowsThePhonesAccessLevelWhenTheRequestHasNone) {
  struct Case {
    std::optional<std::string> level;  // saved access level, none: no settings file
    std::optional<std::string> requested;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           {{}, {}, "ask"},
           {"full", {}, "full"},
           {"edits", "", "edits"},
           {"full", "plan", "plan"},
       }) {
    SCOPED_TRACE(c.expected);
    if (c.level) {
      ASSERT_TRUE(set_access_level(*c.level).has_value());
    }
    agents::TurnSettings settings;
    settings.mode = c.requested;
    Turn turn = start(chat_id(c.expected + c.requested.value_or("-")), settings);
    ASSERT_TRUE(eventually([&] { return turn.session->in_turn(); }));
    turn.session->end_turn(json::Value("end_turn"));
    EXPECT_EQ(finish(turn), TurnEnd::finished);
    ASSERT_TRUE(turn.session->last_settings);
    EXPECT_EQ(turn.session->last_settings->mode, c.expected);
  }
}

TEST_F(PumpTest, ATurnThatCantStartSendsNothingToTheBus) {
  // Settings the session refuses: one refusal line without "chatId".
  {
    const auto id = chat_id("-settings");
    add_chat(id);
    auto session = std::make_shared<test::FakeTurnDriver>(id);
    session->settings_error = i18n::Text::from("No mode plan here.");
    auto live = LiveChat::create(turn_agent, session);
    Stream s = stream();
    EXPECT_EQ(run(run_turn("Session reused", live, {}, {}, s.out)), TurnEnd::abandoned);
    s.out = {};
    auto line = next(s);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, json::Value::parse(R"({"code":"unknown","message":"No mode plan here.","type":"error"})"));
    EXPECT_TRUE(ended(s));
    EXPECT_EQ(session->sends, 0);
    EXPECT_TRUE(published(id).empty());
  }
  // The phone went away before the message was sent: it isn't sent.
  {
    const auto id = chat_id("-closed");
    add_chat(id);
    auto session = std::make_shared<test::FakeTurnDriver>(id);
    auto live = LiveChat::create(turn_agent, session);
    Stream s = stream();
    s.in.close();
    EXPECT_EQ(run(run_turn("Session reused", live, {}, {}, s.out)), TurnEnd::abandoned);
    EXPECT_EQ(session->sends, 0);
    EXPECT_TRUE(published(id).empty());
  }
}

TEST_F(PumpTest, AFailedTurnEndsWithTheSessionsErrorOnStreamAndBus) {
  const auto id = chat_id();
  Turn turn = start(id);
  ASSERT_TRUE(eventually([&] { return turn.session->in_turn(); }));
  turn.session->end_turn(std::unexpected(i18n::Text::from("Claude Code stopped.")));
  std::vector<json::Value> lines;
  EXPECT_EQ(types_until(turn.stream, "error", &lines).back(), "error");
  EXPECT_EQ(lines.back(), json::Value::parse(R"({"chatId":")" + id +
                                             R"(","code":"unknown","message":"Claude Code stopped.","type":"error"})"));
  EXPECT_EQ(finish(turn), TurnEnd::finished);
  auto bus_events = briefs(published(id));
  EXPECT_NE(std::find(bus_events.begin(), bus_events.end(), Brief{"error", ""}), bus_events.end());
}

TEST_F(PumpTest, AChatOpenedElsewhereStopsThePhonesTurn) {
  struct Case {
    std::uint8_t holder;
    std::optional<std::string> app;
    std::string message;
    std::string where;
  };
  for (const auto& c : std::vector<Case>{
           {agents::holder::kTerminal, {}, "Scripted opened this chat in a terminal on your Mac, so Tovix stopped the turn from your phone.", "terminal"},
           {agents::holder::kApp, "Scripted App", "Scripted App opened this chat on your Mac, so Tovix stopped the turn from your phone.", "app"},
           {agents::holder::kApp, {}, "Another app opened this chat on your Mac, so Tovix stopped the turn from your phone.", "app"},
       }) {
    SCOPED_TRACE(c.message);
    turn_agent->holder_byte = agents::holder::kNobody;
    turn_agent->holder = c.app;
    const auto id = chat_id(std::to_string(c.holder) + c.app.value_or(""));
    testing::internal::CaptureStdout();
    Turn turn = start(id);
    ASSERT_TRUE(eventually([&] { return turn.session->in_turn(); }));
    turn_agent->holder_byte = c.holder;
    std::vector<json::Value> lines;
    EXPECT_EQ(types_until(turn.stream, "error", &lines).back(), "error");
    EXPECT_EQ(finish(turn), TurnEnd::opened_elsewhere);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(lines.back().at("code"), "read_only");
    EXPECT_EQ(lines.back().at("chatId"), id);
    json::Value message = lines.back().at("message");
    i18n::render(message, i18n::Lang::English);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(turn.session->yields, 1);  // the watcher stopped the session
    EXPECT_NE(out.find("[turns] " + id + " was opened elsewhere (" + c.where + "): stopping the phone's turn"),
              std::string::npos)
        << out;
  }
}

TEST_F(PumpTest, AnAgentThatSkipsTheWatchIsNeverStopped) {
  turn_agent->skip_watch = true;
  turn_agent->holder_byte = agents::holder::kTerminal;
  Turn turn = start(chat_id());
  ASSERT_TRUE(eventually([&] { return turn.session->in_turn(); }));
  run(runtime::sleep_for(100ms));  // five of the watcher's periods
  turn.session->end_turn(json::Value("end_turn"));
  EXPECT_EQ(types_until(turn.stream, "done").back(), "done");
  EXPECT_EQ(finish(turn), TurnEnd::finished);
  EXPECT_EQ(turn.session->yields, 0);
}

TEST_F(PumpTest, TheSettledStoreTimeIsRecorded) {
  const auto id = chat_id();
  auto chat = add_chat(id);
  auto live = LiveChat::create(turn_agent, std::make_shared<test::FakeTurnDriver>(id));
  auto set_mtime = [](const std::string& path, std::int64_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };

  live->set_store_time(StoreTime{1, 0});
  run(wait_store_settled(live));
  EXPECT_EQ(live->store_time(), std::nullopt);  // neither the store nor its "-wal" exists

  test::write_file(chat.store_path, "{}\n");
  set_mtime(chat.store_path, 1'700'000'000);
  run(wait_store_settled(live));
  EXPECT_EQ(live->store_time(), (StoreTime{1'700'000'000, 0}));

  test::write_file(chat.store_path + "-wal", "");
  set_mtime(chat.store_path + "-wal", 1'700'000'100);
  run(wait_store_settled(live));
  EXPECT_EQ(live->store_time(), (StoreTime{1'700'000'100, 0}));
}

}  // namespace
}  // namespace tovix::hub
