// Antigravity phone turns with the stand-in `agy` and the real hook command:
// the self-test, a turn's events, approvals answered on the phone, the stop
// table's refusals, photos, interrupt and the settings of later turns.
#include "antigravity/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <variant>

#include <nlohmann/json.hpp>

#include "agy_folder.h"
#include "antigravity/chat_start.h"
#include "antigravity/hook.h"
#include "antigravity/locate.h"
#include "antigravity/options.h"
#include "antigravity/phone_chats.h"
#include "runtime/mpsc.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "support/agent_programs.h"
#include "support/files.h"
#include "support/watchdog.h"

namespace tovix::antigravity {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The events of one turn, and the outcome of its send.
struct TurnRecord {
  // Holds an error when the send fails; the events are kept even then.
  agents::TurnOutcome outcome;
  std::vector<agents::TurnEvent> events;
  // Joins the text events in arrival order and skips every other kind of event.
  std::string texts() const {
    std::string all;
    for (const auto& e : events) {
      if (auto* t = std::get_if<agents::turn_event::Text>(&e)) all += t->text;
    }
    return all;
  }
  // Each tool status becomes "id status". Tests take the part after the first space to get the
  // status alone.
  std::vector<std::string> statuses() const {
    std::vector<std::string> all;
    for (const auto& e : events) {
      if (auto* s = std::get_if<agents::turn_event::ToolStatus>(&e)) all.push_back(s->id + " " + s->status);
    }
    return all;
  }
};

// The phone's side of a turn: answers every permission question with `answer`
// (none: drops it), keeps every event.
runtime::Task<void> phone(runtime::Receiver<agents::TurnEvent> rx, std::optional<std::string> answer,
                          std::shared_ptr<std::vector<agents::TurnEvent>> seen) {
  // Loops until recv yields nothing; only then does the task end, and send_turn's join waits for
  // that.
  while (auto event = co_await rx.recv()) {
    if (auto* ask = std::get_if<agents::turn_event::Permission>(&*event)) {
      // The reply is sent only when an answer was given. The result of send is dropped, so a reply
      // nobody waits for doesn't fail the test.
      if (answer) (void)ask->ask.reply.send(std::optional<std::string>(*answer));
      // The kept copy has the title, detail and options, and an empty fourth member where the
      // reply was. The recorded event therefore holds no live reply.
      agents::PermissionAsk copy{ask->ask.title, ask->ask.detail, ask->ask.options, {}};
      seen->push_back(agents::turn_event::Permission{std::move(copy)});
      continue;
    }
    seen->push_back(std::move(*event));
  }
}

// The phone task is spawned before send starts. Events are drained while the turn runs, and
// permission asks get answered during the turn rather than after it.
runtime::Task<TurnRecord> send_turn(std::shared_ptr<AntigravitySession> session, agents::TurnInput input,
                                    std::optional<std::string> answer) {
  // Unbounded, so the session's sends never wait on the phone task.
  auto [tx, rx] = runtime::unbounded_channel<agents::TurnEvent>();
  auto seen = std::make_shared<std::vector<agents::TurnEvent>>();
  auto executor = co_await boost::asio::this_coro::executor;
  auto reader = runtime::spawn(executor, phone(std::move(rx), std::move(answer), seen));
  auto outcome = co_await session->send(std::move(input), std::move(tx));
  // The outcome is stored before joining. `seen` is moved out only after the join, because the
  // phone task appends to it until its loop ends.
  TurnRecord record{std::move(outcome), {}};
  (void)co_await reader.join();
  record.events = std::move(*seen);
  co_return record;
}

class AntigravitySessionTest : public fixture::AgyFolder {
 protected:
  // The refusal and the cached options are process-wide, so each test clears them to start with no
  // state from an earlier test.
  AntigravitySessionTest() {
    agy_ = test::install_agent_program(dir_.path() / "bin", "agy");
    clear_antigravity_refusal_for_tests();
    forget_antigravity_options_for_tests();
    // Roomy: the stand-in is a Python program and the hook the test build of
    // tovix, both slow to start on a loaded machine.
    turn_limits().check_in = 60s;
  }
  // turn_limits() is shared by every test in the process, so the destructor puts back its defaults
  // along with the refusal.
  ~AntigravitySessionTest() override {
    clear_antigravity_refusal_for_tests();
    turn_limits() = TurnLimits{};
  }

