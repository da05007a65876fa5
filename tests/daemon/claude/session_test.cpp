// Direct Claude Code sessions against the stand-in `claude`: the command line
// and environment, turns with their events and permission questions, settings,
// interrupts, time limits, and how a session ends.
#include <signal.h>

#include <algorithm>
#include <fstream>

#include "claude/chat_options.h"
#include "claude/permission_ask.h"
#include "claude/session_ids.h"
#include "session_fixture.h"

namespace tovix::claude {
namespace {

using agents::turn_event::Permission;
using agents::turn_event::Text;
using agents::turn_event::ToolCall;
using agents::turn_event::ToolStatus;

// An allowed tool call leaves a process running in the background; its id.
long start_sleeper(runtime::Runtime& rt, const DirectSessionHandle& session, const std::filesystem::path& project) {
  RunningTurn turn(rt, session, "run-command: sleep 300 >/dev/null 2>&1 & echo $! > sleeper.pid");
  auto question = turn.next_of<Permission>();
  if (!question) return 0;
  (void)question->ask.reply.send(std::optional<std::string>("allow"));
  EXPECT_EQ(stop_reason(turn.outcome()), "end_turn");
  return std::stol(test::read_file(project / "sleeper.pid"));
}

TEST_F(FakeClaudeTest, NewChatCommandLineEnvironmentAndTurn) {
  auto session = launch();
  ASSERT_TRUE(session);
  EXPECT_TRUE(is_session_id(session->chat_id()));
  EXPECT_EQ(session->command_label(), "claude TOVIX_CLAUDE");

  const auto argv = argv_of_start();
  std::vector<std::string> expected(kStreamJsonArguments.begin(), kStreamJsonArguments.end());
  expected.insert(expected.end(), {"--session-id", session->chat_id()});
  EXPECT_EQ(argv, expected);
  const auto start = start_entry();
  EXPECT_EQ(start["cwd"], project_.string());
  EXPECT_EQ(start["env"]["CLAUDE_CODE_ENTRYPOINT"], "sdk-ts");
  EXPECT_TRUE(start["env"]["CLAUDECODE"].is_null());
  EXPECT_TRUE(start["env"]["CLAUDE_CODE_OTHER"].is_null());
  EXPECT_EQ(start["env"]["HOME"], home_.string());
  EXPECT_EQ(start["pgid_is_own"], false) << "the default claude gets no process group of its own";

  RunningTurn turn(rt_, session, "hi");
  EXPECT_EQ(turn.text_until_end(), "Hello from the fake.");
  EXPECT_EQ(stop_reason(turn.outcome()), "end_turn");
  EXPECT_FALSE(session->take_store_written());
  EXPECT_FALSE(session->is_busy());

  // The user line: compact JSON with keys in byte order, a fresh uuid, the session's id.
  const auto lines = lines_read();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["request_id"], "tovix-1");
  EXPECT_EQ(lines[0]["request"], json::parse(R"({"promptSuggestions":true,"subtype":"initialize"})").value());
  EXPECT_EQ(lines[1]["type"], "user");
  EXPECT_EQ(lines[1]["session_id"], session->chat_id());
  EXPECT_TRUE(lines[1]["parent_tool_use_id"].is_null());
  EXPECT_TRUE(is_session_id(lines[1]["uuid"].get<std::string>()));
  EXPECT_EQ(lines[1]["message"], json::parse(R"({"content":[{"text":"hi","type":"text"}],"role":"user"})").value());

