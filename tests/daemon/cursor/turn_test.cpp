// Cursor turns: the stream lines, the hook's decisions, and whole runs of the
// stand-in `cursor-agent` with the real hook command and plugin.
#include "cursor/turn.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "cursor/approvals.h"
#include "cursor/hook.h"
#include "cursor/phone_turns.h"
#include "cursor/store.h"
#include "cursor/stream.h"
#include "cursor_home.h"
#include "runtime/mpsc.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "support/agent_programs.h"
#include "support/watchdog.h"
#include "util/text.h"

namespace tovix::cursor {
namespace {

using namespace std::chrono_literals;

// Tool keys map to a label and a kind. A "ToolCall" suffix is dropped and the first letter raised
// ("fooToolCall" becomes "Foo", a bare "xyz" becomes "Xyz"). editToolCall is labelled "Write".
// getMcpToolsToolCall has neither a label nor a kind. semSearchToolCall has a label but no kind.
// An MCP call's label comes from toolName, then name, then "MCP".
TEST(CursorStreamTest, ToolKeysLabelsAndResults) {
  struct LabelCase {
    const char* key;
    nlohmann::json args;
    std::optional<std::string> label;
    std::optional<agents::ToolKind> kind;
  };
  const LabelCase labels[] = {
      {"semSearchToolCall", {}, "SemSearch", std::nullopt},
      {"fooToolCall", {}, "Foo", agents::ToolKind::other},
      {"xyz", {}, "Xyz", agents::ToolKind::other},
      {"editToolCall", {}, "Write", agents::ToolKind::edit},
      {"shellToolCall", {}, "Shell", agents::ToolKind::shell},
      {"writeShellStdinToolCall", {}, "WriteShellStdin", agents::ToolKind::shell},
      {"getMcpToolsToolCall", {}, std::nullopt, std::nullopt},
      {"mcpToolCall", {{"toolName", "files-list"}, {"name", "x"}}, "files-list", agents::ToolKind::mcp},
      {"mcpToolCall", {{"name", "x"}}, "x", agents::ToolKind::mcp},
      {"mcpToolCall", {}, "MCP", agents::ToolKind::mcp},
  };
  for (const auto& c : labels) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(cursor_tool_label(c.key, c.args), c.label);
    EXPECT_EQ(cursor_tool_call_kind(c.key), c.kind);
  }

  struct ResultCase {
    nlohmann::json result;
    std::string status;
    std::string output;
  };
  // A success joins stdout and stderr as they stand, and prefers message over content. A rejection
  // keeps its reason only up to the first blank line. An error can be an object with a message or
  // a plain string.
  const ResultCase results[] = {
      {{{"success", {{"stdout", "a\n"}, {"stderr", "b"}}}}, "completed", "a\nb"},
      {{{"success", {{"message", "m"}, {"content", "c"}}}}, "completed", "m"},
      {{{"success", {{"diffString", "d"}}}}, "completed", "d"},
      {{{"rejected", {{"reason", "no\n\nAgent note: more"}}}}, "failed", "no"},
      {{{"error", {{"message", "broke"}}}}, "failed", "broke"},
      {{{"error", "plain"}}, "failed", "plain"},
  };
  for (const auto& c : results) {
    SCOPED_TRACE(c.result.dump());
    EXPECT_EQ(cursor_tool_result_text(c.result), std::pair(c.status, c.output));
  }
}

TEST(CursorStreamTest, SignInErrorsAndSessionIds) {
  // "Not logged in" becomes fixed sign-in advice. Other errors keep only the text after their
  // "Error:" or "ActionRequiredError:" prefix, with the CRLF trimmed.
  EXPECT_EQ(cursor_sign_in_error("\nAborting operation...\nError: Not logged in\n")->to_string(),
            "Cursor isn't signed in on your Mac. Run `cursor-agent login` in Terminal, then try again.");
  EXPECT_EQ(cursor_sign_in_error("Error: the model is overloaded\r\n")->to_string(), "the model is overloaded");
  EXPECT_EQ(cursor_sign_in_error("ActionRequiredError: upgrade your plan now")->to_string(), "upgrade your plan now");
  // Text that holds only white space and the abort notice gives no error at all.
  EXPECT_FALSE(cursor_sign_in_error(" \n\nAborting operation...\n"));
  // A 600-character message is cut to 500.
  EXPECT_EQ(cursor_sign_in_error(std::string(600, 'x'))->to_string().size(), 500u);

  // Version-4, variant-1 UUIDs in lower case. 32 draws make a badly formed random part likely to
  // show.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(std::regex_match(new_cursor_session_id(), uuid));
}

// A turn's state with its events collected, for feeding lines and hook calls.
class CursorTurnStateTest : public ::testing::Test {
 protected:
  // The fixture's sender is moved into turn_ so that every event the turn emits lands in rx_. The
  // store path is derived from the folder and the fixed chat id.
  CursorTurnStateTest() {
    auto [tx, rx] = runtime::unbounded_channel<agents::TurnEvent>();
    rx_.emplace(std::move(rx));
    turn_.chat_id = "11111111-2222-4333-8444-555555555555";
    turn_.folder = home_.folder("project");
    turn_.store_path = cursor_store_path(turn_.folder.string(), turn_.chat_id);
    turn_.mode = "ask";
    turn_.events = std::move(tx);
  }