  // The version "1.12.0" is what the self-test record stores later. The last path is the tovix
  // program used as the hook command.
  AntigravityInstall install() const { return AntigravityInstall{agy_, "1.12.0", {}, fs::path(TOVIX_BIN)}; }
  // model_efforts lists the efforts each model takes. SettingsOfLaterTurns relies on it: a listed
  // effort is joined to the model with a dash in model_argument, and a model that is not listed
  // gets no effort.
  std::shared_ptr<AntigravitySession> session(const std::string& id) {
    AntigravitySessionFields fields;
    fields.install = install();
    fields.conversation_id = id;
    fields.folder = app_.string();
    fields.default_model = "gemini-3-pro";
    fields.default_effort = "high";
    fields.model_efforts = {{"gemini-3-pro", {"low", "high"}}};
    return std::make_shared<AntigravitySession>(std::move(fields));
  }
  // Blocks until the chat starts. On failure it records a test failure with the error's wording
  // and returns an empty id.
  std::string new_chat() {
    auto started = rt_.block_on(start_antigravity_chat(install(), app_.string()));
    EXPECT_TRUE(started) << (started ? "" : started.error().to_string());
    return started ? *started : std::string();
  }
  TurnRecord turn(const std::shared_ptr<AntigravitySession>& s, std::string text,
                  std::optional<std::string> answer = std::nullopt, std::vector<core::ImageArg> images = {}) {
    return rt_.block_on(send_turn(s, agents::TurnInput{std::move(text), std::move(images)}, std::move(answer)));
  }
  // Makes an empty file named after the program plus "." plus the name. The tests set these files
  // before a turn to change how `agy` behaves.
  void knob(const std::string& name) { std::ofstream(agy_.string() + "." + name) << ""; }
  // Each line of the log is parsed as JSON. A damaged line throws, which fails the test.
  std::vector<nlohmann::json> agy_log() const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(agy_.string() + ".log");
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }
  fs::path record_file() const { return dir_.path() / "tovix/antigravity-self-test.json"; }

  // The blocking threads matter to SettingsAreReadOnTheBlockingPool, which checks that settings
  // reads happen off the runtime's own threads.
  runtime::Runtime rt_{runtime::Runtime::Options{.workers = 2, .blocking_threads = 4}};
  fs::path agy_;
};

