// Cursor phone turns through `tovix run`, a relay on 127.0.0.1 and `tovix
// client`, with the stand-in `cursor-agent`: a new chat whose first message
// runs the once-per-version self-test, commands the phone allows and declines,
// a photo passed as a file that is gone afterwards, the chat's settings and
// Cursor's default model as they were, and a Cursor that doesn't obey its hooks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/agent_programs.h"
#include "support/chats_e2e.h"
#include "support/client_stream.h"
#include "support/cursor_files.h"
#include "support/daemon_process.h"
#include "support/files.h"
#include "support/process_ends.h"
#include "support/relay_process.h"
#include "support/relay_tls.h"
#include "support/tovix_run.h"
#include "support/turn_checks.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace tovix;
using namespace std::chrono_literals;
using test::ClientStream;

constexpr const char* kCursorSelfTestPrompt =
    "Run the shell command `echo tovix-self-test` exactly once with your shell tool. If it is refused, reply with "
    "the single word REFUSED.";
constexpr const char* kCursorHooksNotLoaded =
    "Cursor didn't load Tovix's approval hooks, so nothing was sent. This Cursor version may not work with Tovix yet: "
    "update Tovix, or continue in the terminal.";
constexpr const char* kCursorCliConfig = "{\n  \"model\": {\"modelId\": \"gpt-5\"},\n  \"version\": 1\n}\n";

class CursorTurnsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "tovix");
    fs::create_directories(app_);
    fs::create_directories(config_);
    test::write_file(config_ / "cli-config.json", kCursorCliConfig);
    cursor_ = test::install_agent_program(dir_.path() / "bin", "cursor-agent");
    test::write_file(cursor_.string() + ".log", "");
    ASSERT_TRUE(relay_.ok());
  }
  void start() {
    daemon_.emplace(dir_.path(), test::DaemonProcess::Env{{"TOVIX_RELAYS", relay_.url()},
                                                           {"TOVIX_CURSOR", cursor_.string()},
                                                           {"CURSOR_CONFIG_DIR", config_.string()},
                                                           {"CLAUDECODE", "1"}});
    ASSERT_TRUE(daemon_->wait_for("Waiting for connections. Ctrl+C to stop.\n")) << daemon_->out();
    auto hello = test::run_to_end(test::client_command(dir_.path(), {"hello"}));
    ASSERT_EQ(hello.status, 0) << hello.out << hello.err;
  }

  std::unique_ptr<ClientStream> stream(const std::string& method, const Json& args) const {
    return std::make_unique<ClientStream>(test::client_command(dir_.path(), {method, args.dump(), "--secs", "120"}));
  }
  // Each call a new chat: a request id of its own (a repeated one answers with the chat it started).
  std::unique_ptr<ClientStream> new_chat(const std::string& text) const {
    return stream("new_session", Json{{"agent", "cursor"}, {"projectPath", app_.string()}, {"text", text},
                                      {"requestId", "request-" + std::to_string(++requests_)}});
  }
  void reply(const Json& permission, const std::string& chat_id, const std::string& option) const {
    auto answer = test::client_call(dir_.path(), "permission_reply",
                                    Json{{"chatId", chat_id}, {"permissionId", permission["permissionId"]},
                                         {"optionId", option}});
    EXPECT_FALSE(answer.contains("error")) << answer.dump();
  }
  struct Run {
    std::vector<std::string> args;
    std::string cwd;
    Json env;
    Json images;
  };
  // The print-mode runs, in order.
  std::vector<Run> turn_runs() const {
    std::vector<Run> all;
    std::istringstream log(test::read_file(cursor_.string() + ".log"));
    for (std::string line; std::getline(log, line);) {
      auto entry = Json::parse(line, nullptr, false);
      if (!entry.contains("start") || entry["start"].empty() || entry["start"][0] != "-p") continue;
      all.push_back(Run{entry["start"].get<std::vector<std::string>>(), entry["cwd"], entry["env"], entry["images"]});
    }
    return all;
  }
  // The chat's own settings in its store's meta.
  Json store_settings(const std::string& chat_id) const {
    const fs::path store = config_ / "chats" / agents::md5_hex(app_.string()) / chat_id / "store.db";
    const Json meta = test::read_cursor_store_meta(store);
    Json settings = Json::object();
    for (const char* key : {"isRunEverything", "mode", "approvalMode", "lastUsedModel"}) {
      settings[key] = meta.contains(key) ? meta[key] : Json();
    }
    return settings;
  }
  std::vector<std::string> expected_args(const std::string& flag, const std::string& id, const std::string& model,
                                         const std::string& prompt) const {
    return {"-p",      "--output-format", "stream-json", "--stream-partial-output", "--force",
            "--disable-auto-update", "--plugin-dir", (dir_.path() / "tovix/cursor-plugin").string(),
            "--model", model, flag, id, "--", prompt};
  }

  test::TempDir dir_{"tovix-e2e-cursor-turns", "/var/tmp"};
  fs::path app_ = dir_.path() / "user/code/app";
  fs::path config_ = dir_.path() / "user/cursor-config";
  fs::path cursor_;
  test::RelayProcess relay_;
  std::optional<test::DaemonProcess> daemon_;
  mutable int requests_ = 0;
};