  // The transcript is where Claude Code keeps it.
  std::string folder = project_.string();
  for (char& c : folder) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  EXPECT_TRUE(std::filesystem::exists(home_ / ".claude/projects" / folder / (session->chat_id() + ".jsonl")));
  run(session->close());
}

TEST_F(FakeClaudeTest, PermissionAllowRunsTheCommandAndDenyDoesNot) {
  auto session = launch();
  ASSERT_TRUE(session);
  struct Case {
    const char* choice;
    const char* file;
    bool written;
    const char* status;
  };
  for (const Case& c : {Case{"allow", "allowed.txt", true, "completed"}, Case{"reject", "denied.txt", false, "failed"},
                        Case{"nonsense", "unknown.txt", false, "failed"}}) {
    SCOPED_TRACE(c.choice);
    RunningTurn turn(rt_, session, std::string("run-command: echo made > ") + c.file);
    auto call = turn.next_of<ToolCall>();
    ASSERT_TRUE(call);
    EXPECT_EQ(call->name, "Bash");
    EXPECT_EQ(call->kind, "bash");
    EXPECT_EQ(call->text, std::string("Bash: echo made > ") + c.file);
    auto question = turn.next_of<Permission>();
    ASSERT_TRUE(question);
    EXPECT_EQ(question->ask.title.to_string(), "Run test command");
    EXPECT_EQ(question->ask.detail, std::string("echo made > ") + c.file);
    ASSERT_EQ(question->ask.options.size(), 3u);
    EXPECT_EQ(question->ask.options[1].id, "always");
    EXPECT_EQ(question->ask.options[1].name.to_string(), "Yes, and don't ask again for `echo *`");
    (void)question->ask.reply.send(std::optional<std::string>(c.choice));
    auto status = turn.next_of<ToolStatus>();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, c.status);
    if (!c.written) {
      EXPECT_EQ(status->output, c.choice == std::string("reject") ? kDeniedFromPhone : kNoAnswerFromPhone);
    }
    EXPECT_EQ(stop_reason(turn.outcome()), "end_turn");
    EXPECT_EQ(std::filesystem::exists(project_ / c.file), c.written);
  }
  run(session->close());
}

TEST_F(FakeClaudeTest, QuestionWithoutPhoneTurnIsRefusedAtOnce) {
  auto session = launch();
  ASSERT_TRUE(session);
  // A turn that no phone waits for: its question can't reach anyone.
  json::Value content = json::Value::array({json::parse(R"({"type":"text","text":"run-command: echo x > orphan.txt"})").value()});
  auto outcome = run(session->run_user_turn(std::move(content), std::nullopt, 10s));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(stop_reason(*outcome), "end_turn");
  EXPECT_FALSE(std::filesystem::exists(project_ / "orphan.txt"));
  bool refused = false;
  for (auto& line : lines_read()) {
    if (line["type"] == "control_response") {
      refused = line["response"]["response"] == deny_answer(kNoAnswerFromPhone);
    }
  }
  EXPECT_TRUE(refused);
  run(session->close());
}

TEST_F(FakeClaudeTest, InterruptEndsTheTurnAsCancelled) {
  auto session = launch();
  ASSERT_TRUE(session);
  RunningTurn turn(rt_, session, "slow-answer");
  ASSERT_TRUE(turn.next_of<Text>());
  EXPECT_TRUE(session->is_busy());
  auto interrupted = run(session->interrupt());
  EXPECT_TRUE(interrupted) << interrupted.error().to_string();
  EXPECT_EQ(stop_reason(turn.outcome()), "cancelled");

  // An interrupt while a question is open: the question is cancelled, the turn too.
  RunningTurn asking(rt_, session, "ask-and-wait");
  auto question = asking.next_of<Permission>();
  ASSERT_TRUE(question);
  ASSERT_TRUE(run(session->interrupt()));
  EXPECT_EQ(stop_reason(asking.outcome()), "cancelled");

  // The next turn starts without the mark.
  RunningTurn next(rt_, session, "hi");
  EXPECT_EQ(stop_reason(next.outcome()), "end_turn");
  run(session->close());
}