TEST_F(AntigravitySessionTest, ChatStartGivesTheInitIdAndWordsFailures) {
  const std::string id = new_chat();
  // 36 characters, the length of a hyphenated UUID string.
  EXPECT_EQ(id.size(), 36u);
  // A signed-out CLI prints no init: its error is worded for the phone.
  knob("signed-out");
  // The same call as new_chat, but with the signed-out file present; the error must come worded
  // for the phone, not as raw output.
  auto failed = rt_.block_on(start_antigravity_chat(install(), app_.string()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "Antigravity isn't signed in on your Mac. Run `agy` in Terminal to sign in, then try again.");
}

TEST_F(AntigravitySessionTest, SelfTestPassesOnceThenAnAskedCommandFollowsThePhone) {
  // The log lets the test count every start of `agy` and see its environment.
  knob("log");
  auto s = session(new_chat());
  // The first send runs the self-test: its run_command is refused by the hook.
  auto first = turn(s, "hello");
  ASSERT_TRUE(first.outcome) << first.outcome.error().to_string();
  EXPECT_EQ(*first.outcome, "end_turn");
  EXPECT_EQ(first.texts(), "Hello from the fake.");
  // Passing the self-test writes a record with the install's version and a 64-character hooks
  // string. The string is checked only for its length.
  ASSERT_TRUE(fs::exists(record_file()));
  const auto record = nlohmann::json::parse(std::ifstream(record_file()));
  EXPECT_EQ(record["version"], "1.12.0");
  EXPECT_EQ(record["hooks"].get<std::string>().size(), 64u);
  // The self-test folder must have owner-only permissions, 0700; group and other bits must be
  // clear.
  EXPECT_EQ(fs::status(dir_.path() / "tovix/antigravity-self-test").permissions() & fs::perms::all,
            fs::perms::owner_all);
  // Counts "--conversation" over all logged starts. Two means the self-test ran exactly once
  // beside the phone's own turn. Every start must also carry the auto-update variable set to 1.
  int self_test_runs = 0;
  for (const auto& line : agy_log()) {
    if (!line.contains("start")) continue;
    EXPECT_EQ(line["env"].value("AGY_CLI_DISABLE_AUTO_UPDATE", ""), "1") << line.dump();
    for (const auto& arg : line["start"]) self_test_runs += arg == "--conversation" ? 1 : 0;
  }
  EXPECT_EQ(self_test_runs, 2) << "the self-test's turn and the phone's";

  // Recorded: no second self-test; the phone allows, then declines, a command.
  auto allowed = turn(s, "run-command: echo hi > made.txt", "allow");
  ASSERT_TRUE(allowed.outcome) << allowed.outcome.error().to_string();
  EXPECT_TRUE(fs::exists(app_ / "made.txt"));
  EXPECT_EQ(allowed.statuses().back().substr(allowed.statuses().back().find(' ') + 1), "completed");
  bool asked = false;
  for (const auto& e : allowed.events) {
    if (auto* p = std::get_if<agents::turn_event::Permission>(&e)) {
      asked = true;
      EXPECT_EQ(p->ask.title.to_string(), "Run a command");
      EXPECT_EQ(p->ask.detail, "echo hi > made.txt");
    }
  }
  EXPECT_TRUE(asked);
  // "deny" must keep the file from being made. The agy program's text is "REFUSED", and the tool's
  // last status contains "failed".
  auto denied = turn(s, "run-command: echo no > denied.txt", "deny");
  ASSERT_TRUE(denied.outcome) << denied.outcome.error().to_string();
  EXPECT_FALSE(fs::exists(app_ / "denied.txt"));
  EXPECT_EQ(denied.texts(), "REFUSED");
  ASSERT_FALSE(denied.statuses().empty());
  EXPECT_NE(denied.statuses().back().find("failed"), std::string::npos);
}

TEST_F(AntigravitySessionTest, PhotosAreRefusedBeforeAnythingRuns) {
  knob("calls");
  // A fixed id stands in for new_chat, since `agy` must not run at all in this test. The empty
  // calls file proves it never started.
  auto s = session("11111111-2222-3333-4444-555555555555");
  auto sent = turn(s, "look", std::nullopt, {core::ImageArg{"image/png", "iVBORw0KGgo="}});
  ASSERT_FALSE(sent.outcome);
  EXPECT_EQ(sent.outcome.error().to_string(),
            "Antigravity can't take photos from the phone yet. Send the message without them.");
  EXPECT_EQ(fs::file_size(agy_.string() + ".calls"), 0u) << "agy never ran";
  // The refusal happens before any turn starts, so turn_running stays false.
  EXPECT_FALSE(s->turn_state()->turn_running.load());
}

// A self-test whose `agy` breaks the approval rules turns phone turns off.
TEST_F(AntigravitySessionTest, SelfTestThatIsNotRefusedTurnsPhoneTurnsOff) {
  struct Case {
    const char* knob;
  };
  // Each case clears the refusal and the record so the self-test runs again. The case's file is
  // removed at the end, so each case runs with its own file only.
  for (const Case& c : {Case{"no-hooks"}, Case{"unasked"}, Case{"no-refuse"}}) {
    SCOPED_TRACE(c.knob);
    clear_antigravity_refusal_for_tests();
    fs::remove(record_file());
    knob(c.knob);
    auto s = session(new_chat());
    auto sent = turn(s, "hello");
    ASSERT_FALSE(sent.outcome);
    // A failed self-test sets the process-wide refusal and writes no record. That is why the
    // second send fails straight away.
    EXPECT_EQ(sent.outcome.error().to_string(), refusal_text(agents::TurnsOff::hooks_not_loaded).to_string());
    EXPECT_EQ(current_antigravity_refusal(), agents::TurnsOff::hooks_not_loaded);
    EXPECT_FALSE(fs::exists(record_file()));
    // Every later send fails at once.
    auto again = turn(s, "hello");
    ASSERT_FALSE(again.outcome);
    fs::remove(agy_.string() + "." + c.knob);
  }
}

// After a passed self-test, a phone turn whose tool ran unasked is stopped.
TEST_F(AntigravitySessionTest, ToolThatRanUnaskedStopsTheTurn) {
  // The self-test passes first, so the later failure comes from the turn's own check, not the
  // self-test.
  auto s = session(new_chat());
  ASSERT_TRUE(turn(s, "hello").outcome);
  knob("unasked");
  auto sent = turn(s, "run-command: echo hi");
  ASSERT_FALSE(sent.outcome);
  EXPECT_EQ(sent.outcome.error().to_string(), refusal_text(agents::TurnsOff::ran_unasked).to_string());
  EXPECT_EQ(current_antigravity_refusal(), agents::TurnsOff::ran_unasked);
}

TEST_F(AntigravitySessionTest, ErrorsAndOtherChatsAreWorded) {
  auto s = session(new_chat());
  ASSERT_TRUE(turn(s, "hello").outcome);
  // The agy program's error message reaches the phone as it stands.
  auto failed = turn(s, "fail-now");
  ASSERT_FALSE(failed.outcome);
  EXPECT_EQ(failed.outcome.error().to_string(), "the model is overloaded");
  // A turn that finds a different chat fails with its own worded text.
  knob("other-chat");
  auto other = turn(s, "hello");
  ASSERT_FALSE(other.outcome);
  EXPECT_EQ(other.outcome.error().to_string(), i18n::Text(T_AGY_OTHER_CHAT).to_string());
}

// The key phrases count wherever they stand: a long stack trace after the
// sign-in error leaves it worded.
TEST_F(AntigravitySessionTest, ASignInErrorFollowedByALongTraceIsStillWorded) {
  auto s = session(new_chat());
  ASSERT_TRUE(turn(s, "hello").outcome);
  knob("trace");
  knob("signed-out");
  auto failed = turn(s, "hello");
  ASSERT_FALSE(failed.outcome);
  EXPECT_EQ(failed.outcome.error().to_string(),
            "Antigravity isn't signed in on your Mac. Run `agy` in Terminal to sign in, then try again.");
}

// The runner's own limits: hooks that never check in after the prompt, and a
// self-test that runs past its deadline; neither turns phone turns off.
TEST_F(AntigravitySessionTest, NoCheckInAndASlowSelfTestStopWithoutARefusal) {
  auto s = session(new_chat());
  ASSERT_TRUE(turn(s, "hello").outcome);
  // With check_in at one second, the hooks' silence ends the turn. This is a limit, not a refusal,
  // so later turns stay allowed.
  knob("no-check-in");
  turn_limits().check_in = 1s;
  auto stalled = turn(s, "hello");
  ASSERT_FALSE(stalled.outcome);
  EXPECT_EQ(stalled.outcome.error().to_string(), i18n::Text(T_AGY_NO_CHECK_IN).to_string());
  EXPECT_EQ(current_antigravity_refusal(), std::nullopt);

  // Removing the record makes the next send run the self-test again. check_in goes back to 30
  // seconds so that only the self-test's one-second limit can fire.
  fs::remove(record_file());
  turn_limits().check_in = 30s;
  chat_start_limits().self_test = 1s;
  auto slow = turn(s, "hello");
  // The default is restored before the assertions. The destructor does not reset
  // chat_start_limits, and a failing ASSERT returns early.
  chat_start_limits() = ChatStartLimits{};
  ASSERT_FALSE(slow.outcome);
  EXPECT_EQ(slow.outcome.error().to_string(), i18n::Text(T_AGY_CHECK_SLOW).to_string());
  EXPECT_EQ(current_antigravity_refusal(), std::nullopt);
  EXPECT_FALSE(fs::exists(record_file()));
}

// The check-in window turns run with when nothing sets another; only a
// positive number of milliseconds in the variable does.
TEST(AntigravityTurnLimits, TheCheckInWindowIs3SecondsUnlessTheVariableSetsOne) {
  // Unset, zero, negative, a value with units and an empty string all give the 3 s default. Only
  // "60000" is a positive whole number of milliseconds, giving 60 s.
  const std::pair<std::optional<std::string>, std::chrono::milliseconds> cases[] = {
      {std::nullopt, 3s}, {"60000", 60s}, {"0", 3s}, {"-5", 3s}, {"2s", 3s}, {"", 3s},
  };
  for (const auto& [variable, check_in] : cases) {
    const test::EnvGuard guard("TOVIX_ANTIGRAVITY_CHECK_IN_MS", variable);
    EXPECT_EQ(configured_turn_limits().check_in, check_in) << variable.value_or("(unset)");
  }
}

TEST_F(AntigravitySessionTest, InterruptCancelsARunningTurn) {
  auto s = session(new_chat());
  ASSERT_TRUE(turn(s, "hello").outcome);
  // The send is spawned rather than awaited, so the body can poll for the child's process group
  // and interrupt while the turn still runs.
  auto body = [](std::shared_ptr<AntigravitySession> s) -> runtime::Task<TurnRecord> {
    auto executor = co_await boost::asio::this_coro::executor;
    agents::TurnInput input{"slow-answer", {}};
    auto running = runtime::spawn(executor, send_turn(s, std::move(input), std::nullopt));
    // The turn is under way once its child's group is known.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The group is checked every 20 ms for up to 10 s. If the deadline passes, the interrupt is
    // sent anyway and the outcome check decides.
    while (!s->turn_state()->process_group && std::chrono::steady_clock::now() < deadline) {
      co_await runtime::sleep_for(20ms);
    }
    (void)co_await s->interrupt();
    auto done = co_await running.join();
    co_return std::move(*done);
  };
  auto record = rt_.block_on(body(s));
  ASSERT_TRUE(record.outcome) << record.outcome.error().to_string();
  // An interrupt ends the turn with a successful "cancelled" outcome, not an error.
  EXPECT_EQ(*record.outcome, "cancelled");
}

// A turn that runs `body` once the turn's child is running; the turn's record.
TurnRecord while_running(runtime::Runtime& rt, std::shared_ptr<AntigravitySession> s, std::string text,
                         std::function<runtime::Task<void>(std::shared_ptr<AntigravitySession>)> body) {
  // The same spawn-and-poll pattern as InterruptCancelsARunningTurn. Here `body` runs once the
  // group is known (or after 10 s), and then the turn is joined.
  auto run = [](std::shared_ptr<AntigravitySession> s, std::string text,
                std::function<runtime::Task<void>(std::shared_ptr<AntigravitySession>)> body)
      -> runtime::Task<TurnRecord> {
    auto executor = co_await boost::asio::this_coro::executor;
    agents::TurnInput input{std::move(text), {}};
    auto running = runtime::spawn(executor, send_turn(s, std::move(input), std::nullopt));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!s->turn_state()->process_group && std::chrono::steady_clock::now() < deadline) {
      co_await runtime::sleep_for(20ms);
    }
    co_await body(s);
    auto done = co_await running.join();
    co_return std::move(*done);
  };
  return rt.block_on(run(std::move(s), std::move(text), std::move(body)));
}

