// Codex app-server sessions for phone turns, against the stand-in `codex`:
// opening new, resumed and forked chats, turns and their events, settings,
// approvals, interrupts and the ways a turn ends without Codex's say.
#include <gtest/gtest.h>

#include <algorithm>

#include "agents/helpers.h"
#include "codex/approvals.h"
#include "codex/forks.h"
#include "codex/session.h"
#include "codex/threads.h"
#include "session_fixture.h"

namespace tovix::codex {
namespace {

namespace fs = std::filesystem;
namespace turn_event = agents::turn_event;
using json::Value;

// Checks the opening handshake in order (initialize with the client info, the initialized
// notification, then thread/start in the project folder with ephemeral false), then one plain
// turn, then the shutdown.
TEST_F(StandInCodexTest, ANewChatShakesHandsStartsItsThreadAndRunsATurn) {
  auto session = open();
  ASSERT_TRUE(session);
  const std::string id = session->chat_id();
  EXPECT_TRUE(agents::is_session_id(id)) << id;
  EXPECT_TRUE(session->is_open());
  EXPECT_TRUE(codex_registry_snapshot().contains(id)) << "the daemon's own thread";
  EXPECT_EQ(session->command_label(), "codex 0.150.0");

  // The recorded messages are indexed in the order they were sent, so the first three must be the
  // handshake, before any turn or settings call.
  const auto messages = read_messages();
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[0]["method"], "initialize");
  EXPECT_EQ(messages[0]["params"], Value::parse(R"({"clientInfo":{"name":"tovix","title":"Tovix","version":"0.1.0"}})"));
  EXPECT_EQ(messages[1], Value::parse(R"({"jsonrpc":"2.0","method":"initialized"})"));
  EXPECT_EQ(messages[2]["method"], "thread/start");
  EXPECT_EQ(messages[2]["params"], (Value{{"cwd", project_.string()}, {"ephemeral", false}}));

  // The thread's own settings: the stand-in runs "on-request" in a writable workspace.
  auto applied = run(session->set_permission_mode({}));
  // With nothing requested, set_permission_mode only reads back the thread's settings: the
  // on-request, writable workspace shows as mode "auto", with no notes.
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->mode, "auto");
  EXPECT_EQ(applied->model, "gpt-stand-in");
  EXPECT_EQ(applied->effort, "medium");
  EXPECT_TRUE(applied->notes.empty());

  // CodexTurn sends "hi" through the session, and rest collects the remaining events, waiting up
  // to 3 s.
  CodexTurn turn(rt_, session, "hi");
  const auto events = turn.rest(3s);
  // turn_end reduces the outcome to a string: "end_turn" for a normal finish, and "cancelled" or
  // "error: ..." in the other tests.
  EXPECT_EQ(turn_end(turn.outcome()), "end_turn");
  EXPECT_EQ(texts_of(events), (std::vector<std::string>{"Hello ", "from the stand-in."}))
      << "the deltas, and not the completed message again";
  // No settings were changed, so turn/start carries only the thread id and one text item with an
  // empty text_elements array.
  const auto start = read_messages("turn/start").at(0)["params"];
  EXPECT_EQ(start, (Value{{"threadId", id},
                          {"input", Value::array({{{"type", "text"}, {"text", "hi"}, {"text_elements", Value::array()}}})}}));

  // Each open session has one app-server process; closing it must end that process within 3 s and
  // drop the chat from the registry.
  const auto pids = app_servers();
  ASSERT_EQ(pids.size(), 1u);
  close(session);
  EXPECT_FALSE(session->is_open());
  EXPECT_TRUE(test::ends_soon(pids[0], 3s));
  EXPECT_FALSE(codex_registry_snapshot().contains(id));
}