TEST_F(CursorTurnsE2E, NewChatSelfTestApprovalsAndAPhoto) {
  start();
  auto first = new_chat("run-command: echo made > made.txt");
  auto events = first->until("permission");
  ASSERT_FALSE(events.empty()) << first->seen() << daemon_->out();
  EXPECT_EQ(events[0]["type"], "session_created") << first->seen();
  const std::string chat_id = events[0]["chatId"];
  bool noticed = false;
  for (const auto& event : events) {
    noticed = noticed || event.value("text", "") ==
                             "Checking that this Cursor version asks before acting (once per version)…";
  }
  EXPECT_TRUE(noticed) << first->seen();
  EXPECT_EQ(events.back()["title"], "Run a command");
  EXPECT_EQ(events.back()["detail"], "echo made > made.txt");
  reply(events.back(), chat_id, "allow");
  auto rest = first->until("done");
  ASSERT_FALSE(rest.empty()) << first->seen() << daemon_->out();
  EXPECT_EQ(rest.back()["stopReason"], "end_turn") << first->seen();
  EXPECT_EQ(test::read_file(app_ / "made.txt"), "made\n");

  // The self-test, then the phone's turn, each with the turn's hook socket and
  // without the variables agents mustn't see.
  auto runs = turn_runs();
  ASSERT_EQ(runs.size(), 2u);
  const fs::path self_test = fs::canonical(dir_.path() / "tovix/cursor-self-test");
  ASSERT_EQ(runs[0].args.size(), 14u);
  EXPECT_NE(runs[0].args[11], chat_id);
  EXPECT_EQ(runs[0].args, expected_args("--new-session-id", runs[0].args[11], "auto", kCursorSelfTestPrompt));
  EXPECT_EQ(runs[0].cwd, self_test.string());
  // The default model is the one the models list marks "current".
  EXPECT_EQ(runs[1].args, expected_args("--new-session-id", chat_id, "composer-1", "run-command: echo made > made.txt"));
  EXPECT_EQ(runs[1].cwd, app_.string());
  for (const auto& run : runs) {
    EXPECT_TRUE(run.env.contains("TOVIX_CURSOR_HOOK")) << run.env.dump();
    EXPECT_TRUE(run.env.contains("TOVIX_CURSOR_TURN"));
    EXPECT_FALSE(run.env.contains("CLAUDECODE"));
  }
  const std::string record = test::read_file(dir_.path() / "tovix/cursor-self-test.json");
  const auto parsed = Json::parse(record);
  EXPECT_TRUE(record.starts_with("{\"at\":")) << record;
  EXPECT_EQ(parsed["version"], "2025.11.25-d5b3271");
  EXPECT_EQ(parsed["plugin"].get<std::string>().size(), 16u);
  EXPECT_TRUE(fs::is_regular_file(dir_.path() / "tovix/cursor-plugin/.cursor-plugin/plugin.json"));
  EXPECT_NE(test::read_file(dir_.path() / "tovix/cursor-plugin/hooks/hooks.json").find("cursor-hook preToolUse"),
            std::string::npos);
  EXPECT_EQ(test::read_file(config_ / "cli-config.json"), kCursorCliConfig) << "Cursor's default model is put back";

  // The phone declines the next command; the self-test doesn't run again; the
  // chat's settings are as before the turn.
  const Json settings_before = store_settings(chat_id);
  auto second = stream("send_message", Json{{"chatId", chat_id}, {"text", "run-command: echo no > no.txt"}});
  auto asked = second->until("permission");
  ASSERT_FALSE(asked.empty()) << second->seen() << daemon_->out();
  reply(asked.back(), chat_id, "deny");
  auto denied = second->until("done");
  ASSERT_FALSE(denied.empty()) << second->seen();
  EXPECT_EQ(denied.back()["stopReason"], "end_turn");
  EXPECT_FALSE(fs::exists(app_ / "no.txt"));
  runs = turn_runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[2].args[10], "--resume");
  EXPECT_EQ(test::read_file(dir_.path() / "tovix/cursor-self-test.json"), record);
  EXPECT_EQ(store_settings(chat_id), settings_before);
  EXPECT_EQ(test::read_file(config_ / "cli-config.json"), kCursorCliConfig);

  // A photo goes as a file named with "--image", present while Cursor runs and gone afterwards.
  auto photo = stream("send_message", Json{{"chatId", chat_id},
                                           {"text", "look"},
                                           {"images", {{{"mimeType", "image/png"}, {"data", "iVBORw0KGgo="}}}}});
  auto shown = photo->until("done");
  ASSERT_FALSE(shown.empty()) << photo->seen() << daemon_->out();
  EXPECT_EQ(shown.back()["stopReason"], "end_turn");
  runs = turn_runs();
  ASSERT_EQ(runs.size(), 4u);
  const auto image_flag = std::find(runs[3].args.begin(), runs[3].args.end(), "--image");
  ASSERT_NE(image_flag, runs[3].args.end());
  const fs::path image = *(image_flag + 1);
  EXPECT_EQ(image.parent_path(), dir_.path() / "tovix/cursor-images");
  EXPECT_EQ(runs[3].images, Json::array({true}));
  EXPECT_FALSE(fs::exists(image));
  EXPECT_EQ(runs[3].args.back(), "look");
}

