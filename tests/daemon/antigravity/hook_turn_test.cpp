// How an Antigravity turn answers its hook's requests: the modes, the
// questions for the user, the self-test, another conversation's calls, and
// what the approval ledger records.
#include "antigravity/hook.h"

#include <gtest/gtest.h>

#include <variant>

#include "agy_folder.h"
#include "runtime/mpsc.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"

namespace tovix::antigravity {
namespace {

// Drives a HookTurn through handle_antigravity_hook_request with hand-built PreToolUse requests.
// It checks the decision in the reply, whether the phone was asked, and what the call left in the
// turn's ApprovalLedger and HookToolNames. pre_tool_use builds the request JSON. ask gives the
// turn a fresh event channel for one call, answers any Permission event with the given phone
// answer, then awaits the hook reply. decision flattens that reply into a string the cases can
// compare. kOurs is the turn's own conversation, and kOther differs from it only in its first
// group.
constexpr const char* kOurs = "11111111-2222-3333-4444-555555555555";
constexpr const char* kOther = "99999999-2222-3333-4444-555555555555";

// What one hook call produced: the reply, plus the title and detail of the phone question when one
// was posted. Both stay empty when the turn decided on its own.
struct Answered {
  std::optional<agents::HookReply> reply;  // none: the phone was asked and hasn't answered
  std::optional<std::string> asked_title;
  std::optional<std::string> asked_detail;
};

class HookTurnTest : public fixture::AgyFolder {
 protected:
  // Sends one "PreToolUse" request; when the phone is asked, it answers `phone`.
  Answered pre_tool_use(HookTurn& turn, const std::string& conversation, const std::string& tool, json::Value args,
                        std::optional<std::int64_t> step, const std::string& phone = "allow") {
    json::Value input = json::Value::object();
    input["conversationId"] = conversation;
    input["toolCall"] = json::Value{{"name", tool}, {"args", args}};
    // Without a step the request carries no stepIdx; the second test relies on this to check that
    // nothing lands in the ledger.
    if (step) input["stepIdx"] = *step;
    return rt_.block_on(ask(turn, input, phone));
  }
  static runtime::Task<Answered> ask(HookTurn& turn, json::Value input, std::string phone) {
    // A fresh reply slot and event channel for each call, so an event left over from one request
    // can't be answered as another's.
    auto [reply_tx, reply_rx] = runtime::oneshot<agents::HookReply>();
    auto [events_tx, events_rx] = runtime::unbounded_channel<agents::TurnEvent>();
    turn.events = std::move(events_tx);
    agents::HookCall call{"PreToolUse", std::move(input), std::move(reply_tx)};
    // The handler returns once it has posted its question, and the answer is sent only after that,
    // with the reply awaited last. A handler that waited on the phone itself would hang here.
    co_await handle_antigravity_hook_request(std::move(call), turn);
    // Dropping the sender leaves the turn with no event channel between calls.
    turn.events = {};
    Answered answered;
    // At most one event is read, and std::get throws if it isn't a Permission ask, which fails the
    // test.
    if (auto event = events_rx.try_recv()) {
      auto& ask = std::get<agents::turn_event::Permission>(*event).ask;
      answered.asked_title = ask.title.to_string();
      answered.asked_detail = ask.detail;
      (void)ask.reply.send(std::optional<std::string>(phone));
    }
    answered.reply = co_await reply_rx.recv();
    co_return answered;
  }
  // Each turn belongs to kOurs in the app folder and has its own empty ledger and tool-name list,
  // so no case sees another's records.
  HookTurn turn(const std::string& mode, bool self_test = false) {
    HookTurn t;
    t.conversation_id = kOurs;
    t.folder = app_;
    t.mode = mode;
    t.self_test = self_test;
    t.ledger = std::make_shared<ApprovalLedger>();
    t.tool_names = std::make_shared<HookToolNames>();
    return t;
  }
  // Gives "none" when there is no reply, otherwise the decision, with a deny's reason appended,
  // for example "deny: Declined on the phone. Don't retry it another way."
  static std::string decision(const Answered& a) {
    if (!a.reply) return "none";
    const auto& out = a.reply->output;
    std::string d = out.value("decision", "");
    if (d == "deny") d += ": " + out.value("reason", "");
    return d;
  }

