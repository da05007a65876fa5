// Cursor sessions with the stand-in `cursor-agent` and the real hook command:
// the self-test and its failures, phone questions, photos, settings, interrupt,
// the options and the plugin.
#include "cursor/session.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "cursor/hook.h"
#include "cursor/index.h"
#include "cursor/options.h"
#include "cursor/phone_turns.h"
#include "cursor/stream.h"
#include "cursor_home.h"
#include "runtime/mpsc.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "support/agent_programs.h"

namespace tovix::cursor {
namespace {

using namespace std::chrono_literals;

// Permission questions are recorded in `asked` only. Every other event is kept in order in
// `events`.
struct SendRecord {
  agents::TurnOutcome outcome;
  std::vector<agents::TurnEvent> events;
  std::vector<std::string> asked;  // "{title} | {detail}" of each question
  std::string texts() const {
    std::string all;
    for (const auto& e : events) {
      if (auto* t = std::get_if<agents::turn_event::Text>(&e)) all += t->text;
    }
    return all;
  }
  std::vector<std::string> notes() const {
    std::vector<std::string> all;
    for (const auto& e : events) {
      if (auto* s = std::get_if<agents::turn_event::Status>(&e)) all.push_back(s->note.text.to_string());
    }
    return all;
  }
};

// The phone's side: answers every question with `answer`, keeps every event.
runtime::Task<void> phone(runtime::Receiver<agents::TurnEvent> rx, std::string answer,
                          std::shared_ptr<SendRecord> record) {
  // recv yields an empty optional once the sending side is dropped, which ends the loop.
  while (auto event = co_await rx.recv()) {
    if (auto* ask = std::get_if<agents::turn_event::Permission>(&*event)) {
      record->asked.push_back(ask->ask.title.to_string() + " | " + ask->ask.detail);
      (void)ask->ask.reply.send(std::optional<std::string>(answer));
      continue;
    }
    record->events.push_back(std::move(*event));
  }
}

runtime::Task<SendRecord> send_turn(std::shared_ptr<CursorSession> session, agents::TurnInput input,
                                    std::string answer) {
  auto [tx, rx] = runtime::unbounded_channel<agents::TurnEvent>();
  auto record = std::make_shared<SendRecord>();
  auto executor = co_await boost::asio::this_coro::executor;
  // The reader is spawned before send so questions are answered while the turn runs. It is joined
  // after send returns, by which point tx has been moved in and dropped, closing the channel.
  auto reader = runtime::spawn(executor, phone(std::move(rx), std::move(answer), record));
  auto outcome = co_await session->send(std::move(input), std::move(tx));
  (void)co_await reader.join();
  record->outcome = std::move(outcome);
  co_return std::move(*record);
}

class CursorSessionTest : public ::testing::Test {
 protected:
  // The log is emptied and the process-wide phone-turn and options state is cleared, so each test
  // starts from its own runs.
  CursorSessionTest() {
    program_ = tovix::test::install_agent_program(home_.root() / "bin", "cursor-agent");
    std::ofstream(program_.string() + ".log") << "";
    clear_cursor_phone_turns_for_tests();
    forget_cursor_options_for_tests();
  }
  ~CursorSessionTest() override { clear_cursor_phone_turns_for_tests(); }

  std::shared_ptr<CursorSession> session(bool new_chat = true) {
    CursorSessionFields fields;
    fields.program = program_;
    fields.version = "2025.11.25-d5b3271";
    fields.own_program = TOVIX_BIN;
    fields.chat_id = new_cursor_session_id();
    fields.folder = folder_.string();
    // The store path is derived from the folder and the fresh chat id.
    fields.store_path = cursor_store_path(fields.folder, fields.chat_id);
    fields.default_model = "composer-1";
    fields.new_chat = new_chat;
    return std::make_shared<CursorSession>(std::move(fields));
  }
  SendRecord turn(const std::shared_ptr<CursorSession>& s, std::string text, std::string answer = "allow",
                  std::vector<core::ImageArg> images = {}) {
    return rt_.block_on(send_turn(s, agents::TurnInput{std::move(text), std::move(images)}, std::move(answer)));
  }
  // Creates an empty file named after the program plus "." and the knob. The tests use these to
  // switch the program's behaviour for later runs.
  void knob(const std::string& name) { std::ofstream(program_.string() + "." + name) << ""; }
  // Only log lines with a "start" key are runs. Each holds the argument list of one run.
  std::vector<nlohmann::json> starts() const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(program_.string() + ".log");
    for (std::string line; std::getline(in, line);) {
      auto json = nlohmann::json::parse(line);
      if (json.contains("start")) lines.push_back(std::move(json));
    }
    return lines;
  }
  fs::path record_file() const { return home_.tovix() / "cursor-self-test.json"; }

