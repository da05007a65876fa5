// The short Claude Code runs of the Claude agent, against the stand-in
// `claude` of tests/agents: the usage run, the relay run into a chat that the
// desktop app holds, and opening a chat in the desktop app through a stand-in
// `open`. Each run must leave no process of its group behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "claude/open_in_app.h"
#include "claude/relay.h"
#include "claude/relayed.h"
#include "claude/tasks.h"
#include "claude/usage_run.h"
#include "lib/keys.h"
#include "model/times.h"
#include "runtime/mpsc.h"
#include "runtime/runtime.h"
#include "state/home.h"
#include "session_fixture.h"
// After the session fixture, whose `tovix::test::` is the support namespace.
#include "home_fixture.h"

namespace tovix::claude {
namespace {

namespace fs = std::filesystem;
using json::Value;

class ClaudeRunsTest : public FakeClaudeTest {
 protected:
  ClaudeRunsTest()
      : tmp_(dir_.path() / "tmp"),
        tovix_home_("TOVIX_HOME", (dir_.path() / "tovix").string()),
        tmpdir_("TMPDIR", tmp_.string()) {
    fs::create_directories(tmp_);
    knob("grandchild");
  }

  // The stand-in's own pid and its grandchild's, from its log.
  std::vector<long> pids_of_run() const {
    std::vector<long> pids;
    for (auto& entry : log_entries()) {
      if (entry.contains("pid")) pids.push_back(entry["pid"].get<long>());
      if (entry.contains("grandchild")) pids.push_back(entry["grandchild"].get<long>());
    }
    return pids;
  }
  void expect_no_process_left() const {
    const auto pids = pids_of_run();
    EXPECT_GE(pids.size(), 2u);
    for (long pid : pids) EXPECT_TRUE(test::ends_soon(pid, 30s)) << "process " << pid << " outlived the run";
  }
  // Empties the stand-in's log (the file is also the knob that turns it on).
  void clear_log() { tovix::test::write_file(program_.string() + ".log", ""); }
  bool claude_ran() const { return !start_entry().is_null(); }
  void write_knob(std::string_view name, std::string_view content) {
    tovix::test::write_file(program_.string() + "." + std::string(name), std::string(content));
  }

  fs::path tmp_;
  tovix::test::EnvGuard tovix_home_, tmpdir_;
};

// ---- usage ----

TEST_F(ClaudeRunsTest, UsageWindowsFromClaudeCode) {
  auto windows = run(read_claude_usage(default_claude_engine()));
  ASSERT_TRUE(windows) << windows.error();
  // "seven_day_opus" has no numeric utilization, "extra_window" isn't a window key.
  ASSERT_EQ(windows->size(), 2u);
  EXPECT_EQ((*windows)[0].name.to_string(), "5h");
  EXPECT_EQ((*windows)[0].used_percent, 12.5);
  EXPECT_EQ((*windows)[0].resets_at, model::parse_rfc3339_seconds("2099-01-02T02:04:05Z"));
  EXPECT_EQ((*windows)[1].name.to_string(), "Week");
  EXPECT_EQ((*windows)[1].used_percent, 40);
  EXPECT_FALSE((*windows)[1].resets_at.has_value());

  EXPECT_EQ(argv_of_start(), (std::vector<std::string>{"--input-format", "stream-json", "--output-format",
                                                        "stream-json", "--verbose", "--strict-mcp-config",
                                                        "--settings", R"({"disableAllHooks":true})"}));
  EXPECT_EQ(start_entry()["cwd"], home_.string());
  EXPECT_EQ(start_entry()["env"]["CLAUDECODE"], nullptr);
  const auto lines = lines_read();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(json::write(lines[0]), R"({"request":{"subtype":"initialize"},"request_id":"init","type":"control_request"})");
  EXPECT_EQ(json::write(lines[1]),
            R"({"request":{"skip_behaviors":true,"subtype":"get_usage"},"request_id":"usage","type":"control_request"})");
  expect_no_process_left();
}

TEST_F(ClaudeRunsTest, UsageFailures) {
  struct Case {
    std::string knob, content;
    std::expected<std::size_t, std::string> expected;  // the number of windows, or the error
  };
  const std::vector<Case> cases{
      {"usage-silent", "", std::unexpected("claude didn't answer in time")},
      {"usage", R"({"subtype":"error","error":"Not signed in"})", std::unexpected("Not signed in")},
      {"usage", R"({"subtype":"error"})", std::unexpected("claude couldn't read its usage")},
      {"usage", R"({"subtype":"success"})", 0u},
      {"usage", R"({"subtype":"success","response":{"rate_limits":{"seven_day_sonnet":{"utilization":3}}}})", 1u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.knob + " " + c.content);
    fs::remove(program_.string() + ".usage");
    fs::remove(program_.string() + ".usage-silent");
    clear_log();
    write_knob(c.knob, c.content);
    // Only the silent one waits out its limit, which still leaves the stand-in
    // time to start (and log its pids) on a loaded machine.
    auto windows = run(read_claude_usage(default_claude_engine(), c.knob == "usage-silent" ? 15s : 60s));
    if (c.expected) {
      ASSERT_TRUE(windows) << windows.error();
      EXPECT_EQ(windows->size(), *c.expected);
    } else {
      EXPECT_EQ(windows, std::unexpected(c.expected.error()));
    }
    expect_no_process_left();
  }
}

TEST_F(ClaudeRunsTest, UsageWithoutAUsableProgram) {
  const fs::path quits = dir_.path() / "quits";
  // It reads a little of its input first, so that the requests are written.
  tovix::test::write_file(quits, "#!/bin/sh\nhead -c 1 >/dev/null\nexit 0\n");
  fs::permissions(quits, fs::perms::owner_all);
  const fs::path plain = dir_.path() / "plain";
  tovix::test::write_file(plain, "not a program");
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  const std::vector<std::pair<fs::path, std::string>> cases{
      {quits, "claude exited without its usage"},
      {plain, "Couldn't start claude: Permission denied"},
      {dir_.path() / "missing", "Claude Code isn't installed on this Mac."},
  };
  for (const auto& [program, error] : cases) {
    tovix::test::EnvGuard claude("TOVIX_CLAUDE", program.string());
    EXPECT_EQ(run(read_claude_usage(default_claude_engine())), std::unexpected(error)) << program;
  }
}

// ---- the relay into a desktop-app chat ----

class RelayTest : public ClaudeRunsTest {
 protected:
  RelayTest() : socket_(dir_.path() / "holder.sock") {
    EXPECT_TRUE(socket_.ok());
    chat_.id = "0b7d3c1e-" + std::to_string(::getpid()) + "-relay";
    chat_.project_path = project_.string();
    chat_.source = "desktop";
  }