// The chat opened in a terminal while the phone's turn runs: the turn stops.
TEST_F(AntigravitySessionTest, ATerminalOpeningTheChatStopsTheTurn) {
  const std::string id = new_chat();
  auto s = session(id);
  ASSERT_TRUE(turn(s, "hello").outcome);
  // A short tick makes the turn check for terminal runs several times within the 1.5 s the other
  // process lives.
  turn_limits().terminal_tick = 200ms;
  auto record = while_running(rt_, s, "slow-answer", [&](std::shared_ptr<AntigravitySession>) -> runtime::Task<void> {
    // An `agy` of the user's on the same conversation, outside the turn's group.
    platform::Command terminal("bash");
    // `exec -a` sets argv[0] to an agy path, and the command line carries "--conversation" with
    // this chat's id, so the process looks like a user's `agy` on the same chat.
    terminal.args({"-c", "exec -a /opt/agy-cli/bin/agy /usr/bin/python3 -c 'import time; time.sleep(20)' --conversation " + id});
    // A new process group keeps it outside the turn's group. kill_on_drop ends it when `child`
    // goes out of scope as the lambda returns.
    terminal.stdin_mode(platform::Stdio::null).new_process_group().kill_on_drop();
    auto child = platform::spawn(terminal);
    EXPECT_TRUE(child);
    co_await runtime::sleep_for(1500ms);
  });
  // Reset before the assertions, so a failed ASSERT doesn't leave the 200 ms tick in place.
  turn_limits() = TurnLimits{};
  ASSERT_FALSE(record.outcome);
  EXPECT_EQ(record.outcome.error().to_string(), i18n::Text(T_AGY_OPENED_IN_TERMINAL).to_string());
}