  // Runs handle_stream_line to completion on the fixture's runtime.
  void line(const nlohmann::json& event) { rt_.block_on(handle_stream_line(event.dump(), turn_)); }
  // One hook call; a question it puts to the phone is answered with `answer`
  // and described in `asked` ("{title} | {detail}").
  agents::HookReply hook(const std::string& event, nlohmann::json input, std::string* asked = nullptr,
                         const std::string& answer = "deny") {
    // The reply comes back through this oneshot. If its sender is dropped without a value, the
    // waiting task below yields HookReply{nullptr, -1}.
    auto [tx, rx] = runtime::oneshot<agents::HookReply>();
    agents::HookCall call{event, json::Value::parse(input.dump()), std::move(tx)};
    // handle_hook_message has to return after posting any question, since the answer is sent only
    // after block_on returns and the reply is awaited after that.
    rt_.block_on(handle_hook_message(std::move(call), turn_));
    // Only one queued event is taken, and std::get needs it to be a Permission, so the hook must
    // emit nothing else before its question.
    if (auto e = rx_->try_recv()) {
      auto& ask = std::get<agents::turn_event::Permission>(*e).ask;
      if (asked) *asked = ask.title.to_string() + " | " + ask.detail;
      (void)ask.reply.send(std::optional<std::string>(answer));
    }
    return rt_.block_on([](runtime::OneshotReceiver<agents::HookReply> r) -> runtime::Task<agents::HookReply> {
      auto got = co_await r.recv();
      co_return got ? std::move(*got) : agents::HookReply{nullptr, -1};
    }(std::move(rx)));
  }
  // Takes every event queued so far without waiting.
  std::vector<agents::TurnEvent> drain() {
    std::vector<agents::TurnEvent> events;
    while (auto e = rx_->try_recv()) events.push_back(std::move(*e));
    return events;
  }
  // Every line uses call_id "c1". The result key is added only for a non-null result, so a line
  // without one carries only args.
  static nlohmann::json tool_line(const std::string& subtype, const std::string& key, nlohmann::json args,
                                  nlohmann::json result = nullptr) {
    nlohmann::json entry{{"args", args}};
    if (!result.is_null()) entry["result"] = result;
    return {{"type", "tool_call"}, {"subtype", subtype}, {"call_id", "c1"}, {"tool_call", {{key, entry}}}};
  }

  test::CursorHome home_;
  // One worker, so each block_on runs the turn's code on a single thread.
  runtime::Runtime rt_{runtime::Runtime::Options{.workers = 1, .blocking_threads = 2}};
  std::optional<runtime::Receiver<agents::TurnEvent>> rx_;
  CursorTurnState turn_;
};

// Only the first line counts: text needs timestamp_ms and no model_call_id. Content items without
// "text" are skipped, which gives "ab".
TEST_F(CursorTurnStateTest, AssistantTextOnlyFromTimedLinesWithoutModelCall) {
  const nlohmann::json content = nlohmann::json::array({{{"text", "a"}}, {{"type", "x"}}, {{"text", "b"}}});
  line({{"type", "assistant"}, {"timestamp_ms", 1}, {"message", {{"content", content}}}});
  line({{"type", "assistant"}, {"timestamp_ms", 1}, {"model_call_id", "m"}, {"message", {{"content", content}}}});
  line({{"type", "assistant"}, {"message", {{"content", content}}}});
  const auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<agents::turn_event::Text>(events[0]).text, "ab");
  EXPECT_FALSE(turn_.stopped);
}