  // The desktop app's claude process holding the chat, started with `flags`.
  void hold(const std::string& flags = "") {
    // A holder killed before may linger as a zombie: its file goes with it.
    fs::remove_all(home_ / ".claude/sessions");
    holder_.emplace(flags.empty() ? "claude" : "claude " + flags, claude::fixture::FakeClaude::Options{});
    const Value file{{"pid", holder_->pid()},          {"sessionId", chat_.id},
                     {"startedAt", core::now_ms()},    {"entrypoint", "claude-desktop"},
                     {"messagingSocketPath", socket_.path().string()}};
    fs::create_directories(home_ / ".claude/sessions");
    tovix::test::write_file(home_ / ".claude/sessions" / (std::to_string(holder_->pid()) + ".json"), json::write(file));
  }
  // The chat's transcript, recording `mode` as its permission mode.
  void transcript_mode(const std::string& mode) {
    chat_.store_path = (dir_.path() / "chat.jsonl").string();
    tovix::test::write_file(chat_.store_path, json::write(Value{{"type", "user"}, {"uuid", "u1"}, {"permissionMode", mode},
                                                         {"message", {{"role", "user"}, {"content", "hi"}}}}) +
                                           "\n");
  }

  struct Outcome {
    std::expected<void, i18n::Text> result;
    std::vector<agents::RelayNote> notes;
  };
  // The whole run's limit leaves room for the stand-in to start on a loaded
  // machine; only a run that never gets accepted waits it out.
  Outcome relay(const std::string& text = "hello", RelayLimits limits = {60s, 1s}) {
    auto [tx, rx] = runtime::unbounded_channel<agents::RelayNote>();
    Outcome outcome{run(relay_message_to_desktop_chat(default_claude_engine(), chat_, text, std::move(tx), limits)),
                    {}};
    while (auto note = rx.try_recv()) outcome.notes.push_back(*note);
    // The run dropped its sender: the channel has ended.
    EXPECT_EQ(rx.try_recv().error(), runtime::TryRecvError::closed);
    return outcome;
  }
  std::vector<Value> sent() const {
    std::vector<Value> records;
    std::ifstream in(program_.string() + ".sent");
    for (std::string line; std::getline(in, line);) records.push_back(*json::parse(line));
    return records;
  }
  std::string error_of(const Outcome& outcome) const {
    return outcome.result ? "ok" : outcome.result.error().to_string();
  }
  std::string argument(std::string_view flag) const {
    const auto argv = argv_of_start();
    for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i] == flag) return argv[i + 1];
    }
    return "(none)";
  }

  tovix::test::ListeningSocket socket_;
  std::optional<claude::fixture::FakeClaude> holder_;
  model::ChatSummary chat_;
};