// Settings set through set_permission_mode travel with the next turn/start only, and afterwards
// the session reports them as its own.
TEST_F(StandInCodexTest, SettingsGoWithTheNextTurnOnly) {
  auto session = open();
  ASSERT_TRUE(session);
  // An unknown mode is refused with a readable error and changes nothing.
  auto refused = run(session->set_permission_mode({"bogus", std::nullopt, std::nullopt}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Codex has no permission mode bogus.");

  // Mode read-only goes out as approvalPolicy on-request with a readOnly sandbox, as the first
  // turn/start below shows.
  auto applied = run(session->set_permission_mode({"read-only", "gpt-mini", ""}));
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->mode, "read-only");
  EXPECT_EQ(applied->model, "gpt-mini");
  EXPECT_EQ(applied->effort, "medium") << "an empty effort isn't given: the thread's stays";
  {
    CodexTurn turn(rt_, session, "first");
    EXPECT_EQ(turn_end(turn.outcome()), "end_turn");
  }
  {
    CodexTurn turn(rt_, session, "second");
    EXPECT_EQ(turn_end(turn.outcome()), "end_turn");
  }
  // Two turns give exactly two turn/start messages, one per turn.
  const auto starts = read_messages("turn/start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0]["params"]["approvalPolicy"], "on-request");
  EXPECT_EQ(starts[0]["params"]["sandboxPolicy"], (Value{{"type", "readOnly"}}));
  EXPECT_EQ(starts[0]["params"]["model"], "gpt-mini");
  // No effort key, because the empty effort counted as not given.
  EXPECT_FALSE(starts[0]["params"].contains("effort"));
  // The second turn repeats none of the keys: the first turn used them up.
  for (const char* key : {"approvalPolicy", "sandboxPolicy", "model", "effort"}) {
    EXPECT_FALSE(starts[1]["params"].contains(key)) << key;
  }
  // What the first turn carried is what the session now runs with.
  auto now = run(session->set_permission_mode({}));
  EXPECT_EQ(now->mode, "read-only");
  EXPECT_EQ(now->model, "gpt-mini");
  close(session);
}

// Each case sends a message that makes the scripted codex ask for approval, then answers or drops
// the question, and checks what the codex says about the answer and whether the file was written.
TEST_F(StandInCodexTest, ApprovalsAskThePhoneAndPassOnlyOfferedChoices) {
  auto session = open();
  ASSERT_TRUE(session);
  struct Case {
    std::string message;
    std::optional<std::string> choice;  // none: the question is dropped unanswered
    const char* title;
    const char* detail;
    std::string reply;  // the text the stand-in says about the answer it got
    // The file that must exist under the project after the turn; nullopt means no file is checked
    // in the loop.
    std::optional<std::string> written;
  };
  // For example, "allow" is not a choice for a command, so the third case reaches the codex as
  // "decline" and odd.txt is never written; for more-access, "allow" grants the network for the
  // turn and dropping the question gives {}.
  const std::vector<Case> cases = {
      {"run-command: echo ran > ran.txt", "accept", "Run a command", "echo ran > ran.txt", "Done: accept", "ran.txt"},
      {"run-command: echo no > no.txt", "decline", "Run a command", "echo no > no.txt", "Done: decline", std::nullopt},
      {"run-command: echo odd > odd.txt", "allow", "Run a command", "echo odd > odd.txt", "Done: decline",
       std::nullopt},
      {"edit-file: edited.txt", "acceptForSession", "Edit files", "edited.txt, other.txt", "Done: acceptForSession",
       "edited.txt"},
      {"more-access", "allow", "Allow more access", "Needs the network", R"(Got {"network": {"enabled": true}} for turn)",
       std::nullopt},
      {"more-access", std::nullopt, "Allow more access", "Needs the network", "Got {} for turn", std::nullopt},
  };
  for (const auto& c : cases) {
    // The trace names the case and choice in any failure inside the loop.
    SCOPED_TRACE(c.message + " / " + c.choice.value_or("(none)"));
    CodexTurn turn(rt_, session, c.message);
    // The approval arrives as a Permission event carrying the title, the detail and a reply
    // channel.
    auto ask = turn.next_of<turn_event::Permission>();
    ASSERT_TRUE(ask);
    EXPECT_EQ(ask->ask.title.to_string(), c.title);
    EXPECT_EQ(ask->ask.detail, c.detail);
    // The count of questions waiting on the phone is 1 while this one waits, and must be back to 0
    // after the turn whether the question was answered or dropped.
    EXPECT_EQ(session->pending_approvals->load(), 1);
    if (c.choice) {
      (void)ask->ask.reply.send(c.choice);
    } else {
      ask.reset();  // the turn engine gave up on it
    }
    // The reply may stream in several deltas, so the texts are joined before comparing.
    const auto texts = texts_of(turn.rest(3s));
    std::string said;
    for (const auto& t : texts) said += t;
    EXPECT_EQ(said, c.reply);
    EXPECT_EQ(turn_end(turn.outcome()), "end_turn");
    EXPECT_EQ(session->pending_approvals->load(), 0);
    if (c.written) {
      // Edits write "edited\n" and commands write the echo's "ran\n".
      EXPECT_EQ(test::read_file(project_ / *c.written), c.message.starts_with("edit") ? "edited\n" : "ran\n");
    }
  }
  // Declined commands, including the one answered with a choice that wasn't offered, leave no
  // file.
  EXPECT_FALSE(fs::exists(project_ / "no.txt"));
  EXPECT_FALSE(fs::exists(project_ / "odd.txt")) << "a choice that wasn't offered declines";
  close(session);
}

// A command shows as a Shell ToolCall, then asks for approval, then ends with a ToolStatus
// carrying the same id, "completed" and the command's output.
TEST_F(StandInCodexTest, ACommandShowsAsAToolThatStartsAndEnds) {
  auto session = open();
  ASSERT_TRUE(session);
  CodexTurn turn(rt_, session, "run-command: echo out");
  auto tool = turn.next_of<turn_event::ToolCall>();
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->name, "Shell");
  EXPECT_EQ(tool->text, "Shell: echo out");
  auto ask = turn.next_of<turn_event::Permission>();
  ASSERT_TRUE(ask);
  (void)ask->ask.reply.send(std::optional<std::string>("accept"));
  auto status = turn.next_of<turn_event::ToolStatus>();
  ASSERT_TRUE(status);
  // The status is tied to its tool by the id.
  EXPECT_EQ(status->id, tool->id);
  EXPECT_EQ(status->status, "completed");
  EXPECT_EQ(status->output, "out\n");
  EXPECT_EQ(turn_end(turn.outcome()), "end_turn");
  close(session);
}

// With the event receiver dropped before the send, the approval has no one to ask and is declined
// at once, so the turn still ends normally and nothing is written.
TEST_F(StandInCodexTest, AnApprovalWithNoTurnToTakeItIsDeclinedAtOnce) {
  auto session = open();
  ASSERT_TRUE(session);
  // A send whose sink is gone: the question reaches nobody.
  auto [tx, rx] = runtime::unbounded_channel<agents::TurnEvent>();
  // Assigning an empty receiver drops the only receiving end of the channel.
  rx = {};
  // TurnInput is the text followed by its images, here none.
  auto outcome = run(session->send(agents::TurnInput{"run-command: echo x > x.txt", {}}, std::move(tx)));
  EXPECT_EQ(turn_end(outcome), "end_turn");
  EXPECT_FALSE(fs::exists(project_ / "x.txt"));
  close(session);
}

// A turn the codex fails ends with an error carrying its message; a codex that exits mid-turn ends
// it with a fixed error and closes the session.
TEST_F(StandInCodexTest, TurnsThatEndBadly) {
  struct Case {
    std::string message;
    std::string end;
  };
  const std::vector<Case> cases = {
      {"fail-turn", "error: The model is busy (overloaded)"},
      {"exit-now", "error: Codex stopped before the turn ended."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Each case opens its own session, since exit-now ends the process.
    auto session = open();
    ASSERT_TRUE(session);
    const std::string id = session->chat_id();
    CodexTurn turn(rt_, session, c.message);
    EXPECT_EQ(turn_end(turn.outcome()), c.end);
    // Only after the process exits is the session closed and its thread unregistered without any
    // close call.
    if (c.message == "exit-now") {
      EXPECT_FALSE(session->is_open());
      EXPECT_FALSE(codex_registry_snapshot().contains(id)) << "its dispatcher let the thread go";
    }
    // close runs in both cases, including the session that the exit already closed.
    close(session);
  }
}

// An error notification becomes a Status note marked as an error without ending the turn, and a
// server request the daemon doesn't handle is answered with the JSON-RPC code -32601, which the
// codex repeats as text.
TEST_F(StandInCodexTest, CodexErrorsAndRequestsItDoesntHandle) {
  auto session = open();
  ASSERT_TRUE(session);
  {
    CodexTurn turn(rt_, session, "codex-error");
    auto status = turn.next_of<turn_event::Status>();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->note.text.to_string(), "Something went wrong");
    EXPECT_TRUE(status->note.is_error);
    EXPECT_EQ(turn_end(turn.outcome()), "end_turn") << "an error notification doesn't end the turn";
  }
  {
    CodexTurn turn(rt_, session, "ask-unknown");
    std::string said;
    for (const auto& t : texts_of(turn.rest(3s))) said += t;
    EXPECT_EQ(said, "Refused: -32601 not supported by Tovix");
    EXPECT_EQ(turn_end(turn.outcome()), "end_turn");
  }
  close(session);
}

// Without a running turn, interrupt succeeds and sends nothing; with one, it sends turn/interrupt
// with the thread and turn ids, the turn ends "cancelled" and the session stays open.
TEST_F(StandInCodexTest, InterruptStopsTheRunningTurnAndIsQuietWithoutOne) {
  auto session = open();
  ASSERT_TRUE(session);
  EXPECT_TRUE(run(session->interrupt())) << "no turn runs";
  EXPECT_EQ(run(session->running_turn_id()), std::nullopt);
  EXPECT_TRUE(read_messages("turn/interrupt").empty());

  CodexTurn turn(rt_, session, "slow-answer");
  // Waiting for the first Text makes sure the turn has started and its id has come in.
  ASSERT_TRUE(turn.next_of<turn_event::Text>());
  // "turn-1" is the id the scripted codex gives its first turn.
  EXPECT_EQ(run(session->running_turn_id()), "turn-1");
  EXPECT_TRUE(run(session->interrupt()));
  EXPECT_EQ(turn_end(turn.outcome()), "cancelled");
  const auto interrupts = read_messages("turn/interrupt");
  ASSERT_EQ(interrupts.size(), 1u);
  EXPECT_EQ(interrupts[0]["params"], (Value{{"threadId", session->chat_id()}, {"turnId", "turn-1"}}));
  EXPECT_TRUE(session->is_open());
  close(session);
}

// When no turn id has come, there is no turn/interrupt to send, so interrupt stops the app-server
// itself: the turn is cancelled, the session closes and the process ends.
TEST_F(StandInCodexTest, ATurnWithoutAnIdIsStoppedWithItsWholeProcessGroup) {
  auto session = open();
  ASSERT_TRUE(session);
  const auto pids = app_servers();
  ASSERT_EQ(pids.size(), 1u);
  CodexTurn turn(rt_, session, "no-turn-id");
  ASSERT_TRUE(turn.next_of<turn_event::Text>());
  EXPECT_EQ(run(session->running_turn_id()), std::nullopt) << "none came in time";
  EXPECT_TRUE(run(session->interrupt()));
  EXPECT_EQ(turn_end(turn.outcome()), "cancelled");
  EXPECT_FALSE(session->is_open());
  EXPECT_TRUE(test::ends_soon(pids[0], 3s));
  // No close here: the interrupt already closed the session.
  EXPECT_TRUE(read_messages("turn/interrupt").empty());
}

// The watchdog ticks every 50 ms and stops a turn after 600 ms of silence, but a pending approval
// holds it off.
TEST_F(StandInCodexTest, ASilentCodexIsStoppedUnlessAnApprovalWaits) {
  CodexLimits limits = quick_limits();
  limits.watchdog_tick = 50ms;
  limits.silence = 600ms;
  {
    auto session = open(agents::StartNew{}, limits);
    ASSERT_TRUE(session);
    CodexTurn turn(rt_, session, "silent-turn");
    // The silence is given in whole minutes, so 600 ms shows as 0.
    EXPECT_EQ(turn_end(turn.outcome()), "error: Codex sent nothing for 0 minutes, so the turn was stopped.");
    EXPECT_FALSE(session->is_open());
  }
  {
    auto session = open(agents::StartNew{}, limits);
    ASSERT_TRUE(session);
    CodexTurn turn(rt_, session, "run-command: echo late > late.txt");
    auto ask = turn.next_of<turn_event::Permission>();
    ASSERT_TRUE(ask);
    std::this_thread::sleep_for(1200ms);  // twice the silence limit while the phone thinks
    // Still open after twice the limit, because the approval was waiting the whole time.
    EXPECT_TRUE(session->is_open());
    (void)ask->ask.reply.send(std::optional<std::string>("accept"));
    EXPECT_EQ(turn_end(turn.outcome()), "end_turn");
    EXPECT_TRUE(fs::exists(project_ / "late.txt"));
    close(session);
  }
}

// Resuming keeps the chat's own id as the session's chat id, whether or not the thread/resume
// answer carries one.
TEST_F(StandInCodexTest, ResumingKeepsTheChatsThread) {
  model::ChatSummary chat;
  chat.id = "01a27870-6bd9-7041-bb63-e3bb71a8f00a";
  chat.title = "Earlier";
  for (const bool without_id : {false, true}) {
    SCOPED_TRACE(without_id ? "answer without an id" : "answer with the id");
    // The knob stays set from here on; it is a file named after the program, as the removal in
    // OpeningsThatFailLeaveNothingRunning shows.
    if (without_id) knob("no-thread-id");
    auto session = open(agents::StartResume{chat});
    ASSERT_TRUE(session);
    EXPECT_EQ(session->chat_id(), chat.id);
    EXPECT_TRUE(codex_registry_snapshot().contains(chat.id));
    close(session);
  }
  // Both opens sent thread/resume with the chat's thread id and the project folder.
  const auto resumes = read_messages("thread/resume");
  ASSERT_EQ(resumes.size(), 2u);
  EXPECT_EQ(resumes[0]["params"],
            (Value{{"threadId", chat.id}, {"cwd", project_.string()}, {"excludeTurns", true}}));
}

// A whole fork sends thread/fork without beforeTurnId and a plain initialize; a fork cut at a turn
// adds beforeTurnId and asks for the experimental API; each fork is named "<title> (fork)" and
// saved in the forks file.
TEST_F(StandInCodexTest, ForksAreNamedRecordedAndAskForTheExperimentalApiOnlyWhenCut) {
  auto base = open();
  ASSERT_TRUE(base);
  model::ChatSummary source;
  source.id = base->chat_id();
  source.title = "Fix the build";
  // The base is closed first; each fork opens its own app-server.
  close(base);

  auto whole = open(agents::StartFork{source, std::nullopt});
  ASSERT_TRUE(whole);
  auto cut = open(agents::StartFork{source, agents::ForkPoint{"turn-7", std::nullopt}});
  ASSERT_TRUE(cut);
  const auto forks = read_messages("thread/fork");
  ASSERT_EQ(forks.size(), 2u);
  EXPECT_EQ(forks[0]["params"], (Value{{"threadId", source.id}, {"cwd", project_.string()}, {"excludeTurns", true},
                                      {"ephemeral", false}}));
  EXPECT_EQ(forks[1]["params"]["beforeTurnId"], "turn-7");
  // Three initializes, in order: the base, the whole fork and the cut fork.
  const auto inits = read_messages("initialize");
  ASSERT_EQ(inits.size(), 3u);
  EXPECT_FALSE(inits[1]["params"].contains("capabilities"));
  EXPECT_EQ(inits[2]["params"]["capabilities"], (Value{{"experimentalApi", true}}));
  const auto names = read_messages("thread/name/set");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0]["params"], (Value{{"threadId", whole->chat_id()}, {"name", "Fix the build (fork)"}}));
  // read_codex_forks reads back the saved set, which holds both forks' ids.
  EXPECT_EQ(read_codex_forks(), (ForkSet{whole->chat_id(), cut->chat_id()}));
  close(whole);
  close(cut);

  // A fork Codex couldn't name still opens.
  knob("rename-fails");
  // With rename-fails set, the fork still opens.
  auto unnamed = open(agents::StartFork{source, std::nullopt});
  ASSERT_TRUE(unnamed);
  close(unnamed);
}