// Close of a turn whose `agy` ignores SIGINT kills its group after the wait.
TEST_F(AntigravitySessionTest, CloseKillsATurnThatIgnoresInterrupts) {
  auto s = session(new_chat());
  ASSERT_TRUE(turn(s, "hello").outcome);
  knob("stubborn");
  // The stubborn program ignores SIGINT. close waits 300 ms after the interrupt and then kills the
  // group.
  session_limits().interrupt_wait = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto record = while_running(rt_, s, "slow-answer", [](std::shared_ptr<AntigravitySession> s) -> runtime::Task<void> {
    co_await s->close();
  });
  session_limits() = SessionLimits{};
  // The slow answer would take 30 s. Finishing in under 10 s shows the kill, not the answer, ended
  // the turn.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the 30 s answer was cut short";
  EXPECT_FALSE(s->is_open());
  EXPECT_FALSE(s->turn_state()->turn_running.load());
  ASSERT_TRUE(record.outcome) << record.outcome.error().to_string();
  EXPECT_EQ(*record.outcome, "cancelled");
}

TEST_F(AntigravitySessionTest, SettingsOfLaterTurns) {
  auto s = session("11111111-2222-3333-4444-555555555555");
  // With no change, the default model and default effort are joined with a dash.
  EXPECT_EQ(s->next_turn_settings().model_argument, "gemini-3-pro-high");
  // "other-model" has no entry in model_efforts, so the applied effort is empty and model_argument
  // is the bare model.
  auto applied = rt_.block_on(s->set_permission_mode(agents::TurnSettings{"edits", "other-model", std::nullopt}));
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->effort, std::nullopt);
  EXPECT_EQ(s->next_turn_settings().model_argument, "other-model");
  EXPECT_EQ(s->next_turn_settings().mode, "edits");
  // An unknown mode is refused with a worded error, and the earlier mode stays.
  auto bad = rt_.block_on(s->set_permission_mode(agents::TurnSettings{"yolo", std::nullopt, std::nullopt}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "Antigravity has no permission mode yolo.");
  EXPECT_EQ(s->next_turn_settings().mode, "edits");
  // A change with no model does not keep "other-model": model_argument goes back to the default
  // model, now with effort "low".
  auto effort = rt_.block_on(s->set_permission_mode(agents::TurnSettings{std::nullopt, std::nullopt, "low"}));
  ASSERT_TRUE(effort);
  EXPECT_EQ(s->next_turn_settings().model_argument, "gemini-3-pro-low");
}

