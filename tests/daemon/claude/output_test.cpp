// The output reader and the control protocol of a direct session, line by line:
// the session's process is `cat` (what the daemon writes comes back on its
// standard output for the test to read) and the test plays Claude Code by
// feeding lines to handle_claude_line.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "claude/launch.h"
#include "claude/output.h"
#include "claude/session_ids.h"
#include "json/reader.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace tovix::claude {
namespace {

using namespace std::chrono_literals;
using agents::turn_event::Text;
using agents::turn_event::ToolCall;
using agents::turn_event::ToolStatus;

// value() throws on bad JSON, so a mistyped test line fails loudly.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

class OutputTest : public ::testing::Test {
 protected:
  OutputTest() {
    platform::Command cat("cat");
    // cat echoes back what the session writes; kill_on_drop and a new process group let the
    // session's close end it.
    cat.stdin_mode(platform::Stdio::pipe).stdout_mode(platform::Stdio::pipe).kill_on_drop(true).new_process_group();
    auto child = platform::spawn(cat);
    EXPECT_TRUE(child);
    // cat's standard output: every line the session writes to cat's input comes back here for
    // next_written_text.
    written_ = child->take_stdout();
    DirectSession::Descriptor in(rt_.executor(), child->take_stdin().release());
    boost::system::error_code ignored;
    // The session's writes must not block the runtime; the error is ignored here, and a failure
    // would show in the tests.
    in.non_blocking(true, ignored);
    DirectLimits limits;
    // A 1 s limit keeps the control-request timeout case short.
    limits.control_answer = 1s;
    const auto group = child->process_group();
    session_ = std::make_shared<DirectSession>("11111111-2222-4333-8444-555555555555", "claude test",
                                               std::move(*child), std::move(in), group, rt_.executor(), limits);
  }
  // Blocks until the session has closed and cat is ended.
  ~OutputTest() override { rt_.block_on(session_->close()); }

