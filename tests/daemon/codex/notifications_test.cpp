// The app-server's notifications as turn events, and the approval questions
// and answers, without a Codex: a session whose child is `cat`.
#include "codex/notifications.h"

#include <gtest/gtest.h>

#include "codex/approvals.h"
#include "json/value.h"
#include "runtime/runtime.h"
#include "transport/jsonrpc.h"

namespace tovix::codex {
namespace {

namespace turn_event = agents::turn_event;
using json::Value;

class CodexNotifications : public ::testing::Test {
 protected:
  CodexNotifications() {
    platform::Command cat("cat");
    auto spawned = transport::jsonrpc_spawn(rt_.executor(), std::move(cat), "cat", true);
    EXPECT_TRUE(spawned);
    session_ = std::make_shared<CodexSession>(spawned->client, "codex", CodexLimits{});
    session_->set_thread("t1");
    auto [tx, rx] = runtime::unbounded_channel<agents::TurnEvent>();
    session_->event_sink = std::move(tx);
    events_ = std::move(rx);
  }
  ~CodexNotifications() override { rt_.block_on(session_->close()); }

  void notify(std::string_view method, const Value& params) { codex_handle_notification(*session_, method, params); }
  std::vector<agents::TurnEvent> taken() {
    std::vector<agents::TurnEvent> events;
    while (auto event = events_.try_recv()) events.push_back(std::move(*event));
    return events;
  }