TEST_F(FakeClaudeTest, FailedTurnsAndAProcessThatDies) {
  auto session = launch();
  ASSERT_TRUE(session);
  RunningTurn login(rt_, session, "login-error");
  EXPECT_EQ(stop_reason(login.outcome()),
            "error: Claude Code isn't signed in on this Mac. The Tovix menu bar app on the Mac says how to fix it.");

  RunningTurn dying(rt_, session, "exit-now");
  EXPECT_EQ(stop_reason(dying.outcome()), "error: Claude Code stopped.");
  for (int i = 0; i < 200 && session->is_open(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(session->is_open());
  // Requests and turns after the end fail at once.
  EXPECT_EQ(run(session->interrupt()).error().to_string(), "Claude Code stopped.");
  RunningTurn after(rt_, session, "hi");
  EXPECT_EQ(stop_reason(after.outcome(5s)), "error: Claude Code stopped.");
  EXPECT_EQ(session->background_tasks(), std::vector<model::Task>{});
  run(session->close());
}

TEST_F(FakeClaudeTest, SettingsAreSentOnlyWhenTheyChange) {
  auto session = launch();
  ASSERT_TRUE(session);
  auto count = [&](std::string_view subtype) {
    int n = 0;
    for (auto& line : lines_read()) n += line["type"] == "control_request" && line["request"]["subtype"] == subtype;
    return n;
  };

  // In force after the launch: the reported mode, "default" model and effort.
  auto same = run(session->set_permission_mode({"default", "default", "default"}));
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->notes.empty());
  EXPECT_EQ(count("set_model") + count("apply_flag_settings") + count("set_permission_mode"), 0);

  auto changed = run(session->set_permission_mode({"plan", "opus", "high"}));
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->mode, "plan");
  EXPECT_EQ(changed->model, "opus");
  EXPECT_EQ(changed->effort, "high");
  EXPECT_EQ(count("set_model"), 1);
  EXPECT_EQ(count("apply_flag_settings"), 1);
  EXPECT_EQ(count("set_permission_mode"), 1);

  // A model without an effort setting: a note, and no request.
  auto haiku = run(session->set_permission_mode({std::nullopt, "haiku", "low"}));
  ASSERT_TRUE(haiku);
  ASSERT_EQ(haiku->notes.size(), 1u);
  EXPECT_EQ(haiku->notes[0].text.to_string(), "This model has no effort setting.");
  EXPECT_FALSE(haiku->notes[0].is_error);
  EXPECT_EQ(count("apply_flag_settings"), 1);

  // A mode Claude Code doesn't have fails the whole call with its own words.
  auto bad = run(session->set_permission_mode({"nonsense", std::nullopt, std::nullopt}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with(
      "Couldn't set the permission mode to nonsense: Cannot set permission mode: must be one of"));

  // Control requests are numbered from 1 in the order they were sent.
  int number = 0;
  for (auto& line : lines_read()) {
    if (line["type"] == "control_request") {
      EXPECT_EQ(line["request_id"], "tovix-" + std::to_string(++number));
    }
  }
  EXPECT_EQ(number, 6);  // initialize first
  run(session->close());
}

// What the tools started from the phone outlives a close of the default
// claude (the user may have asked for a server); an explicit program leads a
// process group of its own, which goes with it.
TEST_F(FakeClaudeTest, CloseEndsInputAndTheGroupOfAnExplicitProgram) {
  ClaudeEngine explicit_program = default_claude_engine();
  explicit_program.program = program_;
  struct Case {
    const char* what;
    ClaudeEngine engine;
    bool own_group;
  } cases[] = {{"default", default_claude_engine(), false}, {"explicit program", explicit_program, true}};
  std::size_t starts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A wait for its exit that it meets on a loaded machine: ending at the end
    // of its input, it logs its exit, which a kill at the wait's end would stop.
    DirectLimits limits = fast_limits();
    limits.close_exit_wait = 30s;
    auto launched = run(launch_claude_direct(agents::StartNew{}, c.engine, project_, true, limits));
    ASSERT_TRUE(launched) << launched.error().to_string();
    auto session = *launched;
    EXPECT_EQ(start_entry(starts++)["pgid_is_own"], c.own_group);
    const long sleeper = start_sleeper(rt_, session, project_);
    ASSERT_GT(sleeper, 0);
    EXPECT_FALSE(test::ended_now(sleeper));

    run(session->close());
    EXPECT_FALSE(session->is_open());
    EXPECT_EQ(log_entries().back(), json::parse(R"({"exit":0})").value());
    if (c.own_group) {
      EXPECT_TRUE(test::ends_soon(sleeper, 30s));
    } else {
      EXPECT_FALSE(test::ended_now(sleeper)) << "the tools' process went with the session";
      ::kill(static_cast<pid_t>(sleeper), SIGKILL);
      EXPECT_TRUE(test::ends_soon(sleeper, 30s));
    }
    run(session->close());  // a second close does nothing
  }
}