  // The next line the session wrote, as text.
  std::string next_written_text() {
    while (true) {
      if (auto end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      pollfd p{written_.get(), POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return "";
      char buf[4096];
      ssize_t n = ::read(written_.get(), buf, sizeof buf);
      if (n <= 0) return "";
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Logs the raw text when it isn't JSON and returns null, so the callers' field lookups fail
  // instead of throwing.
  json::Value next_written() {
    auto text = next_written_text();
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : json::Value(nullptr);
  }

  void feed(const char* line) { feed(parse(line)); }
  // Runs the handler to completion before returning, so the state the test checks next is settled.
  void feed(json::Value line) { rt_.block_on(handle_claude_line(session_, std::move(line))); }

  // Starts a phone turn and returns the uuid of its message.
  std::string start_turn(std::string text = "hi") {
    auto [tx, rx] = runtime::unbounded_channel<agents::TurnEvent>();
    events_ = std::move(rx);
    turn_ = runtime::spawn(rt_.executor(), session_->send(agents::TurnInput{std::move(text), {}}, std::move(tx)));
    return next_written()["uuid"].get<std::string>();
  }
  // Waits up to 5 s for the turn to finish, then takes its result.
  agents::TurnOutcome outcome() {
    auto ready = turn_.ready();
    EXPECT_TRUE(rt_.block_on(runtime::with_timeout(std::move(ready), 5s)));
    return *turn_.try_join().value();
  }
  // The events sent so far.
  std::vector<agents::TurnEvent> events() {
    std::vector<agents::TurnEvent> all;
    while (auto event = events_.try_recv()) all.push_back(std::move(*event));
    return all;
  }
  // Puts a "|" after each text, so ["a","b"] gives "a|b|".
  std::string texts() {
    std::string joined;
    for (auto& event : events()) {
      if (auto* text = std::get_if<Text>(&event)) joined += text->text + "|";
    }
    return joined;
  }

  // Two workers and one blocking thread serve both the session's tasks and the tests' block_on
  // calls.
  runtime::Runtime rt_{runtime::Runtime::Options{.workers = 2, .blocking_threads = 1}};
  platform::UniqueFd written_;
  std::string pending_;
  DirectSessionHandle session_;
  runtime::Receiver<agents::TurnEvent> events_;
  runtime::JoinHandle<agents::TurnOutcome> turn_;
};

std::string described(const agents::TurnOutcome& outcome) {
  // A success holds the stop reason as a string; a failure gets the "error: " prefix.
  return outcome ? outcome->get<std::string>() : "error: " + outcome.error().to_string();
}

TEST_F(OutputTest, ControlRequestsAndTheirAnswers) {
  // Each request is spawned and left pending until the test feeds its answer.
  auto request = [&](const char* subtype) {
    json::Value body = json::Value::object();
    body["subtype"] = subtype;
    return runtime::spawn(rt_.executor(), send_control_request(session_, std::move(body)));
  };
  auto result = [&](runtime::JoinHandle<std::expected<json::Value, i18n::Text>>& task) {
    auto ready = task.ready();
    EXPECT_TRUE(rt_.block_on(runtime::with_timeout(std::move(ready), 5s)));
    return *task.try_join().value();
  };

  auto first = request("get_settings");
  // Request ids count up per session, starting at tovix-1.
  EXPECT_EQ(next_written_text(),
            R"({"request":{"subtype":"get_settings"},"request_id":"tovix-1","type":"control_request"})");
  // A success answer yields the inner response object.
  feed(R"({"type":"control_response","response":{"subtype":"success","request_id":"tovix-1","response":{"a":1}}})");
  EXPECT_EQ(result(first).value(), parse(R"({"a":1})"));

  auto refused = request("x");
  EXPECT_EQ(next_written()["request_id"], "tovix-2");
  // An error answer's text becomes the failure.
  feed(R"({"type":"control_response","response":{"subtype":"error","request_id":"tovix-2","error":"nope"}})");
  EXPECT_EQ(result(refused).error().to_string(), "nope");

  auto plain = request("y");
  next_written();
  // An error answer with no text gets a fixed message.
  feed(R"({"type":"control_response","response":{"subtype":"error","request_id":"tovix-3"}})");
  EXPECT_EQ(result(plain).error().to_string(), "Claude Code refused the request.");

  // No answer within the limit: the request fails, the process is killed, a late answer is ignored.
  auto silent = request("z");
  next_written();
  EXPECT_EQ(result(silent).error().to_string(), "Claude Code didn't answer in time.");
  EXPECT_FALSE(session_->is_open());
  feed(R"({"type":"control_response","response":{"subtype":"success","request_id":"tovix-4"}})");
}

TEST_F(OutputTest, EventsFlowOnlyOnceTheMessageIsAcknowledged) {
  const std::string uuid = start_turn();
  const auto text = [](const char* t) {
    json::Value line = parse(R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta"}}})");
    line["event"]["delta"]["text"] = t;
    return line;
  };
  // Before any lifecycle line, the turn counts as current and its text flows.
  feed(text("before lifecycle"));  // Claude Code without lifecycle lines: the turn is current
  json::Value queued = parse(R"({"type":"command_lifecycle","state":"queued"})");
  queued["command_uuid"] = uuid;
  // Once the message is queued, text is dropped until the replay with this turn's uuid
  // acknowledges it.
  feed(queued);
  feed(text("dropped"));
  json::Value other = parse(R"({"type":"user","isReplay":true,"uuid":"someone else's"})");
  // A replay of another uuid does not acknowledge this turn.
  feed(other);
  feed(text("dropped too"));
  json::Value replay = parse(R"({"type":"user","isReplay":true})");
  replay["uuid"] = uuid;
  feed(replay);
  feed(text("after"));
  // Subagents' text and other stream events are not the answer.
  json::Value sub = text("subagent");
  // Text with a parent tool use id comes from a subagent and is dropped.
  sub["parent_tool_use_id"] = "toolu_1";
  feed(sub);
  feed(R"({"type":"stream_event","event":{"type":"content_block_start"}})");
  feed(R"({"type":"result","subtype":"success"})");
  EXPECT_EQ(described(outcome()), "end_turn");
  // Only the texts from before queuing and after the acknowledgement reach the phone.
  EXPECT_EQ(texts(), "before lifecycle|after|");
}

TEST_F(OutputTest, AResultEndsATurnThatWasNeverAcknowledged) {
  start_turn();
  // The lifecycle line names another command, so this turn is never acknowledged; the result still
  // ends it and leaves the session idle.
  feed(R"({"type":"command_lifecycle","state":"queued","command_uuid":"not this turn's"})");
  feed(R"({"type":"result","subtype":"success"})");
  EXPECT_EQ(described(outcome()), "end_turn");
  EXPECT_FALSE(turn_is_current(*session_));
  EXPECT_FALSE(session_->is_busy());
}

TEST_F(OutputTest, TheResultEndsTheTurn) {
  struct Case {
    const char* result;
    bool interrupted;
    const char* outcome;
  };
  // Each case runs in its own turn. The interrupted flag turns an error result into "cancelled"
  // and is cleared afterwards. A blank result with errors joins the string errors and skips the
  // number. A subtype other than success with a result text is reported untrimmed.
  const Case cases[] = {
      {R"({"type":"result","subtype":"success"})", false, "end_turn"},
      {R"({"type":"result","subtype":"success","stop_reason":"max_tokens"})", false, "max_tokens"},
      {R"({"type":"result","subtype":"error_during_execution","is_error":true,"result":"x"})", true, "cancelled"},
      {R"({"type":"result","is_error":true,"result":"Invalid API key · Please run /login"})", false,
       "error: Claude Code isn't signed in on this Mac. The Tovix menu bar app on the Mac says how to fix it."},
      {R"({"type":"result","is_error":true,"result":"  ","errors":["a",3,"b"]})", false, "error: a\nb"},
      {R"({"type":"result","subtype":"error_max_turns","is_error":true})", false,
       "error: Claude Code stopped: error_max_turns"},
      {R"({"type":"result","is_error":true})", false, "error: Claude Code stopped: error"},
      {R"({"type":"result","subtype":"odd","result":" Boom "})", false, "error:  Boom "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    start_turn();
    if (c.interrupted) session_->interrupted = true;
    feed(c.result);
    EXPECT_EQ(described(outcome()), c.outcome);
    EXPECT_FALSE(session_->interrupted);
  }
  // A result that no phone turn waits for marks the session once.
  feed(R"({"type":"system","subtype":"init"})");
  EXPECT_TRUE(session_->is_busy());
  feed(R"({"type":"result","subtype":"success","errors":["no --resume-drops-turn here"]})");
  EXPECT_FALSE(session_->is_busy());
  EXPECT_TRUE(session_->fork_point_lost);
  EXPECT_TRUE(session_->last_activity_at());
  EXPECT_TRUE(session_->take_store_written());
  EXPECT_FALSE(session_->take_store_written());
}

TEST_F(OutputTest, ToolCallsResultsAndOtherTurnEvents) {
  start_turn();
  // The assistant's text was already streamed, so only its two tool calls become events; the one
  // with no name is "Tool".
  feed(R"({"type":"assistant","message":{"model":"claude-x","content":[
      {"type":"text","text":"streamed elsewhere"},
      {"type":"tool_use","id":"t1","input":{}},
      {"type":"tool_use","id":"t2","name":"Bash","input":{"command":"ls -la"}}]}})");
  feed(R"({"type":"assistant","message":{"model":"<synthetic>","content":[{"type":"text","text":"Local note"},
      {"type":"text","text":"No response requested."}]}})");
  feed(R"({"type":"assistant","error":"authentication_failed","message":{"model":"<synthetic>",
      "content":[{"type":"text","text":"Please sign in"}]}})");
  // Statuses follow the order of the results: t2 failed, with its text blocks joined by a newline
  // and the image skipped, then t1 completed.
  feed(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t2","is_error":true,
      "content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]},
      {"type":"tool_result","tool_use_id":"t1","content":"done"}]}})");
  // A subagent's tool result gives no event.
  feed(R"({"type":"user","parent_tool_use_id":"t9","message":{"content":[{"type":"tool_result","tool_use_id":"x"}]}})");
  feed(R"({"type":"rate_limit_event","rate_limit_info":{"unifiedWindows":{"five_hour":{"utilization":0.5,"resetsAt":1750000000}}}})");
  feed(R"({"type":"result","subtype":"success"})");
  described(outcome());

  auto all = events();
  // Two tool calls, one text, two statuses and one usage event.
  ASSERT_EQ(all.size(), 6u);
  auto call1 = std::get<ToolCall>(all[0]);
  EXPECT_EQ(call1.name, "Tool");
  EXPECT_EQ(call1.text, "Tool");
  EXPECT_EQ(call1.id, "t1");
  auto call2 = std::get<ToolCall>(all[1]);
  EXPECT_EQ(call2.text, "Bash: ls -la");
  EXPECT_EQ(call2.kind, "bash");
  EXPECT_EQ(std::get<Text>(all[2]).text, "Local note");
  auto failed = std::get<ToolStatus>(all[3]);
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.output, "a\nb");
  EXPECT_EQ(failed.id, "t2");
  EXPECT_EQ(std::get<ToolStatus>(all[4]).status, "completed");
  EXPECT_EQ(std::get<agents::turn_event::Usage>(all[5]).window.resets_at, 1750000000);
}