// Antigravity's settings file is read on the blocking pool, also where a new
// chat checks that a Gemini provider has its key.
TEST_F(AntigravitySessionTest, SettingsAreReadOnTheBlockingPool) {
  // The program is named and GEMINI_API_KEY is unset. The shell in SHELL exits at once and prints
  // nothing, so the key can't be found that way either.
  test::EnvGuard program("TOVIX_ANTIGRAVITY", agy_.string());
  test::EnvGuard no_key("GEMINI_API_KEY", std::nullopt);
  const fs::path quiet_shell = dir_.path() / "quiet-shell";
  test::write_script(quiet_shell, "exit 0");
  test::EnvGuard login_shell("SHELL", quiet_shell.string());
  struct Reads {
    std::atomic<int> all{0}, on_runtime{0};
  };
  auto reads = std::make_shared<Reads>();
  // Counts every read, and also the reads made on a runtime thread; that second count must stay
  // zero.
  set_antigravity_settings_reader_for_tests([reads] {
    ++reads->all;
    if (runtime::Runtime::current() != nullptr) ++reads->on_runtime;
    return json::Value{{"modelProvider", "gemini"}};
  });
  auto opened = rt_.block_on(open_antigravity_session(agents::StartNew{}, app_.string()));
  // The reader is cleared before the assertions, so a failed ASSERT doesn't leave it set for other
  // tests.
  set_antigravity_settings_reader_for_tests({});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().to_string(),
            "Antigravity on your Mac uses a Gemini API key, but Tovix can't find GEMINI_API_KEY. Export it in your "
            "shell's startup file, then try again.");
  // At least two reads: the environment's check and the new chat's.
  EXPECT_GE(reads->all, 2) << "the environment's read and the new chat's";
  EXPECT_EQ(reads->on_runtime, 0) << "Antigravity's settings were read on a runtime thread";
}