using Note = agents::RelayNote;
const Note kAccepted{Note::Kind::accepted, "msg-42"};
const Note kHeld{Note::Kind::held, "msg-42"};

TEST_F(RelayTest, PassesTheExactWordsOnce) {
  hold();
  const std::string text = "it's \"quoted\"\nand $HOME stays";
  EXPECT_FALSE(is_relayed_message("msg-42"));
  auto outcome = relay(text);
  EXPECT_EQ(error_of(outcome), "ok");
  EXPECT_EQ(outcome.notes, (std::vector<Note>{kAccepted, kHeld}));
  // The chat's copy will show as the user's own words.
  EXPECT_TRUE(is_relayed_message("msg-42"));

  const auto records = sent();
  ASSERT_EQ(records.size(), 1u);
  const Value& record = records[0];
  EXPECT_EQ(record["to"], "uds:" + socket_.path().string());
  EXPECT_EQ(record["message"], std::string(kRelayPrefix) + text);
  EXPECT_EQ(record["decision"], "allow");
  EXPECT_EQ(record["folder_mode"], "700");
  EXPECT_EQ(record["file_mode"], "600");
  const std::string summary = record["summary"];
  ASSERT_TRUE(summary.starts_with("Message from the phone (")) << summary;
  EXPECT_EQ(summary.size(), std::string("Message from the phone ()").size() + 24);
  // The answer folder is gone with the run.
  EXPECT_FALSE(fs::exists(fs::path(record["answer_file"].get<std::string>()).parent_path()));
  EXPECT_TRUE(fs::is_empty(tmp_));

  const auto argv = argv_of_start();
  ASSERT_GE(argv.size(), 2u);
  EXPECT_EQ(argv.back(), kRelaySystemPrompt);
  EXPECT_EQ(kRelaySystemPrompt.size(), 109u);
  EXPECT_EQ(argument("--tools"), "SendMessage");
  EXPECT_EQ(argument("--model"), "haiku");
  EXPECT_EQ(argument("--setting-sources"), "");
  EXPECT_EQ(start_entry()["cwd"], project_.string());
  EXPECT_EQ(start_entry()["env"]["CLAUDE_CODE_ENTRYPOINT"], "tovix");
  // The model sees placeholders only.
  const auto lines = lines_read();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::write(lines[0]),
            R"({"message":{"content":"SendMessage arguments: {\"message\":\"(the phone's message)\",\"to\":\"uds:/nonexistent/tovix\"}","role":"user"},"type":"user"})");
  expect_no_process_left();
}

TEST_F(RelayTest, ASecondCallGetsNothing) {
  hold();
  write_knob("relay", "second-call");
  EXPECT_EQ(error_of(relay()), "ok");
  const auto records = sent();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["hook_exit"], 0);
  EXPECT_EQ(records[0]["second_exit"], 2);
  EXPECT_EQ(records[0]["second_stderr"], "Tovix sends once\n");
}