TEST_F(OutputTest, BackgroundTasksAndMonitors) {
  // The Monitor call's id is remembered, so a task started from it can be marked later.
  feed(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"m1","name":"Monitor","input":{}}]}})");
  // t1's type gives the kind "command" and its description is trimmed; the ambient t2 and the task
  // with a numeric id are left out.
  feed(R"({"type":"system","subtype":"background_tasks_changed","tasks":[
      {"task_id":"t1","task_type":"Local_Bash","description":"  run tests "},
      {"task_id":"t2","task_type":"agent","ambient":true},
      {"task_id":5}]})");
  auto tasks = session_->background_tasks().value();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].id, "t1");
  EXPECT_EQ(tasks[0].kind, "command");
  EXPECT_EQ(tasks[0].description, "run tests");
  EXPECT_FALSE(tasks[0].command);
  const auto started = tasks[0].started_at;
  EXPECT_TRUE(started);
  EXPECT_TRUE(session_->newest_task_started_at());

  // Linking t1 to the Monitor call changes its kind.
  feed(R"({"type":"system","subtype":"task_started","task_id":"t1","tool_use_id":"m1"})");
  EXPECT_EQ(session_->background_tasks().value()[0].kind, "monitor");
  // A task that stays keeps its kind and start; its description and ambient flag follow.
  feed(R"({"type":"system","subtype":"background_tasks_changed","tasks":[
      {"task_id":"t1","task_type":"bash","description":"again"},{"task_id":"t2","task_type":"agent"}]})");
  tasks = session_->background_tasks().value();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].kind, "monitor");
  EXPECT_EQ(tasks[0].description, "again");
  EXPECT_EQ(tasks[0].started_at, started);
  EXPECT_EQ(tasks[1].kind, "subagent");

  // An empty list clears the tasks, the newest start time and the monitor links.
  feed(R"({"type":"system","subtype":"background_tasks_changed","tasks":[]})");
  EXPECT_EQ(session_->background_tasks(), std::vector<model::Task>{});
  EXPECT_FALSE(session_->newest_task_started_at());
  EXPECT_TRUE(session_->monitor_tasks.empty());
}