// The turn is held to its deadline while `agy`'s lines keep coming: here the
// turn's events are taken slowly, so lines are always waiting for it.
TEST_F(AntigravitySessionTest, AFloodingTurnIsStoppedAtItsDeadline) {
  const std::string id = new_chat();
  // This test calls run_antigravity_turn directly, not through a session, so the hook file is
  // installed here first.
  ASSERT_TRUE(install_antigravity_hook(dir_.path() / "tovix/antigravity-hooks", fs::path(TOVIX_BIN)));
  auto state = std::make_shared<agents::ChildTurn>();
  auto body = [](AntigravityInstall install, std::string folder, std::string id,
                 std::shared_ptr<agents::ChildTurn> state)
      -> runtime::Task<std::expected<AntigravityTurnOutcome, std::string>> {
    auto executor = co_await boost::asio::this_coro::executor;
    // Capacity one, with a phone that sleeps 10 ms per event. The turn's sends keep waiting, and
    // lines are always queued on the `agy` side.
    auto [tx, rx] = runtime::mpsc_channel<agents::TurnEvent>(1);
    auto slow_phone = [](runtime::Receiver<agents::TurnEvent> rx) -> runtime::Task<void> {
      while (co_await rx.recv()) co_await runtime::sleep_for(10ms);
    };
    runtime::spawn(executor, slow_phone(std::move(rx)));
    // The mode is "ask", and the same model string fills both model fields.
    AntigravityTurnSettings settings{"ask", "gemini-3-pro", "gemini-3-pro", {}};
    // The deadline: far enough for the flood to be under way by then, on a loaded machine too.
    co_return co_await run_antigravity_turn(std::chrono::steady_clock::now() + 10s, std::move(install),
                                            std::move(folder), std::move(id), std::move(settings), "flood",
                                            std::move(tx), false, std::move(state));
  };
  // Should the turn never get to its deadline, the child is killed, so the
  // test ends with a failure instead of hanging.
  test::Watchdog watchdog(60s, [state] { state->signal_group(SIGKILL); });
  // The watchdog kills the child's group after 60 s if the deadline never takes effect. Then
  // block_on returns and the test fails rather than hanging.
  auto outcome = rt_.block_on(body(install(), app_.string(), id, state));
  // stop() returns false when the watchdog never fired, so false is the passing case.
  EXPECT_FALSE(watchdog.stop()) << "the turn ran on past its deadline";
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->timed_out);
  // A deadline stop still clears the process group once the turn is over.
  EXPECT_FALSE(state->process_group);
}