TEST_F(FakeClaudeTest, CloseKillsAProcessThatIgnoresTheEndOfItsInput) {
  knob("stubborn");
  auto session = launch();
  ASSERT_TRUE(session);
  const long pid = session->child.pid();
  const auto started = std::chrono::steady_clock::now();
  run(session->close());
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 1s);  // the wait for its exit
  EXPECT_LT(took, 30s);  // then killed, not waited for
  EXPECT_TRUE(test::ended_now(pid));
}

TEST_F(FakeClaudeTest, YieldStopsTheToolsProcessesAndTheSession) {
  knob("grandchild");  // a process the session started and still holds
  auto session = launch();
  ASSERT_TRUE(session);
  long grandchild = 0;
  for (auto& entry : log_entries()) {
    if (entry.contains("grandchild")) grandchild = entry["grandchild"].get<long>();
  }
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(test::ended_now(grandchild));
  run(session->yield_chat());
  EXPECT_FALSE(session->is_open());
  EXPECT_TRUE(test::ends_soon(grandchild, 30s));
  EXPECT_TRUE(test::ends_soon(session->child.pid(), 30s));
  run(session->close());
}

TEST_F(FakeClaudeTest, TimeLimits) {
  {
    // No answer to "initialize": the launch fails and the process is killed.
    knob("no-init");
    DirectLimits limits = fast_limits();
    limits.control_answer = 5s;
    auto failed = try_launch(agents::StartNew{}, limits);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "Claude Code didn't answer in time.");
    std::filesystem::remove(program_.string() + ".no-init");
  }
  {
    // A child that stops reading: a line it can't take within the limit kills it.
    knob("deaf");
    auto session = launch();
    ASSERT_TRUE(session);
    RunningTurn turn(rt_, session, std::string(1 << 20, 'x'));
    EXPECT_EQ(stop_reason(turn.outcome()), "error: Claude Code stopped responding.");
    EXPECT_FALSE(session->is_open());
    EXPECT_TRUE(test::ends_soon(session->child.pid(), 30s));
    run(session->close());
  }
}