TEST_F(OutputTest, PromptSuggestions) {
  // A suggestion is trimmed; a blank one clears it.
  feed(R"({"type":"prompt_suggestion","suggestion":"  Next?  "})");
  EXPECT_EQ(session_->prompt_suggestion(), "Next?");
  feed(R"({"type":"prompt_suggestion","suggestion":"   "})");
  EXPECT_FALSE(session_->prompt_suggestion());
  feed(R"({"type":"prompt_suggestion","suggestion":"kept"})");
  // Init clears the kept suggestion, and suggestions sent during the turn are ignored.
  feed(R"({"type":"system","subtype":"init"})");  // a turn starts: cleared, and new ones ignored
  EXPECT_FALSE(session_->prompt_suggestion());
  feed(R"({"type":"prompt_suggestion","suggestion":"during"})");
  EXPECT_FALSE(session_->prompt_suggestion());
}

TEST_F(OutputTest, ClaudeCodesOwnRequestsOtherThanQuestionsAreRefused) {
  // The numeric request id is echoed back as is in the error answer.
  feed(R"({"type":"control_request","request_id":7,"request":{"subtype":"hook_callback"}})");
  EXPECT_EQ(next_written_text(),
            R"({"response":{"error":"Not supported by Tovix.","request_id":7,"subtype":"error"},"type":"control_response"})");
}