TEST_F(RelayTest, CoursesOfTheRun) {
  hold();
  const std::string failed = "Couldn't pass the message to the chat on your Mac: ";
  struct Case {
    std::string course, error;
    std::vector<Note> notes;
  };
  const std::vector<Case> cases{
      {"silent", "ok", {kAccepted}},  // accepted, then quiet
      {"late-held", "ok", {kAccepted}},  // held only after the quiet window
      {"text-result", "ok", {kAccepted}},  // the result read from the tool result's text
      {"declined", "The chat on your Mac didn't take the message.", {kAccepted}},
      {"result-first", failed + "SendMessage wasn't called", {}},
      {"no-tool", "This Claude Code can't pass messages to other chats. Update the Claude app on your Mac.", {}},
      {"wrong-words", "Tovix couldn't make sure the chat gets your exact words.", {}},
      {"fail", failed + "socket refused", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.course);
    clear_log();
    write_knob("relay", c.course);
    auto outcome = relay();
    EXPECT_EQ(error_of(outcome), c.error);
    EXPECT_EQ(outcome.notes, c.notes);
    expect_no_process_left();
  }
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(RelayTest, TooSlowWithoutAcceptance) {
  hold();
  write_knob("relay", "hang");  // for 60 s
  // Time for the stand-in to start (and say so in its log) on a loaded machine.
  auto outcome = relay("hello", RelayLimits{20s, 1s});
  EXPECT_EQ(error_of(outcome), "Your Mac took too long to pass the message on.");
  expect_no_process_left();
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(RelayTest, PermissionModeAndFolderOfTheRun) {
  struct Case {
    std::optional<std::string> transcript;
    std::string holder_flags, mode;
  };
  const std::vector<Case> cases{
      {"plan", "--allow-dangerously-skip-permissions", "bypassPermissions"},
      {"plan", "", "default"},
      {"acceptEdits", "--dangerously-skip-permissions", "default"},
      {"bypassPermissions", "", "bypassPermissions"},
      {std::nullopt, "--permission-mode bypassPermissions", "bypassPermissions"},
      {std::nullopt, "--permission-mode plan --dangerously-skip-permissions", "bypassPermissions"},
      {std::nullopt, "", "default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transcript.value_or("-") + " / " + c.holder_flags);
    clear_log();
    chat_.store_path.clear();
    if (c.transcript) transcript_mode(*c.transcript);
    hold(c.holder_flags);
    EXPECT_EQ(error_of(relay()), "ok");
    EXPECT_EQ(argument("--permission-mode"), c.mode);
  }
  // A project folder that is gone: the run works in the home folder.
  fs::remove_all(project_);
  clear_log();
  EXPECT_EQ(error_of(relay()), "ok");
  EXPECT_EQ(start_entry()["cwd"], home_.string());
}

TEST_F(RelayTest, RefusedBeforeAnyRun) {
  const std::string not_open = "The chat isn't open on your Mac anymore.";
  EXPECT_EQ(error_of(relay()), not_open);  // nobody holds it
  hold();
  {
    tovix::test::EnvGuard missing("TOVIX_CLAUDE", (dir_.path() / "missing").string());
    EXPECT_EQ(error_of(relay()), "Claude Code isn't installed on this Mac.");
  }
  {
    // The answer file's path goes between single quotes of the hook's command.
    const fs::path quoted = dir_.path() / "it's tmp";
    fs::create_directories(quoted);
    tovix::test::EnvGuard tmpdir("TMPDIR", quoted.string());
    EXPECT_EQ(error_of(relay()), "Unusable temporary folder");
    EXPECT_TRUE(fs::is_empty(quoted));
  }
  EXPECT_FALSE(claude_ran());
}

// The record of relayed messages is a whole file rewritten at every relay: it
// is written on the blocking pool, never on one of the runtime's threads.
TEST_F(RelayTest, TheRecordIsWrittenOnTheBlockingPool) {
  hold();
  struct Writes {
    std::atomic<int> all{0}, on_runtime{0};
  };
  auto writes = std::make_shared<Writes>();
  set_relayed_file_writer_for_tests([writes](const fs::path& file, std::string_view text) {
    ++writes->all;
    if (runtime::Runtime::current() != nullptr) ++writes->on_runtime;
    return state::write_private_file(file, text);
  });
  const auto outcome = relay();
  set_relayed_file_writer_for_tests({});
  EXPECT_EQ(error_of(outcome), "ok");
  EXPECT_EQ(writes->all, 1);
  EXPECT_EQ(writes->on_runtime, 0) << "the relayed messages were written on a runtime thread";
  EXPECT_TRUE(is_relayed_message("msg-42"));
}

TEST(RelayParse, StatesOnlyMoveForward) {
  RelayParseState state{"abc", std::nullopt, false};
  auto parse = [&](const char* line) { return parse_relay_output(state, *json::parse(line)); };
  using Kind = RelayStep::Kind;
  // Before delivery informational lines count for nothing.
  EXPECT_EQ(parse(R"({"type":"system","subtype":"informational","content":"declined"})").kind, Kind::nothing);
  EXPECT_EQ(parse(R"({"type":"user","message":{"content":[]}})").kind, Kind::nothing);  // no call yet
  parse(R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"SendMessage","id":"t1"}]}})");
  parse(R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"SendMessage","id":"t2"}]}})");
  EXPECT_EQ(state.tool_use_id, "t1");
  // A result for another call is passed over.
  EXPECT_EQ(parse(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t2","content":"x"}]}})")
                .kind,
            Kind::nothing);
  EXPECT_EQ(parse(R"j({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1",)j"
                  R"j("content":"{\"success\":true,\"message\":\"sent (abc)\"}"}]}})j"),
            (RelayStep{Kind::error, "", RelayError{RelayError::Kind::failed, R"j({"success":true,"message":"sent (abc)"})j"}}));
  EXPECT_EQ(parse(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1",)"
                  R"j("content":[{"type":"text","text":"{\"success\":true,"},{"text":1},{"text":"\"message\":\"sent (abc)\",\"msg_id\":\"m\"}"}]}]}})j"),
            (RelayStep{Kind::accepted, "m", {}}));
  EXPECT_TRUE(state.delivered);
  EXPECT_EQ(parse(R"({"type":"result"})").kind, Kind::finished);
  EXPECT_EQ(parse(R"({"type":"system","subtype":"informational","content":"it expired"})").kind, Kind::error);
}