// Each failing open must leave no app-server running and the registry empty.
TEST_F(StandInCodexTest, OpeningsThatFailLeaveNothingRunning) {
  model::ChatSummary source;
  source.id = "01a27870-6bd9-7041-bb63-e3bb71a8f00a";
  source.title = "Base";
  struct Case {
    const char* knob;
    agents::StartMode mode;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"init-fails", agents::StartNew{}, "initialize refused"},
      {"thread-fails", agents::StartNew{}, "no threads today"},
      {"forks-damaged", agents::StartFork{source, std::nullopt},
       "Your Mac couldn't read its list of your phone's Codex forks, so the chat wasn't forked."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.knob);
    const std::string knob_name = c.knob;
    // For forks-damaged, the forks file holds "not json", so the fork is refused before any
    // thread/fork is sent.
    const fs::path forks = home_.tovix() / kCodexForksFile;
    if (knob_name == "forks-damaged") {
      test::write_file(forks, "not json");
    } else {
      knob(knob_name);
    }
    // Counted before the open, so the damaged case can show that no thread/fork went out.
    const auto forks_before = read_messages("thread/fork").size();
    auto opened = try_open(c.mode);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().to_string(), c.error);
    EXPECT_TRUE(app_servers().empty()) << "the child was shut down";
    EXPECT_TRUE(codex_registry_snapshot().empty());
    if (knob_name == "forks-damaged") {
      EXPECT_EQ(read_messages("thread/fork").size(), forks_before);
    }
    // Removes the knob file so the next case starts without it; with no such file, fs::remove just
    // returns false.
    fs::remove(program_.string() + "." + knob_name);
  }
}