TEST_F(FakeClaudeTest, ALaunchGivenUpOnLeavesNoProcess) {
  knob("no-init");
  DirectLimits limits = fast_limits();
  limits.control_answer = 60s;
  auto launching = runtime::spawn(
      rt_.executor(), launch_claude_direct(agents::StartNew{}, default_claude_engine(), project_, false, limits));
  json::Value start = nullptr;
  for (int i = 0; i < 500 && start.is_null(); ++i) {
    std::this_thread::sleep_for(10ms);
    start = start_entry();
  }
  ASSERT_FALSE(start.is_null());
  launching.abort();
  // Reaped, which the close that the abandoned launch started does last.
  const auto proc = std::filesystem::path("/proc") / std::to_string(start["pid"].get<long>());
  for (int i = 0; i < 500 && std::filesystem::exists(proc); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(std::filesystem::exists(proc));
  std::this_thread::sleep_for(50ms);  // the close's last step after the reaping
}

TEST_F(FakeClaudeTest, LaunchFailures) {
  {
    test::EnvGuard missing("TOVIX_CLAUDE", (dir_.path() / "nowhere").string());
    EXPECT_EQ(try_launch().error().to_string(), "Claude Code isn't installed on this Mac.");
  }
  {
    // Not a program.
    test::write_file(dir_.path() / "plain", "not a program");
    test::EnvGuard plain("TOVIX_CLAUDE", (dir_.path() / "plain").string());
    EXPECT_TRUE(try_launch().error().to_string().starts_with("Couldn't start claude: "));
  }
  {
    // It exits during "initialize".
    ClaudeEngine engine = default_claude_engine();
    engine.program = "/bin/sh";
    engine.args = {"-c", "exit 0", "sh"};
    auto failed = run(launch_claude_direct(agents::StartNew{}, engine, project_, false, fast_limits()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "Claude Code stopped.");
  }
  {
    // A chat id that isn't a session id never reaches the command line.
    model::ChatSummary chat;
    chat.id = "--dangerously-skip-permissions";
    EXPECT_EQ(try_launch(agents::StartResume{chat}).error().to_string(),
              "This chat's id isn't one Claude Code can open.");
  }
}

TEST_F(FakeClaudeTest, ResumeContinuesTheSameTranscript) {
  auto first = launch();
  ASSERT_TRUE(first);
  RunningTurn turn(rt_, first, "hi");
  EXPECT_EQ(stop_reason(turn.outcome()), "end_turn");
  run(first->close());

  model::ChatSummary chat;
  chat.id = first->chat_id();
  chat.source = "desktop";
  chat.project_path = project_.string();
  auto second = launch(agents::StartResume{chat});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->chat_id(), chat.id);
  const auto argv = argv_of_start(1);
  ASSERT_GE(argv.size(), 16u);
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 12, argv.end()),
            (std::vector<std::string>{"--resume", chat.id, "--append-system-prompt", std::string(kPhoneSystemPrompt)}));
  RunningTurn again(rt_, second, "hi again");
  EXPECT_EQ(stop_reason(again.outcome()), "end_turn");
  run(second->close());
  int users = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home_ / ".claude/projects")) {
    if (entry.path().extension() != ".jsonl") continue;
    EXPECT_EQ(entry.path().stem(), chat.id);
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) users += json::parse(line).value()["type"] == "user";
  }
  EXPECT_EQ(users, 2);
}

TEST_F(FakeClaudeTest, ForkRenamesTheCopyAndReportsAnOldProgram) {
  model::ChatSummary source;
  source.id = new_session_id();
  source.title = "  My chat\nsecond line";
  source.source = "phone";
  auto fork = launch(agents::StartFork{source, std::nullopt});
  ASSERT_TRUE(fork);
  EXPECT_NE(fork->chat_id(), source.id);
  const auto argv = argv_of_start();
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 12, argv.end()),
            (std::vector<std::string>{"--resume", source.id, "--fork-session", "--session-id", fork->chat_id()}));
  const auto lines = lines_read();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["message"]["content"], "/rename My chat (fork)");
  run(fork->close());

  // A program that doesn't know how to drop the running turn says so on stderr.
  ClaudeEngine old = default_claude_engine();
  old.program = "/bin/sh";
  old.args = {"-c", "echo \"error: unknown option '--resume-drops-turn'\" >&2; exit 1", "sh"};
  agents::StartMode running = agents::StartFork{source, agents::ForkPoint{new_session_id(), new_session_id()}};
  auto failed = run(launch_claude_direct(std::move(running), old, project_, false, fast_limits()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "Claude Code on your Mac is too old to fork a chat while it runs. Update it, or fork when the turn is done.");
}

TEST_F(FakeClaudeTest, ChatOptionsComeFromClaudeCode) {
  auto options = run(claude_chat_options(default_claude_engine(), project_, fast_limits()));
  ASSERT_TRUE(options) << options.error().to_string();
  const auto& models = (*options)["models"];
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[0]["value"], "default");
  EXPECT_EQ(models[0]["name"], "Fake 5");
  EXPECT_EQ(models[0]["aliases"], json::Value::array({"opus"}));
  // The fake runs at effort "medium": the default entry is named after it.
  EXPECT_EQ(models[0]["efforts"][0]["name"], "Medium");
  EXPECT_EQ(models[2]["efforts"], json::Value::array());
  EXPECT_EQ((*options)["modes"].size(), 5u);
  // Its process ended at the end of its input.
  EXPECT_EQ(log_entries().back()["exit"], 0);
}

}  // namespace
}  // namespace tovix::claude