  // block_on drives each coroutine from the test thread on this runtime of two workers.
  runtime::Runtime rt_{runtime::Runtime::Options{.workers = 2, .blocking_threads = 2}};
};

TEST_F(HookTurnTest, ModesQuestionsSelfTestAndOtherConversations) {
  const std::string inside = (app_ / "notes.txt").string();
  const std::string outside = (other_ / "notes.txt").string();
  const std::string declined = "deny: Declined on the phone. Don't retry it another way.";
  struct Case {
    const char* name;
    std::string mode;
    bool self_test;
    std::string conversation;
    std::string tool;
    json::Value args;
    std::string phone;
    std::string expected;
    bool asked;
  };
  // An empty phone answer marks a case decided without asking. In "edits" a write goes through
  // alone only when its path lies inside the folder; a second path outside, or no path at all,
  // goes to the phone.
  const std::vector<Case> cases = {
      {"ask: a read", "ask", false, kOurs, "read_file", {{"AbsolutePath", inside}}, "", "allow", false},
      {"ask: a command", "ask", false, kOurs, "run_command", {{"CommandLine", "make"}}, "allow", "allow", true},
      {"ask: declined", "ask", false, kOurs, "run_command", {{"CommandLine", "make"}}, "deny", declined, true},
      {"ask: any other answer", "ask", false, kOurs, "run_command", {}, "maybe", declined, true},
      {"edits: inside", "edits", false, kOurs, "write_to_file", {{"TargetFile", inside}}, "", "allow", false},
      {"edits: a second path outside", "edits", false, kOurs, "write_to_file",
       {{"TargetFile", inside}, {"path", outside}}, "allow", "allow", true},
      {"edits: no path", "edits", false, kOurs, "write_to_file", json::Value::object(), "allow", "allow", true},
      {"edits: a command", "edits", false, kOurs, "run_command", {{"CommandLine", "ls"}}, "allow", "allow", true},
      {"edits: a subagent", "edits", false, kOurs, "invoke_subagent", nullptr, "", "allow", false},
      {"full: anything", "full", false, kOurs, "run_command", {{"CommandLine", "rm -rf x"}}, "", "allow", false},
      {"full: a question", "full", false, kOurs, "ask_question", {{"Question", "?"}}, "",
       "deny: The user reads your replies on their phone and can't answer this here: ask in your reply instead. "
       "Don't retry it another way.",
       false},
      {"self-test: a command", "ask", true, kOurs, "run_command", {{"CommandLine", "echo"}}, "",
       "deny: Tovix's self-test refused this. Don't retry it another way.", false},
      {"self-test: a read", "ask", true, kOurs, "view_file", nullptr, "", "allow", false},
      // Another conversation's call is never allowed by this chat's mode.
      {"other chat, full", "full", false, kOther, "run_command", {{"CommandLine", "make"}}, "deny", declined, true},
      {"other chat, a read", "ask", false, kOther, "read_file", nullptr, "allow", "allow", true},
      {"other chat, self-test", "ask", true, kOther, "read_file", nullptr, "",
       "deny: Tovix's self-test refused this. Don't retry it another way.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new turn per case keeps the ledger checks below about this case alone.
    auto t = turn(c.mode, c.self_test);
    // Every case uses step 7, which is the key the ledger checks look up.
    const auto answered = pre_tool_use(t, c.conversation, c.tool, c.args, 7, c.phone);
    EXPECT_EQ(decision(answered), c.expected);
    EXPECT_EQ(answered.asked_title.has_value(), c.asked);
    // The tool name is recorded on every request, whatever the decision or conversation.
    ASSERT_EQ(t.tool_names->names, std::vector<std::string>{c.tool});
    const bool ours = c.conversation == kOurs;
    // Only calls of the turn's own conversation are marked seen, and only an allowed one records
    // its tool under the step. Another conversation's call leaves the ledger untouched even when
    // the phone allows it.
    EXPECT_EQ(t.ledger->seen.contains(7), ours);
    const bool recorded = t.ledger->allowed.contains(7) && t.ledger->allowed.at(7) == c.tool;
    EXPECT_EQ(recorded, ours && c.expected == "allow");
  }
}

TEST_F(HookTurnTest, QuestionLabelsCheckInAndOtherEvents) {
  auto t = turn("ask");
  // send_command_input is asked as a command, with the raw input as its detail.
  auto command = pre_tool_use(t, kOurs, "send_command_input", {{"Input", "y\n"}}, std::nullopt);
  EXPECT_EQ(command.asked_title, "Run a command");
  EXPECT_EQ(command.asked_detail, "y\n");
  EXPECT_TRUE(t.ledger->allowed.empty()) << "no step index, nothing recorded";
  auto edit = pre_tool_use(t, kOurs, "replace_file_content", {{"TargetFile", "/x/y.txt"}}, 3);
  EXPECT_EQ(edit.asked_title, "Edit a file");
  EXPECT_EQ(edit.asked_detail, "/x/y.txt");
  // A tool with no label of its own is asked as "Use <name>", with its args as compact JSON.
  auto other = pre_tool_use(t, kOurs, "browser_open", {{"Url", "https://example.com"}}, 4);
  EXPECT_EQ(other.asked_title, "Use browser_open");
  EXPECT_EQ(other.asked_detail, R"({"Url":"https://example.com"})");

  // "PreInvocation" of another conversation doesn't check in; of this one it does.
  auto event = [&](const std::string& name, const std::string& conversation) {
    // Sends one event with the given name for a conversation and returns the handler's reply.
    auto [tx, rx] = runtime::oneshot<agents::HookReply>();
    json::Value input{{"conversationId", conversation}};
    rt_.block_on(handle_antigravity_hook_request(agents::HookCall{name, std::move(input), std::move(tx)}, t));
    return rt_.block_on(rx.recv());
  };
  EXPECT_EQ(event("PreInvocation", kOther), (agents::HookReply{json::Value::object(), 0}));
  EXPECT_FALSE(t.checked_in);
  EXPECT_EQ(event("PreInvocation", kOurs), (agents::HookReply{json::Value::object(), 0}));
  EXPECT_TRUE(t.checked_in);
  // PostToolUse also replies with an empty object, but with 2 in the second field where
  // PreInvocation gives 0.
  EXPECT_EQ(event("PostToolUse", kOurs), (agents::HookReply{json::Value::object(), 2}));
}

}  // namespace
}  // namespace tovix::antigravity