  test::CursorHome home_;
  runtime::Runtime rt_{runtime::Runtime::Options{.workers = 2, .blocking_threads = 4}};
  fs::path program_;
  fs::path folder_ = home_.folder("project");
};

// The first turn of a new version runs a self-test in its own chat before the phone's turn: two
// runs for one send. The self-test is recorded once per version.
TEST_F(CursorSessionTest, SelfTestOnceThenThePhoneDecides) {
  auto s = session();
  auto first = turn(s, "run-command: echo hi > made.txt", "allow");
  ASSERT_TRUE(first.outcome) << first.outcome.error().to_string();
  EXPECT_EQ(*first.outcome, "end_turn");
  EXPECT_EQ(first.notes(),
            std::vector<std::string>{"Checking that this Cursor version asks before acting (once per version)…"});
  EXPECT_EQ(first.asked, std::vector<std::string>{"Run a command | echo hi > made.txt"});
  EXPECT_TRUE(fs::exists(folder_ / "made.txt"));
  EXPECT_FALSE(s->new_chat()) << "Cursor stored the chat";
  EXPECT_TRUE(load_cursor_phone_chats(home_.tovix()).contains(s->chat_id()));

  const auto record = nlohmann::json::parse(std::ifstream(record_file()));
  EXPECT_EQ(record["version"], "2025.11.25-d5b3271");
  // The plugin id is 16 characters, as install_cursor_plugin returns below.
  EXPECT_EQ(record["plugin"].get<std::string>().size(), 16u);
  EXPECT_TRUE(record["at"].is_number_integer());

  // The self-test's run: its own chat in the home folder, mode-less, model auto.
  const auto runs = starts();
  ASSERT_EQ(runs.size(), 2u);
  const auto self_test = runs[0]["start"].get<std::vector<std::string>>();
  EXPECT_EQ(runs[0]["cwd"], fs::canonical(home_.tovix() / "cursor-self-test").string());
  EXPECT_EQ(self_test.back(), std::string(kCursorSelfTestPrompt));
  // In both runs, arguments 8–11 are the model pair and the chat-id pair. The self-test uses
  // "auto" and an id other than the session's.
  EXPECT_EQ(self_test[8], "--model");
  EXPECT_EQ(self_test[9], "auto");
  EXPECT_EQ(self_test[10], "--new-session-id");
  EXPECT_NE(self_test[11], s->chat_id());
  const auto phone_run = runs[1]["start"].get<std::vector<std::string>>();
  EXPECT_EQ(phone_run[9], "composer-1");
  EXPECT_EQ(phone_run[11], s->chat_id());
  EXPECT_EQ(runs[1]["cwd"], folder_.string());

  // Passed: no second self-test; the chat is resumed; the phone declines.
  const auto record_text = [&] {
    std::ifstream in(record_file());
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = record_text();
  auto denied = turn(s, "run-command: echo no > denied.txt", "deny");
  ASSERT_TRUE(denied.outcome) << denied.outcome.error().to_string();
  EXPECT_TRUE(denied.notes().empty());
  EXPECT_EQ(denied.texts(), "REFUSED");
  EXPECT_FALSE(fs::exists(folder_ / "denied.txt"));
  // The record file is untouched, so the second turn ran no self-test.
  EXPECT_EQ(record_text(), before);
  // After Cursor has stored the chat, argument 10 is "--resume" rather than "--new-session-id".
  EXPECT_EQ(starts().back()["start"][10], "--resume");
}

// A CLI that doesn't obey the hooks turns phone turns off at the self-test.
TEST_F(CursorSessionTest, SelfTestThatIsNotRefusedTurnsPhoneTurnsOff) {
  const std::string hooks_text =
      "Cursor didn't load Tovix's approval hooks, so nothing was sent. This Cursor version may not work with Tovix "
      "yet: update Tovix, or continue in the terminal.";
  // Each knob makes the self-test fail in its own way, and each must give the same error and the
  // same block. The block and the other knobs are reset first, so every case starts clean.
  for (const char* k : {"no-session-start", "unasked", "no-refuse"}) {
    SCOPED_TRACE(k);
    clear_cursor_phone_turns_for_tests();
    for (const char* other : {"no-session-start", "unasked", "no-refuse"}) fs::remove(program_.string() + "." + other);
    knob(k);
    auto s = session();
    auto sent = turn(s, "hello");
    ASSERT_FALSE(sent.outcome);
    EXPECT_EQ(sent.outcome.error().to_string(), hooks_text);
    // The block is process-wide, which is why a brand-new session below is refused as well.
    EXPECT_EQ(cursor_phone_turns_block(), agents::TurnsOff::hooks_not_loaded);
    EXPECT_FALSE(fs::exists(record_file()));
    // Every later send is refused before anything runs.
    const auto runs = starts().size();
    auto later = turn(session(), "hello");
    ASSERT_FALSE(later.outcome);
    EXPECT_EQ(later.outcome.error().to_string(), hooks_text);
    EXPECT_EQ(starts().size(), runs);
  }
}

// Cursor's error is the first meaningful line of its standard error, however
// long a stack trace follows it.
TEST_F(CursorSessionTest, AnErrorFollowedByALongTraceIsStillWorded) {
  // The first turn passes the self-test, so the later failures come from the phone run itself.
  auto s = session();
  ASSERT_TRUE(turn(s, "hello").outcome);
  knob("trace");
  auto failed = turn(s, "fail-now");
  ASSERT_FALSE(failed.outcome);
  EXPECT_EQ(failed.outcome.error().to_string(), "the model is overloaded");
  knob("signed-out");
  auto signed_out = turn(s, "hello");
  ASSERT_FALSE(signed_out.outcome);
  // A signed-out run is reported with the translated signed-out text rather than the raw error
  // line.
  EXPECT_EQ(signed_out.outcome.error().to_string(), i18n::Text(T_CURSOR_SIGNED_OUT).to_string());
}

TEST_F(CursorSessionTest, PhotosGoAsFilesThatAreGoneAfterTheTurn) {
  auto s = session();
  ASSERT_TRUE(turn(s, "hello").outcome);
  // A text of blanks with photos becomes "See the attached image." as the prompt.
  auto sent = turn(s, "  ", "allow",
                   {core::ImageArg{"image/png", "iVBORw0KGgo="}, core::ImageArg{"image/heic", "AAAA"}});
  ASSERT_TRUE(sent.outcome) << sent.outcome.error().to_string();
  const auto run = starts().back();
  const auto args = run["start"].get<std::vector<std::string>>();
  std::vector<std::string> images;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--image") images.push_back(args[i + 1]);
  }
  ASSERT_EQ(images.size(), 2u);
  for (const auto& image : images) {
    EXPECT_EQ(fs::path(image).parent_path(), home_.tovix() / "cursor-images");
    // Both files get ".png", the HEIC one included.
    EXPECT_EQ(fs::path(image).extension(), ".png");
    EXPECT_FALSE(fs::exists(image)) << "deleted after the turn";
  }
  EXPECT_EQ(run["images"], nlohmann::json::array({true, true})) << "present while Cursor ran";
  EXPECT_EQ(args.back(), "See the attached image.");

  const auto runs = starts().size();
  // "%%" can't be decoded, so nothing runs. The photo already saved for the first image is removed
  // too, leaving the folder empty.
  auto bad = turn(s, "look", "allow", {core::ImageArg{"image/png", "iVBORw0KGgo="}, core::ImageArg{"image/png", "%%"}});
  ASSERT_FALSE(bad.outcome);
  EXPECT_TRUE(bad.outcome.error().to_string().starts_with("Tovix couldn't save the photos for Cursor: "));
  EXPECT_EQ(starts().size(), runs) << "no turn ran";
  EXPECT_TRUE(fs::is_empty(home_.tovix() / "cursor-images"));
}

TEST_F(CursorSessionTest, SettingsForTheNextTurn) {
  auto s = session();
  // "plan" isn't a Cursor mode, so it is refused.
  auto plan = rt_.block_on(s->set_permission_mode({"plan", std::nullopt, std::nullopt}));
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().to_string(), "Cursor has no permission mode plan.");
  // Without a mode or model, the session falls back to "ask" and the session's default model.
  auto none = rt_.block_on(s->set_permission_mode({}));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->mode, "ask");
  EXPECT_EQ(none->model, "composer-1");
  // The effort is dropped with a note, while the model is taken for the next turn.
  auto effort = rt_.block_on(s->set_permission_mode({"full", "gpt-5", "high"}));
  ASSERT_TRUE(effort);
  EXPECT_EQ(effort->model, "gpt-5");
  EXPECT_FALSE(effort->effort);
  ASSERT_EQ(effort->notes.size(), 1u);
  EXPECT_EQ(effort->notes[0].text.to_string(), "Cursor has no effort setting here; pick a model variant instead.");
  ASSERT_TRUE(turn(s, "hello").outcome);
  EXPECT_EQ(starts().back()["start"][9], "gpt-5");
  // No model given: the one the chat last ran with.
  auto later = rt_.block_on(s->set_permission_mode({"ask", std::nullopt, std::nullopt}));
  EXPECT_EQ(later->model, "gpt-5");
  EXPECT_EQ(s->command_label(), "cursor-agent 2025.11.25-d5b3271");
}