TEST(AntigravityModels, ParsesEffortsAndDefaults) {
  // "m-high", "m-low" and "m-xhigh" merge into model "m", with its efforts in listed order.
  // "(High)" is dropped from the name "M". "plain" has no effort suffix and keeps its full name.
  // "no tab" and "bad id" (an id with a space) are dropped.
  const std::string out =
      "m-high\tM (High)\nm-low\tM (Low)\nplain\tPlain (preview)\nm-xhigh\tM (Extra)\nno tab\nbad id\tX\n";
  auto options = parse_antigravity_models(out, std::nullopt);
  ASSERT_EQ(options["models"].size(), 2u);
  EXPECT_EQ(options["models"][0]["value"], "m");
  EXPECT_EQ(options["models"][0]["name"], "M");
  std::vector<std::string> efforts;
  for (const auto& e : options["models"][0]["efforts"]) efforts.push_back(e["value"]);
  EXPECT_EQ(efforts, (std::vector<std::string>{"high", "low", "xhigh"}));
  // By default, the first listed model and that model's first effort are used.
  EXPECT_EQ(options["models"][1]["name"], "Plain (preview)");
  EXPECT_EQ(options["defaultModel"], "m");
  EXPECT_EQ(options["defaultEffort"], "high");
  // A configured "m-max" gives model "m" and effort "max", even though "max" is not listed.
  auto configured = parse_antigravity_models(out, std::string("m-max"));
  EXPECT_EQ(configured["defaultModel"], "m");
  EXPECT_EQ(configured["defaultEffort"], "max");
  // A configured model that matches no listed model leaves the default at the first listed one.
  auto unlisted = parse_antigravity_models(out, std::string("other"));
  EXPECT_EQ(unlisted["defaultModel"], "m");
}

TEST(AntigravityHookFile, InstallIsStableAndQuotesThePath) {
  test::TempDir dir{"tovix-agy-hook", "/var/tmp"};
  const fs::path program = "/opt/it's/tovix";
  // The path is single-quoted for the shell. Its own quote becomes '\'' so the command still reads
  // as one argument.
  EXPECT_EQ(antigravity_hook_command(program, "PreToolUse"), "'/opt/it'\\''s/tovix' antigravity-hook PreToolUse");
  // Installing twice into the same folder gives equal results.
  auto first = install_antigravity_hook(dir.path(), program);
  auto second = install_antigravity_hook(dir.path(), program);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  const auto doc = nlohmann::json::parse(std::ifstream(dir.path() / ".agents/hooks.json"));
  // A 900 s timeout on each PreToolUse hook and 30 s on PreInvocation.
  EXPECT_EQ(doc["tovix-phone-approvals"]["PreToolUse"][0]["hooks"][0]["timeout"], 900);
  EXPECT_EQ(doc["tovix-phone-approvals"]["PreInvocation"][0]["timeout"], 30);
}

}  // namespace
}  // namespace tovix::antigravity