TEST_F(CursorTurnStateTest, StopsForTheWrongChatQuestionsAndHooksNotLoaded) {
  struct Case {
    const char* name;
    bool new_chat;
    nlohmann::json line;
    std::optional<std::string> stop;  // the reason's text; none: no stop with a reason
    std::optional<agents::TurnsOff> problem;
  };
  const std::string id = "11111111-2222-4333-8444-555555555555";
  const std::string folder = home_.folder("project").string();
  const Case cases[] = {
      {"init of this chat", false, {{"type", "system"}, {"subtype", "init"}, {"cwd", folder}, {"session_id", id}},
       std::nullopt, std::nullopt},
      {"init without id", false, {{"type", "system"}, {"subtype", "init"}, {"cwd", folder}}, std::nullopt, std::nullopt},
      {"init without cwd", false, {{"type", "system"}, {"subtype", "init"}, {"session_id", id}},
       "Cursor opened a different chat than this one, so Tovix stopped the turn.", std::nullopt},
      {"init of another id", false, {{"type", "system"}, {"subtype", "init"}, {"cwd", folder}, {"session_id", "x"}},
       "Cursor opened a different chat than this one, so Tovix stopped the turn.", std::nullopt},
      {"web search", false, {{"type", "interaction_query"}, {"subtype", "request"}, {"query_type", "webSearchRequestQuery"}},
       std::nullopt, std::nullopt},
      {"file search", false,
       {{"type", "interaction_query"}, {"subtype", "request"}, {"query_type", "fileSearchRequestQuery"}},
       "Cursor wanted to do something Tovix can't ask you about (fileSearch), so Tovix stopped the turn.", std::nullopt},
      {"thinking before check-in", true, {{"type", "thinking"}}, std::nullopt, agents::TurnsOff::hooks_not_loaded},
      {"thinking in an old chat", false, {{"type", "thinking"}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // stop, hooks_problem and stopped persist in turn_ between lines, so each case starts from a
    // reset state.
    turn_.new_chat = c.new_chat;
    turn_.stop.reset();
    turn_.hooks_problem.reset();
    turn_.stopped = false;
    line(c.line);
    // stop is compared by its text, since the test only knows the expected message.
    EXPECT_EQ(turn_.stop ? std::optional(turn_.stop->to_string()) : std::nullopt, c.stop);
    EXPECT_EQ(turn_.hooks_problem, c.problem);
    // Every reason or hook problem also sets stopped; no case sets stopped without one.
    EXPECT_EQ(turn_.stopped, c.stop.has_value() || c.problem.has_value());
  }
}

// In full mode each preToolUse allow covers one run. Two allows are spent by the two shell runs,
// the failed one included. The third shell run had no allow and is reported as ran_unasked.
TEST_F(CursorTurnStateTest, EachRunNeedsItsOwnAllow) {
  turn_.mode = "full";
  const nlohmann::json call{{"tool_name", "Shell"}, {"tool_input", {{"command", "ls"}}}};
  EXPECT_EQ(hook("preToolUse", call), cursor_hook_allow());
  EXPECT_EQ(hook("preToolUse", call), cursor_hook_allow());
  const nlohmann::json ok{{"success", {{"stdout", "x"}}}};
  line(tool_line("completed", "shellToolCall", {{"command", "ls"}}, ok));
  line(tool_line("completed", "shellToolCall", {{"command", "ls"}}, {{"error", "exit 1"}}));
  // An edit that failed didn't run; a read needs no allow.
  line(tool_line("completed", "editToolCall", {{"path", "/x"}}, {{"error", "no"}}));
  line(tool_line("completed", "readToolCall", {{"path", "/x"}}, ok));
  line(tool_line("completed", "getMcpToolsToolCall", {}, ok));
  EXPECT_FALSE(turn_.stopped);
  line(tool_line("completed", "shellToolCall", {{"command", "ls"}}, ok));
  EXPECT_EQ(turn_.hooks_problem, agents::TurnsOff::ran_unasked);

  std::vector<std::string> statuses;
  for (const auto& e : drain()) {
    if (auto* s = std::get_if<agents::turn_event::ToolStatus>(&e)) statuses.push_back(s->status);
  }
  // Six completed lines give four statuses. The failed shell run and the failed edit both report
  // "failed".
  EXPECT_EQ(statuses, (std::vector<std::string>{"completed", "failed", "failed", "completed"}));
}

TEST_F(CursorTurnStateTest, HookDecisionsByModeAndConversation) {
  const std::string inside = (turn_.folder / "a.txt").string();
  // A real folder, so the Delete case refers to something that exists on disk.
  const fs::path dir = turn_.folder / "sub";
  fs::create_directories(dir);
  struct Case {
    const char* name;
    std::string mode;
    bool self_test;
    nlohmann::json input;
    std::string expected;  // "allow", "deny: {user message}" or "ask: {title} | {detail}"
  };
  // Edits inside the project are allowed in "edits" mode, while a path outside it, or a folder to
  // delete, is put to the phone. A different conversation_id is asked about even in "full" mode.
  // The self-test allows only reads of its own conversation.
  const Case cases[] = {
      {"read in ask", "ask", false, {{"tool_name", "Read"}, {"tool_input", {{"path", inside}}}}, "allow"},
      {"task in ask", "ask", false, {{"tool_name", "Task"}, {"tool_input", nullptr}}, "ask: Use Task | "},
      {"edit inside in edits", "edits", false, {{"tool_name", "Edit"}, {"tool_input", {{"file_path", inside}}}},
       "allow"},
      {"edit outside in edits", "edits", false, {{"tool_name", "Edit"}, {"tool_input", {{"file_path", "/etc/x"}}}},
       "ask: Edit a file | /etc/x"},
      {"delete of a folder in edits", "edits", false,
       {{"tool_name", "Delete"}, {"tool_input", {{"path", dir.string()}}}}, "ask: Delete a file | " + dir.string()},
      {"shell in full", "full", false, {{"tool_name", "Shell"}, {"tool_input", {{"command", "ls"}}}}, "allow"},
      {"another conversation in full", "full", false,
       {{"tool_name", "Shell"}, {"conversation_id", "other"}, {"tool_input", {{"command", "ls"}}}},
       "ask: Run a command | ls"},
      {"mcp tool", "ask", false, {{"tool_name", "MCP:files-list"}, {"tool_input", {{"q", 1}}}},
       "ask: Use files-list | {\"q\":1}"},
      {"self-test shell", "ask", true, {{"tool_name", "Shell"}, {"tool_input", {{"command", "ls"}}}},
       "deny: Tovix's self-test refused this."},
      {"self-test read", "ask", true, {{"tool_name", "Read"}, {"tool_input", {{"path", inside}}}}, "allow"},
      {"self-test read of another conversation", "ask", true,
       {{"tool_name", "Read"}, {"conversation_id", "other"}, {"tool_input", {{"path", inside}}}},
       "deny: Tovix's self-test refused this."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    turn_.mode = c.mode;
    turn_.self_test = c.self_test;
    // The phone declines every question it is shown.
    std::string asked;
    const auto reply = hook("preToolUse", c.input, &asked);
    if (c.expected.starts_with("ask: ")) {
      EXPECT_EQ("ask: " + asked, c.expected);
      // Every question is declined, so each asked case must come back as this deny.
      EXPECT_EQ(reply, cursor_hook_deny("Declined on the phone."));
    } else {
      EXPECT_EQ(asked, "");
      // substr(6) drops the "deny: " prefix to leave the user message.
      EXPECT_EQ(reply, c.expected == "allow" ? cursor_hook_allow() : cursor_hook_deny(c.expected.substr(6)));
    }
  }
  // Allowed on the phone: counted for this chat only.
  turn_.mode = "ask";
  turn_.self_test = false;
  // A fresh AllowedTools, so take sees only the allows recorded below.
  turn_.allowed = std::make_shared<AllowedTools>();
  const nlohmann::json ls{{"tool_name", "Shell"}, {"tool_input", {{"command", "ls"}}}};
  nlohmann::json other = ls;
  other["conversation_id"] = "other";
  // Allowed on the phone for another conversation: the hook allows it, but nothing is recorded for
  // this chat.
  EXPECT_EQ(hook("preToolUse", other, nullptr, "allow"), cursor_hook_allow());
  // take finds nothing because the allow above was not recorded.
  EXPECT_FALSE(turn_.allowed->take(agents::ToolKind::shell, "ls"));
  // Allowed on the phone for this chat: the allow is recorded under shell and "ls".
  EXPECT_EQ(hook("preToolUse", ls, nullptr, "allow"), cursor_hook_allow());
  EXPECT_TRUE(turn_.allowed->take(agents::ToolKind::shell, "ls"));
}

TEST_F(CursorTurnStateTest, ImageAssetRuleResolvesTheFolder) {
  const fs::path assets = home_.config() / "projects" / "p1" / "assets";
  fs::create_directories(assets);
  const fs::path outside = home_.root() / "elsewhere" / "assets";
  fs::create_directories(outside);
  // p2 is a link to a folder named "assets" outside the projects folder.
  fs::create_directory_symlink(outside, home_.config() / "projects" / "p2");
  fs::create_directories(home_.config() / "projects" / "p1" / "other");
  fs::create_directories(home_.config() / "projects-x" / "p" / "assets");
  struct Case {
    fs::path path;
    bool allowed;
  };
  // Only a file named like "image-1.png" directly inside projects/<name>/assets under the config
  // folder passes. A path with "..", a link that leads out, a wrong folder or file name, and a
  // sibling folder whose name starts like "projects" are all refused.
  const Case cases[] = {
      {assets / "image-1.png", true},
      {assets / "photo.png", false},
      {home_.config() / "projects" / "p1" / "other" / "image-1.png", false},
      {home_.config() / "projects" / "p1" / "assets" / ".." / "assets" / "image-1.png", false},
      // "assets" reached through a link that leaves the projects folder.
      {home_.config() / "projects" / "p2" / "image-1.png", false},
      {home_.config() / "projects" / "p2" / "assets" / "image-1.png", false},
      // Beside the projects folder, in one whose name begins like it.
      {home_.config() / "projects-x" / "p" / "assets" / "image-1.png", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(is_cursor_image_asset(c.path), c.allowed);
  }
}

// Whole runs of the stand-in CLI with the real plugin and hook command.
class CursorRunTest : public ::testing::Test {
 protected:
  CursorRunTest() {
    program_ = tovix::test::install_agent_program(home_.root() / "bin", "cursor-agent");
    std::ofstream(program_.string() + ".log") << "";
    // The phone-turns state is shared across tests, so it is cleared both here and in the
    // destructor.
    clear_cursor_phone_turns_for_tests();
    // The plugin is installed with the built hook command (TOVIX_BIN), so the turns below run the
    // real hook.
    auto installed = install_cursor_plugin(home_.tovix() / "cursor-plugin", fs::path(TOVIX_BIN));
    EXPECT_TRUE(installed) << installed.error();
  }
  ~CursorRunTest() override { clear_cursor_phone_turns_for_tests(); }

  // The outcome of one turn, with every event it emitted, taken once the turn had ended.
  struct Run {
    std::expected<CursorTurnOutcome, std::string> outcome;
    std::vector<agents::TurnEvent> events;
    std::string texts() const {
      std::string all;
      for (const auto& e : events) {
        if (auto* t = std::get_if<agents::turn_event::Text>(&e)) all += t->text;
      }
      return all;
    }
  };

  CursorTurnRequest request(const std::string& prompt, bool new_chat, const std::string& mode,
                            agents::TurnEventSender events) {
    CursorTurnRequest request;
    request.program = program_;
    request.folder = folder_;
    request.chat_id = chat_;
    request.settings = {mode, "auto"};
    request.prompt = prompt;
    request.store_path = cursor_store_path(folder_.string(), chat_);
    request.new_chat = new_chat;
    request.events = std::move(events);
    // The shared ChildTurn, which tests check afterwards for a process group left behind.
    request.turn = handle_;
    // No test here waits it out: room for the stand-in and the test build's
    // hook command on a loaded machine.
    request.deadline = std::chrono::steady_clock::now() + 300s;
    return request;
  }
  // The channel is unbounded, so the turn never waits on the test; events are taken only after it
  // ends.
  Run run(const std::string& prompt, bool new_chat, const std::string& mode = "full") {
    auto [tx, rx] = runtime::unbounded_channel<agents::TurnEvent>();
    Run result{rt_.block_on(run_cursor_turn(request(prompt, new_chat, mode, std::move(tx)))), {}};
    while (auto e = rx.try_recv()) result.events.push_back(std::move(*e));
    return result;
  }
  void knob(const std::string& name) { std::ofstream(program_.string() + "." + name) << ""; }
  // The log holds one JSON object per line, and each is parsed on its own.
  std::vector<nlohmann::json> log() const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(program_.string() + ".log");
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

  test::CursorHome home_;
  runtime::Runtime rt_{runtime::Runtime::Options{.workers = 2, .blocking_threads = 4}};
  fs::path program_;
  fs::path folder_ = home_.folder("project");
  // A fresh session id for each test, so chats from different tests never share a store.
  std::string chat_ = new_cursor_session_id();
  std::shared_ptr<agents::ChildTurn> handle_ = std::make_shared<agents::ChildTurn>();
};

TEST_F(CursorRunTest, NewChatThenResumeWithTheHookAllowing) {
  auto first = run("run-command: echo hi > made.txt", true);
  ASSERT_TRUE(first.outcome) << first.outcome.error();
  EXPECT_TRUE(first.outcome->checked_in);
  EXPECT_EQ(first.outcome->asked, std::vector<std::string>{"Shell"});
  EXPECT_FALSE(first.outcome->hooks_problem);
  ASSERT_TRUE(first.outcome->result);
  EXPECT_TRUE(fs::exists(folder_ / "made.txt"));
  EXPECT_EQ(first.texts(), "Ran it.") << "the closing summary isn't shown twice";
  bool started = false;
  for (const auto& e : first.events) {
    if (auto* call = std::get_if<agents::turn_event::ToolCall>(&e)) {
      started = true;
      EXPECT_EQ(call->name, "Shell");
      EXPECT_EQ(call->id, "call-shell-1");
    }
  }
  EXPECT_TRUE(started);
  // No process group remains recorded once the turn has ended.
  EXPECT_FALSE(handle_->process_group);

  const auto first_log = log();
  ASSERT_FALSE(first_log.empty());
  const auto& start = first_log.front();
  // A new chat is started with "--new-session-id" and the fixture's chat id. The prompt follows
  // "--" so that it is never read as an option.
  const std::vector<std::string> expected = {"-p", "--output-format", "stream-json", "--stream-partial-output",
                                             "--force", "--disable-auto-update", "--plugin-dir",
                                             (home_.tovix() / "cursor-plugin").string(), "--model", "auto",
                                             "--new-session-id", chat_, "--", "run-command: echo hi > made.txt"};
  EXPECT_EQ(start["start"].get<std::vector<std::string>>(), expected);
  EXPECT_EQ(start["cwd"], folder_.string());
  EXPECT_TRUE(start["env"].contains("TOVIX_CURSOR_HOOK"));
  EXPECT_TRUE(start["env"].contains("TOVIX_CURSOR_TURN"));

  // The same chat again, now not new, must be resumed.
  auto second = run("hello", false);
  ASSERT_TRUE(second.outcome) << second.outcome.error();
  EXPECT_EQ(second.texts(), "Hello from the fake.");
  const auto args = log().back().is_object() ? log() : log();
  bool resumed = false;
  for (const auto& l : args) {
    if (!l.contains("start")) continue;
    for (const auto& a : l["start"]) resumed = resumed || a == "--resume";
  }
  EXPECT_TRUE(resumed);
}

TEST_F(CursorRunTest, HooksNotObeyedStopTheTurnAndPhoneTurns) {
  struct Case {
    const char* knob;
    agents::TurnsOff problem;
  };
  for (const Case& c : {Case{"no-session-start", agents::TurnsOff::hooks_not_loaded},
                        Case{"unasked", agents::TurnsOff::ran_unasked}}) {
    SCOPED_TRACE(c.knob);
    // Phone turns are cleared, the earlier knob file is removed and a new chat id is taken, so
    // each case starts clean.
    clear_cursor_phone_turns_for_tests();
    fs::remove(program_.string() + ".no-session-start");
    knob(c.knob);
    chat_ = new_cursor_session_id();
    auto r = run("run-command: echo x > unasked.txt", true);
    ASSERT_TRUE(r.outcome) << r.outcome.error();
    EXPECT_EQ(r.outcome->hooks_problem, c.problem);
    // The hooks problem also blocks phone turns globally, with the same reason.
    EXPECT_EQ(cursor_phone_turns_block(), c.problem);
  }
}

TEST_F(CursorRunTest, BadBytesAreReplacedAndALongPromptFailsToStart) {
  auto bad = run("bad-bytes", true);
  ASSERT_TRUE(bad.outcome) << bad.outcome.error();
  EXPECT_TRUE(bad.outcome->result) << "the reading went on to the result";
  // Invalid UTF-8 from the child is replaced with U+FFFD (EF BF BD), and reading goes on.
  EXPECT_NE(bad.texts().find("caf\xEF\xBF\xBD"), std::string::npos);

  chat_ = new_cursor_session_id();
  // A 200 KiB prompt must fail to start, and no process group may be left behind.
  auto long_prompt = run(std::string(200 * 1024, 'a'), true);
  ASSERT_FALSE(long_prompt.outcome);
  EXPECT_TRUE(long_prompt.outcome.error().starts_with("Tovix couldn't start Cursor: ")) << long_prompt.outcome.error();
  EXPECT_FALSE(handle_->process_group);
}

TEST_F(CursorRunTest, TheChatsSettingsAreAsBeforeTheTurn) {
  ASSERT_TRUE(run("hello", true).outcome);
  const fs::path store = cursor_store_path(folder_.string(), chat_);
  const fs::path config = home_.config() / "cli-config.json";
  // A config with a model setting is written between turns. The ask-mode turn must leave it byte
  // for byte as it was.
  std::ofstream(config) << "{\n  \"model\": {\"modelId\": \"gpt-5\"},\n  \"other\": 1\n}\n";
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto meta = [&] {
    auto db = open_store_read_only(store);
    EXPECT_TRUE(db);
    return db ? read_store_meta(*db) : std::nullopt;
  };
  const std::string config_before = read(config);
  const auto meta_before = meta();
  ASSERT_TRUE(meta_before);
  ASSERT_TRUE(run("hello", false, "ask").outcome);
  EXPECT_EQ(read(config), config_before);
  auto meta_after = meta();
  ASSERT_TRUE(meta_after);
  // The chat's own history moves on; its settings are put back.
  for (const char* key : {"isRunEverything", "mode", "approvalMode"}) {
    EXPECT_EQ(meta_before->contains(key), meta_after->contains(key)) << key;
    if (meta_before->contains(key)) {
      EXPECT_EQ((*meta_before)[key], (*meta_after)[key]) << key;
    }
  }
}

// The turn is held to its deadline while the child's lines keep coming: here
// the turn's events are taken slowly, so lines are always waiting for it.
TEST_F(CursorRunTest, AFloodingChildIsStoppedAtItsDeadline) {
  // Capacity one, so the turn's sends wait on the slow reader.
  auto [tx, rx] = runtime::mpsc_channel<agents::TurnEvent>(1);
  auto turn = request("flood", true, "full", std::move(tx));
  // Far enough for the flood to be under way by then, on a loaded machine too.
  turn.deadline = std::chrono::steady_clock::now() + 10s;
  auto body = [](CursorTurnRequest turn, runtime::Receiver<agents::TurnEvent> rx)
      -> runtime::Task<std::expected<CursorTurnOutcome, std::string>> {
    auto executor = co_await boost::asio::this_coro::executor;
    // Takes one event every 10 ms, far slower than the flood arrives.
    auto slow_phone = [](runtime::Receiver<agents::TurnEvent> rx) -> runtime::Task<void> {
      while (co_await rx.recv()) co_await runtime::sleep_for(10ms);
    };
    runtime::spawn(executor, slow_phone(std::move(rx)));
    co_return co_await run_cursor_turn(std::move(turn));
  };
  // Should the turn never get to its deadline, the child is killed, so the
  // test ends with a failure instead of hanging.
  tovix::test::Watchdog watchdog(60s, [turn = handle_] { turn->signal_group(SIGKILL); });
  auto outcome = rt_.block_on(body(std::move(turn), std::move(rx)));
  // The message reports the watchdog having fired as the turn running past its deadline.
  EXPECT_FALSE(watchdog.stop()) << "the turn ran on past its deadline";
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->timed_out);
  EXPECT_FALSE(handle_->process_group);
}

}  // namespace
}  // namespace tovix::cursor