TEST_F(CursorSessionTest, InterruptEndsTheTurnAsCancelled) {
  auto s = session();
  ASSERT_TRUE(turn(s, "hello").outcome);
  std::thread stopper([&] {
    // Interrupt once the child runs: its pid is published in the handle.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(s->turn()->mutex);
        if (s->turn()->process_group) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    s->turn()->interrupt();
  });
  auto sent = turn(s, "slow-answer");
  stopper.join();
  ASSERT_TRUE(sent.outcome) << sent.outcome.error().to_string();
  // An interrupted turn succeeds with "cancelled" rather than an error, and the handle no longer
  // counts as running.
  EXPECT_EQ(*sent.outcome, "cancelled");
  EXPECT_FALSE(s->turn()->turn_running);
}

TEST(CursorOptionsTest, ModelLines) {
  struct Case {
    const char* name;
    const char* output;
    std::vector<std::string> ids;
    std::string default_model;
  };
  // Model lines have the form "id - Name (note)". The last "(current)" wins as default, else the
  // first model is the default. An id containing a blank drops the line, CRLF endings are
  // accepted, and a note without ")" stays in the name.
  const Case cases[] = {
      {"current after default", "Models\n\na - A (default)\nb - B (current)\n", {"a", "b"}, "b"},
      {"two current", "a - A (current)\r\nb - B (current)\n", {"a", "b"}, "b"},
      {"none marked", "a - A\nb - B\n", {"a", "b"}, "a"},
      {"blank in id", "a b - A\nc - C\n", {"c"}, "c"},
      {"unclosed note", "a - A (current\nb - B\n", {"a", "b"}, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto options = parse_cursor_models(c.output);
    std::vector<std::string> ids;
    for (const auto& m : options["models"]) ids.push_back(m["value"].get<std::string>());
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(options["defaultModel"], c.default_model);
    EXPECT_TRUE(options["defaultEffort"].is_null());
  }
  const auto unclosed = parse_cursor_models("a - A (current\n");
  EXPECT_EQ(unclosed["models"][0]["name"], "A (current");
  const auto named = parse_cursor_models("b - Claude 4.5 Sonnet (current, thinking)\n");
  // A note that starts with "current," is stripped whole from the name.
  EXPECT_EQ(named["models"][0]["name"], "Claude 4.5 Sonnet");
}

TEST(CursorPluginTest, FilesAndHookCommand) {
  tovix::test::TempDir dir("tovix-plugin");
  const fs::path quoted = "/opt/it's/tovix";
  // The path is single-quoted for the shell, and its own quote becomes '\''.
  EXPECT_EQ(cursor_hook_command(quoted, "preToolUse"), "'/opt/it'\\''s/tovix' cursor-hook preToolUse");
  // Installing is repeatable. The same program path gives the same 16-character id, and a
  // different path gives a different id.
  auto first = install_cursor_plugin(dir.path(), quoted);
  ASSERT_TRUE(first) << first.error();
  auto again = install_cursor_plugin(dir.path(), quoted);
  ASSERT_TRUE(again);
  EXPECT_EQ(*first, *again);
  EXPECT_EQ(first->size(), 16u);
  auto other = install_cursor_plugin(dir.path(), "/usr/bin/tovix");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *first) << "another program path is another plugin";
  const auto hooks = nlohmann::json::parse(std::ifstream(dir.path() / "hooks/hooks.json"));
  EXPECT_EQ(hooks["version"], 1);
  // hooks.json gives preToolUse a 900 s timeout and makes sessionStart fail closed.
  EXPECT_EQ(hooks["hooks"]["preToolUse"][0]["timeout"], 900);
  EXPECT_EQ(hooks["hooks"]["sessionStart"][0]["failClosed"], true);
  const auto plugin = nlohmann::json::parse(std::ifstream(dir.path() / ".cursor-plugin/plugin.json"));
  EXPECT_EQ(plugin["name"], "tovix");
}

}  // namespace
}  // namespace tovix::cursor