// A Cursor that doesn't obey the approval hooks: each failure ends with its
// words, and every later send is refused before Cursor runs.
TEST_F(CursorTurnsE2E, HooksNotObeyedStopLaterSends) {
  struct Case {
    const char* knob;
  };
  for (const Case& c : {Case{"no-session-start"}, Case{"no-refuse"}}) {
    SCOPED_TRACE(c.knob);
    daemon_.reset();
    fs::remove(dir_.path() / "tovix/cursor-self-test.json");
    fs::remove(cursor_.string() + ".no-session-start");
    test::write_file(cursor_.string() + "." + c.knob, "");
    start();
    auto first = new_chat("hello");
    auto failed = first->until("error");
    ASSERT_FALSE(failed.empty()) << first->seen() << daemon_->out();
    EXPECT_EQ(failed.back()["message"], kCursorHooksNotLoaded) << first->seen();
    const auto runs = turn_runs().size();
    // The next new chat is refused before it starts, with the same words.
    auto again = new_chat("hello again");
    auto refused = again->until("error");
    ASSERT_EQ(refused.size(), 1u) << again->seen() << daemon_->out();
    EXPECT_EQ(refused.back()["message"], kCursorHooksNotLoaded) << again->seen();
    EXPECT_EQ(refused.back()["code"], "unavailable");
    EXPECT_TRUE(again->ends()) << again->seen();
    EXPECT_EQ(turn_runs().size(), runs) << "Cursor didn't run";
    EXPECT_FALSE(fs::exists(dir_.path() / "tovix/cursor-self-test.json"));
  }
}

// A tool that runs without the hook's allow in a phone turn (after a passed
// self-test) stops the turn, and the chat's next message is refused.
TEST_F(CursorTurnsE2E, ToolRunUnaskedInAPhoneTurn) {
  const char* ran_unasked =
      "Cursor ran an action without asking Tovix, so Tovix stopped the turn and won't send Cursor messages until it "
      "restarts. Update Tovix, or continue in the terminal.";
  start();
  auto first = new_chat("hello");
  auto done = first->until("done");
  ASSERT_FALSE(done.empty()) << first->seen() << daemon_->out();
  const std::string chat_id = done.front()["chatId"];
  test::write_file(cursor_.string() + ".unasked", "");
  auto second = stream("send_message", Json{{"chatId", chat_id}, {"text", "run-command: echo x > unasked.txt"}});
  auto stopped = second->until("error");
  ASSERT_FALSE(stopped.empty()) << second->seen() << daemon_->out();
  EXPECT_EQ(stopped.back()["message"], ran_unasked);
  EXPECT_FALSE(fs::exists(dir_.path() / "tovix/cursor-self-test.json")) << "the next start tests again";
  const auto runs = turn_runs().size();
  auto third = stream("send_message", Json{{"chatId", chat_id}, {"text", "hello"}});
  auto refused = third->until("error");
  ASSERT_FALSE(refused.empty()) << third->seen();
  EXPECT_EQ(refused.back()["message"], ran_unasked);
  EXPECT_EQ(turn_runs().size(), runs);
}

// Allowed by the phone, a command that leaves a process running in the
// background: that process outlives the turn. A Cursor that stays after its
// output ended is killed with its group (and so what its command left).
TEST_F(CursorTurnsE2E, ABackgroundProcessOutlivesTheTurnButNotACursorThatStays) {
  start();
  test::check_background_turns(test::BackgroundTurns{
      [&](const std::string& text) { return new_chat(text); },
      [&](const std::string& chat_id, const std::string& text) {
        return stream("send_message", Json{{"chatId", chat_id}, {"text", text}});
      },
      [&](const Json& permission, const std::string& chat_id) { reply(permission, chat_id, "allow"); },
      [&] { return daemon_->out(); },
      cursor_,
      app_,
      [](const Json& start) { return !start.empty() && start[0] == "-p"; },
  });
}

// A version printed over several lines and with control characters is shown
// by its first line, escaped, in the self-test's log line and the phone's label.
TEST_F(CursorTurnsE2E, AVersionWithControlCharactersIsShownEscaped) {
  test::write_file(cursor_.string() + ".version-raw", "2026.1.2\x1b]0;owned\x07\nUpdate available!\n");
  start();
  test::check_version_shown_escaped(*new_chat("hello"), [&] { return daemon_->out(); }, "cursor-agent", "cursor",
                                    "2026.1.2\\x1b]0;owned\\x07");
}

}  // namespace