TEST_F(OutputTest, ModeNoteWhenThePhonesModeDiffersFromTheChats) {
  {
    std::lock_guard lock(session_->state_mutex);
    // The chat's settings and mode are set to default under the state lock, so the phone's mode
    // differs from them.
    session_->settings = {"default", "default", "default"};
    session_->permission_mode = "default";
  }
  auto task = runtime::spawn(rt_.executor(), session_->set_permission_mode({"acceptEdits", std::nullopt, std::nullopt}));
  auto line = next_written();
  // The mode change is sent as a control request; the test answers it with the same request id.
  EXPECT_EQ(line["request"], parse(R"({"mode":"acceptEdits","subtype":"set_permission_mode"})"));
  json::Value answer = parse(R"({"type":"control_response","response":{"subtype":"success"}})");
  answer["response"]["request_id"] = line["request_id"];
  feed(answer);
  auto ready = task.ready();
  ASSERT_TRUE(rt_.block_on(runtime::with_timeout(std::move(ready), 5s)));
  auto applied = task.try_join().value().value().value();
  ASSERT_EQ(applied.notes.size(), 1u);
  // The difference between the phone's mode and the chat's gives one note.
  EXPECT_EQ(applied.notes[0].text.to_string(), "Mode acceptEdits from the phone (the chat had default).");
  EXPECT_EQ(applied.mode, "acceptEdits");
  // Taken: the next call has nothing to say.
  auto again = rt_.block_on(session_->set_permission_mode({"acceptEdits", std::nullopt, std::nullopt}));
  // The note is given once; the same mode again gives no notes.
  EXPECT_TRUE(again.value().notes.empty());
}

TEST_F(OutputTest, UserMessageContent) {
  const core::ImageArg png{"image/png", "AAA"};
  const core::ImageArg jpeg{"image/jpeg", ""};
  struct Case {
    agents::TurnInput input;
    const char* content;
  };
  // Images come before the text, and their data is passed through even when empty. Text with no
  // content is left out when there are images; with neither, one empty text block is sent.
  const Case cases[] = {
      {{"hi", {png, jpeg}},
       R"([{"source":{"data":"AAA","media_type":"image/png","type":"base64"},"type":"image"},
           {"source":{"data":"","media_type":"image/jpeg","type":"base64"},"type":"image"},
           {"text":"hi","type":"text"}])"},
      {{"", {png}}, R"([{"source":{"data":"AAA","media_type":"image/png","type":"base64"},"type":"image"}])"},
      {{"", {}}, R"([{"text":"","type":"text"}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(user_message_content(c.input), parse(c.content));
}

}  // namespace
}  // namespace tovix::claude

namespace tovix::claude {
namespace {

// What the standard-error reader logs of these lines, and whether it saw "unknown option".
std::pair<std::string, bool> stderr_log(std::string_view lines, bool debug) {
  // All the lines are written and the write end is closed, so the reader reaches end of file and
  // returns.
  runtime::Runtime rt{runtime::Runtime::Options{.workers = 1, .blocking_threads = 1}};
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  ::close(fds[1]);
  // The reader's log goes to standard error, which is captured to compare.
  testing::internal::CaptureStderr();
  const bool unknown = rt.block_on(claude_stderr_reader(DirectSession::Descriptor(rt.executor(), fds[0]), "claude new", debug));
  return {testing::internal::GetCapturedStderr(), unknown};
}

TEST(ClaudeStderr, ErrorLinesUnlessDebugging) {
  const std::string lines = "plain line\nAn ERROR here\r\nerror: unknown option '--x'\nlast without end";
  // Without debug, only lines containing "error" in any case are logged, with the carriage return
  // removed; the unknown-option line is also detected.
  auto [quiet, unknown] = stderr_log(lines, false);
  EXPECT_EQ(quiet, "[claude new] An ERROR here\n[claude new] error: unknown option '--x'\n");
  EXPECT_TRUE(unknown);
  // With debug every line is logged, including a last line that has no newline.
  auto [all, again] = stderr_log(lines, true);
  EXPECT_EQ(all,
            "[claude new] plain line\n[claude new] An ERROR here\n[claude new] error: unknown option '--x'\n"
            "[claude new] last without end\n");
  // "Unknown Option" in other case is not detected.
  EXPECT_FALSE(stderr_log("Unknown Option\n", true).second);  // exact case only
}

}  // namespace
}  // namespace tovix::claude