// ---- opening a chat in the desktop app ----

class OpenInAppTest : public ClaudeRunsTest {
 protected:
  OpenInAppTest()
      : open_(tovix::test::install_agent_program(dir_.path() / "bin", "open")),
        path_("PATH", (dir_.path() / "bin").string() + ":" + std::getenv("PATH")) {
    chat_.id = "5f1d2c3b-0000-4000-8000-00000000000" + std::to_string(::getpid() % 10);
    chat_.project_path = project_.string();
    chat_.source = "desktop";
    chat_.title = "Fix the build";
  }
  // The desktop app's record of the chat.
  void app_knows_chat() const {
    const fs::path folder = home_ / "Library/Application Support/Claude/claude-code-sessions/acct/group";
    fs::create_directories(folder);
    tovix::test::write_file(folder / "local_1.json", json::write(Value{{"cliSessionId", chat_.id}}));
  }
  std::string open_calls() const { return tovix::test::read_file(open_.string() + ".calls"); }
  std::string opened(OpenInAppLimits limits = {2s, 10, 100ms}) {
    auto result = run(open_in_desktop_app(default_claude_engine(), chat_, limits));
    if (result) return "ok";
    return std::string(result.error().code) + ": " + result.error().text.to_string();
  }

  fs::path open_;
  tovix::test::EnvGuard path_;
  model::ChatSummary chat_;
};

TEST_F(OpenInAppTest, DesktopChatOnceTheAppListsIt) {
  // The app lists the chat only once `open` has passed it the link, so the
  // checks that follow find it at one of their later goes.
  std::thread app([this] {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (open_calls().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    app_knows_chat();
  });
  // Room for `open` to run and for the app to write its record on a loaded machine.
  EXPECT_EQ(opened({30s, 600, 100ms}), "ok");
  app.join();
  EXPECT_EQ(open_calls(), "-g " + desktop_resume_link(chat_.id) + "\n");
  EXPECT_FALSE(claude_ran());  // a desktop chat isn't retitled
}

TEST_F(OpenInAppTest, OtherChatIsRetitledFirst) {
  chat_.source = "terminal";
  app_knows_chat();
  // Room for the retitling run and `open` to start on a loaded machine.
  const OpenInAppLimits limits{30s, 10, 100ms};
  EXPECT_EQ(opened(limits), "ok");
  const auto argv = argv_of_start();
  ASSERT_GE(argv.size(), 2u);
  EXPECT_NE(std::find(argv.begin(), argv.end(), chat_.id), argv.end());
  const auto lines = lines_read();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const Value& line) {
    return line["type"] == "control_request" && line["request"]["subtype"] == "rename_session" &&
           line["request"]["title"] == "Fix the build";
  }));
  // Without a claude to retitle with it still opens.
  tovix::test::EnvGuard missing("TOVIX_CLAUDE", (dir_.path() / "missing").string());
  EXPECT_EQ(opened(limits), "ok");
}

TEST_F(OpenInAppTest, Failures) {
  const std::string refused = "not_opened: Claude didn't open the chat. Is the Claude desktop app installed?";
  app_knows_chat();
  tovix::test::write_file(open_.string() + ".exit", "1");
  EXPECT_EQ(opened(), refused);
  fs::remove(open_.string() + ".exit");

  tovix::test::write_file(open_.string() + ".sleep", "5");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(opened(), refused);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  fs::remove(open_.string() + ".sleep");

  fs::remove_all(home_ / "Library");
  EXPECT_EQ(opened(), refused);  // the app never lists it
  EXPECT_EQ(opened(), refused);

  const std::string calls = open_calls();
  chat_.id = "x&evil=1";
  EXPECT_EQ(opened(), refused);  // not a session id: never put into a link
  EXPECT_EQ(open_calls(), calls);

  fs::remove(open_);
  chat_.id = "5f1d2c3b-0000-4000-8000-000000000001";
  EXPECT_EQ(opened(), refused);  // no `open`
}

}  // namespace
}  // namespace tovix::claude