  runtime::Runtime rt_{runtime::Runtime::Options{.workers = 2, .blocking_threads = 1}};
  std::shared_ptr<CodexSession> session_;
  runtime::Receiver<agents::TurnEvent> events_;
};

TEST_F(CodexNotifications, TextComesOnceWhetherStreamedOrWhole) {
  notify("item/agentMessage/delta", {{"threadId", "t1"}, {"itemId", "m1"}, {"delta", "Hel"}});
  notify("item/agentMessage/delta", {{"itemId", "m1"}, {"delta", "lo"}});
  notify("item/completed", {{"item", {{"type", "agentMessage"}, {"id", "m1"}, {"text", "Hello"}}}});
  notify("item/completed", {{"item", {{"type", "agentMessage"}, {"id", "m2"}, {"text", "Whole"}}}});
  notify("item/agentMessage/delta", {{"threadId", "other"}, {"itemId", "m3"}, {"delta", "elsewhere"}});
  std::vector<std::string> texts;
  // std::get throws on any other alternative, so this also checks that every event is a Text.
  for (const auto& event : taken()) texts.push_back(std::get<turn_event::Text>(event).text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Hel", "lo", "Whole"}));
}

TEST_F(CodexNotifications, ToolsStartOnceAndEndWithTheirStatus) {
  const Value command{{"type", "commandExecution"}, {"id", "c1"}, {"command", "/bin/zsh -lc 'make test'"},
                      {"status", "failed"}, {"aggregatedOutput", "boom"}};
  // A completion with no start yields both the ToolCall and its ToolStatus, in that order. The
  // shell wrapper "/bin/zsh -lc '...'" is reduced to the inner command, giving "Shell: make test".
  notify("item/completed", {{"item", command}});  // never started
  const Value started{{"type", "commandExecution"}, {"id", "c2"}, {"command", "ls"}, {"status", "inProgress"}};
  notify("item/started", {{"item", started}});
  Value done = started;
  done["status"] = "completed";
  notify("item/completed", {{"item", done}});
  const auto events = taken();
  // Four events: c1's call and status, c2's call at its start, and c2's status at completion, with
  // no second call for c2.
  ASSERT_EQ(events.size(), 4u);
  const auto& first = std::get<turn_event::ToolCall>(events[0]);
  EXPECT_EQ(first.id, "c1");
  EXPECT_EQ(first.text, "Shell: make test") << "without \"  (failed)\"";
  const auto& failed = std::get<turn_event::ToolStatus>(events[1]);
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.output, "boom");
  EXPECT_EQ(std::get<turn_event::ToolCall>(events[2]).id, "c2");
  const auto& completed = std::get<turn_event::ToolStatus>(events[3]);
  EXPECT_EQ(completed.status, "completed");
  // With no aggregatedOutput in the item, the status carries an empty output.
  EXPECT_EQ(completed.output, "");
}

TEST_F(CodexNotifications, FileChangePathsTurnIdsErrorsAndTheTurnsEnd) {
  // Entries without a string "path" are skipped and the rest are joined with ", ", so three
  // entries give "a.txt, b.txt".
  notify("item/started", {{"item", {{"type", "fileChange"}, {"id", "f1"},
                                    {"changes", Value::array({{{"path", "a.txt"}}, {{"kind", "x"}}, {{"path", "b.txt"}}})}}}});
  notify("item/started", {{"item", {{"type", "fileChange"}, {"id", "f2"}}}});
  EXPECT_EQ(session_->file_change_paths["f1"], "a.txt, b.txt");
  EXPECT_EQ(session_->file_change_paths["f2"], "");

  notify("turn/started", {{"turn", {{"id", "turn-9"}}}});
  EXPECT_EQ(session_->current_turn_id, "turn-9");
  // A turn without an id clears current_turn_id.
  notify("turn/started", {{"turn", Value::object()}});
  EXPECT_EQ(session_->current_turn_id, std::nullopt);

  // With willRetry true no Status is emitted, so only two notes are collected. Without a message
  // the generic wording is used, and a message that is itself JSON is unwrapped and trimmed to
  // "Too many".
  notify("error", {{"willRetry", true}, {"error", {{"message", "retrying"}}}});
  notify("error", {{"willRetry", false}});
  notify("error", {{"error", {{"message", R"({"error":{"message":" Too many "}})"}}}});
  std::vector<std::string> notes;
  for (const auto& event : taken()) {
    if (const auto* status = std::get_if<turn_event::Status>(&event)) {
      EXPECT_TRUE(status->note.is_error);
      notes.push_back(status->note.text.to_string());
    }
  }
  EXPECT_EQ(notes, (std::vector<std::string>{"Codex reported an error.", "Too many"}));

  notify("turn/completed", {{"turn", {{"status", "completed"}}}});  // no send waits: nothing happens
  auto [tx, rx] = runtime::oneshot<Value>();
  session_->turn_done = std::move(tx);
  // A completion naming another thread leaves the waiting sender in place.
  notify("turn/completed", {{"threadId", "other"}, {"turn", {{"status", "x"}}}});
  EXPECT_TRUE(session_->turn_done.has_value()) << "another thread's turn";
  // The matching completion sends the turn object and consumes turn_done.
  notify("turn/completed", {{"turn", {{"status", "interrupted"}}}});
  EXPECT_EQ(rx.try_recv(), (Value{{"status", "interrupted"}}));
  EXPECT_FALSE(session_->turn_done.has_value());
}

// The command wrapper is stripped to "git push". A non-string command falls back to the reason.
// For a file change, a non-empty file_change_text wins over the reason, an empty one falls back to
// it, and with no reason the detail is "". Permission requests offer allow/deny, and a
// 5000-character command is cut to 4000.
TEST(CodexApprovals, QuestionsOfTheThreeRequests) {
  struct Case {
    std::string method;
    Value params;
    std::optional<std::string> file_change_text;
    std::string title, detail;
    std::vector<std::string> options;
  };
  const std::vector<std::string> yes_no{"accept", "acceptForSession", "decline"};
  const std::vector<Case> cases = {
      {"item/commandExecution/requestApproval", {{"command", "/bin/bash -lc 'git push'"}, {"reason", "why"}}, {},
       "Run a command", "git push", yes_no},
      {"item/commandExecution/requestApproval", {{"command", 5}, {"reason", "why"}}, {}, "Run a command", "why", yes_no},
      {"item/fileChange/requestApproval", {{"itemId", "f1"}, {"reason", "edits"}}, "a.txt, b.txt", "Edit files",
       "a.txt, b.txt", yes_no},
      {"item/fileChange/requestApproval", {{"itemId", "f9"}, {"reason", "edits"}}, "", "Edit files", "edits", yes_no},
      {"item/fileChange/requestApproval", {{"itemId", "f9"}}, {}, "Edit files", "", yes_no},
      {"item/permissions/requestApproval", {{"reason", "network"}, {"permissions", {{"x", 1}}}}, {},
       "Allow more access", "network", {"allow", "deny"}},
      {"item/commandExecution/requestApproval", {{"command", std::string(5000, 'x')}}, {}, "Run a command",
       std::string(4000, 'x'), yes_no},
  };
  for (const auto& c : cases) {
    const auto ask = approval_question(c.method, c.params, c.file_change_text);
    EXPECT_EQ(ask.title.to_string(), c.title) << c.params.dump();
    EXPECT_EQ(ask.detail, c.detail) << c.params.dump();
    std::vector<std::string> ids;
    for (const auto& option : ask.options) ids.push_back(option.id);
    EXPECT_EQ(ids, c.options);
  }
  // Even empty params give the three command options.
  const auto command = approval_question("item/commandExecution/requestApproval", Value::object(), {});
  EXPECT_EQ(command.options[1].kind, "allow_always");
  EXPECT_EQ(command.options[1].name.to_string(), "Yes, for this chat");
  EXPECT_EQ(command.options[2].kind, "reject_once");
}

// A choice is passed on only when it is among the offered ids. Otherwise commands get "decline",
// and permission requests get empty permissions with scope "turn". "allow" passes the requested
// permissions through.
TEST(CodexApprovals, AnswersPassOnlyOfferedChoices) {
  const std::vector<std::string> yes_no{"accept", "acceptForSession", "decline"};
  const std::vector<std::string> allow_deny{"allow", "deny"};
  const Value permissions{{"network", {{"enabled", true}}}};
  struct Case {
    std::string method;
    std::optional<std::string> choice;
    Value result;
  };
  const std::string command = "item/commandExecution/requestApproval";
  const std::string access = "item/permissions/requestApproval";
  const std::vector<Case> cases = {
      {command, "acceptForSession", {{"decision", "acceptForSession"}}},
      {command, std::nullopt, {{"decision", "decline"}}},
      {command, "cancel", {{"decision", "decline"}}},
      {command, "allow", {{"decision", "decline"}}},
      {access, "allow", {{"permissions", permissions}, {"scope", "turn"}}},
      {access, "deny", {{"permissions", Value::object()}, {"scope", "turn"}}},
      {access, std::nullopt, {{"permissions", Value::object()}, {"scope", "turn"}}},
      {access, "accept", {{"permissions", Value::object()}, {"scope", "turn"}}},
  };
  for (const auto& c : cases) {
    // Offered ids are chosen per method, so "allow" for a command and "accept" for access are both
    // outside the offer.
    const auto& offered = c.method == access ? allow_deny : yes_no;
    EXPECT_EQ(approval_result(c.method, c.choice, offered, permissions), c.result) << c.choice.value_or("(none)");
  }
}

}  // namespace
}  // namespace tovix::codex