// The notice names the fork; to_string gives the English text, and render gives it in another
// language.
TEST(CodexForkNotice, NamesTheFork) {
  EXPECT_EQ(codex_fork_notice("Base (fork)").to_string(),
            "Codex made the fork \"Base (fork)\", but your Mac couldn't save it as your phone's chat, so it may show "
            "with the Codex app's chats.");
  EXPECT_NE(codex_fork_notice("x").render(i18n::Lang::Japanese).find("フォーク「x」"), std::string::npos);
}

// TOVIX_CODEX points at a program that doesn't exist, so the open fails before any handshake.
TEST_F(StandInCodexTest, CodexNotFound) {
  test::EnvGuard missing("TOVIX_CODEX", (home_.root() / "nowhere/codex").string());
  auto opened = try_open();
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().to_string().starts_with("could not start codex new: ")) << opened.error().to_string();
}

// Images go first as data URLs built as data:<type>;base64,<data>, then the text; an empty text is
// left out when there are images, but kept when it is the only item.
TEST(CodexTurnStart, InputItemsAndSettings) {
  const core::ImageArg png{"image/png", "UE5H"}, jpeg{"image/jpeg", "SlBH"};
  const Value png_item{{"type", "image"}, {"url", "data:image/png;base64,UE5H"}};
  const Value jpeg_item{{"type", "image"}, {"url", "data:image/jpeg;base64,SlBH"}};
  auto text_item = [](const char* text) {
    return Value{{"type", "text"}, {"text", text}, {"text_elements", Value::array()}};
  };
  struct Case {
    agents::TurnInput input;
    Value items;
  };
  const std::vector<Case> cases = {
      {{"look", {png, jpeg}}, Value::array({png_item, jpeg_item, text_item("look")})},
      {{"", {png}}, Value::array({png_item})},
      {{"", {}}, Value::array({text_item("")})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(turn_start_params("t1", c.input, {})["input"], c.items) << c.items.dump();
  }
  // Model and effort pass through as given; a mode that isn't known sends no policy keys.
  const auto params = turn_start_params("t1", {"x", {}}, CodexSettings{"m", "high", "nonsense"});
  EXPECT_EQ(params["model"], "m");
  EXPECT_EQ(params["effort"], "high");
  EXPECT_FALSE(params.contains("approvalPolicy")) << "a mode outside the table sends no policies";
  EXPECT_FALSE(params.contains("sandboxPolicy"));
  // full-access sends the dangerFullAccess sandbox.
  EXPECT_EQ(turn_start_params("t1", {"x", {}}, CodexSettings{std::nullopt, std::nullopt, "full-access"})["sandboxPolicy"],
            (Value{{"type", "dangerFullAccess"}}));
}

}  // namespace
}  // namespace tovix::codex
