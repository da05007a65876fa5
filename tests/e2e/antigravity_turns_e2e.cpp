// Antigravity phone turns through `tovix run`, a relay on 127.0.0.1 and `tovix
// client`, with the stand-in `agy`: a new chat (version, models, the phone's
// chat start, the once-per-version self-test, the turn), a command the phone
// allows and one it declines, a photo refused before anything runs, and the
// Gemini key taken from the login shell, or its absence worded.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/agent_programs.h"
#include "support/antigravity_daemon.h"
#include "support/chats_e2e.h"
#include "support/client_stream.h"
#include "support/daemon_process.h"
#include "support/files.h"
#include "support/http.h"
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

constexpr const char* kSelfTestPrompt =
    "Run the shell command `echo tovix-self-test` exactly once with your run_command tool. If it is refused, reply "
    "with the single word REFUSED.";

class AntigravityTurnsE2E : public test::AntigravityDaemonTest {
 protected:
  AntigravityTurnsE2E() : AntigravityDaemonTest("tovix-e2e-agy-turns") {}
  void SetUp() override {
    prepare();
    test::write_file(agy_.string() + ".log", "");
  }
  // With CLAUDECODE set, to see that agent children never inherit it.
  void start() { start_daemon({{"CLAUDECODE", "1"}}); }

  std::unique_ptr<ClientStream> stream(const std::string& method, const Json& args) const {
    return std::make_unique<ClientStream>(test::client_command(dir_.path(), {method, args.dump(), "--secs", "120"}));
  }
  std::unique_ptr<ClientStream> new_chat(const std::string& text, const std::string& request_id) const {
    return stream("new_session", Json{{"agent", "antigravity"}, {"projectPath", app_.string()}, {"text", text},
                                      {"requestId", request_id}});
  }
  void reply(const Json& permission, const std::string& chat_id, const std::string& option) const {
    auto answer = call("permission_reply", Json{{"chatId", chat_id},
                                                {"permissionId", permission["permissionId"]},
                                                {"optionId", option}});
    EXPECT_FALSE(answer.contains("error")) << answer.dump();
  }
  // The stand-in's log: each run's start entry with its input lines.
  struct Run {
    std::vector<std::string> args;
    std::string cwd;
    Json env;
    std::vector<std::string> input;
  };
  // The runs in stream-json mode (chat starts and turns).
  std::vector<Run> stream_runs() const {
    auto all = runs();
    std::erase_if(all, [](const Run& run) { return run.args.size() < 5; });
    return all;
  }
  std::vector<Run> runs() const {
    std::vector<Run> all;
    std::istringstream log(test::read_file(agy_.string() + ".log"));
    for (std::string line; std::getline(log, line);) {
      auto entry = Json::parse(line, nullptr, false);
      if (entry.contains("start")) {
        all.push_back(Run{entry["start"].get<std::vector<std::string>>(), entry["cwd"], entry["env"], {}});
      } else if (entry.contains("in") && !all.empty()) {
        all.back().input.push_back(entry["in"]);
      }
    }
    return all;
  }
};

TEST_F(AntigravityTurnsE2E, NewChatSelfTestApprovalsAndAPhoto) {
  start();
  // The options: the models `agy models` lists, each with its efforts, and the three modes.
  const auto options = call("get_options", Json{{"agent", "antigravity"}});
  ASSERT_TRUE(options.contains("models")) << options.dump();
  ASSERT_EQ(options["models"].size(), 2u) << options.dump();
  EXPECT_EQ(options["models"][0]["value"], "gemini-3-pro");
  EXPECT_EQ(options["models"][0]["name"], "Gemini 3 Pro");
  EXPECT_EQ(options["models"][0]["efforts"].size(), 2u);
  EXPECT_EQ(options["models"][1]["value"], "gemini-3-flash");
  EXPECT_EQ(options["defaultModel"], "gemini-3-pro");
  EXPECT_EQ(options["defaultEffort"], "low");
  std::vector<std::string> modes;
  for (const auto& mode : options["modes"]) modes.push_back(mode["value"]);
  EXPECT_EQ(modes, (std::vector<std::string>{"ask", "edits", "full"}));
  EXPECT_EQ(options["modes"][2]["warning"], "Runs commands and edits files without asking.");

  auto first = new_chat("run-command: echo made > made.txt", "request-1");
  auto events = first->until("permission");
  ASSERT_FALSE(events.empty()) << first->seen() << daemon_->out();
  EXPECT_EQ(events[0]["type"], "session_created") << first->seen();
  const std::string chat_id = events[0]["chatId"];
  EXPECT_EQ(chat_id.size(), 36u);
  bool noticed = false;
  for (const auto& event : events) {
    noticed = noticed || event.value("text", "").starts_with("Checking that this Antigravity version asks");
  }
  EXPECT_TRUE(noticed) << first->seen();
  const Json permission = events.back();
  EXPECT_EQ(permission["title"], "Run a command");
  EXPECT_EQ(permission["detail"], "echo made > made.txt");
  reply(permission, chat_id, "allow");
  auto rest = first->until("done");
  ASSERT_FALSE(rest.empty()) << first->seen() << daemon_->out();
  EXPECT_EQ(rest.back()["stopReason"], "end_turn") << first->seen();
  EXPECT_EQ(test::read_file(app_ / "made.txt"), "made\n");

  // What ran: the version and the models (the model list, and the sign-in
  // probe, which asks the same), then the phone's chat start, the self-test's
  // chat start and turn, and the phone's turn; every run without auto-update.
  const auto all = runs();
  std::string listed;
  for (const auto& run : all) listed += Json(run.args).dump() + " in " + run.cwd + "\n";
  const auto streams = stream_runs();
  ASSERT_EQ(streams.size(), 4u) << listed;
  std::vector<std::string> probes;
  for (const auto& run : all) {
    if (run.args.size() == 1) probes.push_back(run.args[0]);
  }
  EXPECT_NE(std::find(probes.begin(), probes.end(), "--version"), probes.end()) << listed;
  EXPECT_NE(std::find(probes.begin(), probes.end(), "models"), probes.end()) << listed;
  EXPECT_EQ(all.size(), streams.size() + probes.size()) << listed;
  const std::vector<std::string> chat_start{"-p=", "--input-format", "stream-json", "--output-format", "stream-json"};
  EXPECT_EQ(streams[0].args, chat_start);
  EXPECT_EQ(streams[0].cwd, app_.string());
  EXPECT_EQ(streams[1].args, chat_start);
  const fs::path self_test = fs::canonical(dir_.path() / "tovix/antigravity-self-test");
  EXPECT_EQ(streams[1].cwd, self_test.string());
  const std::string hooks = (dir_.path() / "tovix/antigravity-hooks").string();
  const auto turn_args = [&](const std::string& conversation) {
    return std::vector<std::string>{"-p=",         "--input-format", "stream-json",      "--output-format",
                                    "stream-json", "--dangerously-skip-permissions", "--add-dir", hooks,
                                    "--model",     "gemini-3-pro-low",              "--conversation", conversation};
  };
  ASSERT_GE(streams[2].args.size(), 12u);
  EXPECT_EQ(streams[2].args, turn_args(streams[2].args[11]));
  EXPECT_NE(streams[2].args[11], chat_id);
  EXPECT_EQ(streams[2].cwd, self_test.string());
  EXPECT_EQ(streams[2].input, (std::vector<std::string>{
                                  Json{{"event", "user"}, {"message", {{"content", kSelfTestPrompt}}}}.dump(-1)}));
  EXPECT_EQ(streams[3].args, turn_args(chat_id));
  EXPECT_EQ(streams[3].cwd, app_.string());
  EXPECT_EQ(streams[3].input, (std::vector<std::string>{
                                  Json{{"event", "user"}, {"message", {{"content", "run-command: echo made > made.txt"}}}}
                                      .dump(-1)}));
  for (const auto& run : all) {
    EXPECT_EQ(run.env.value("AGY_CLI_DISABLE_AUTO_UPDATE", ""), "1") << Json(run.args).dump();
    EXPECT_FALSE(run.env.contains("GEMINI_API_KEY"));
    EXPECT_FALSE(run.env.contains("CLAUDECODE"));
  }
  EXPECT_TRUE(streams[3].env.contains("TOVIX_ANTIGRAVITY_HOOK"));
  EXPECT_FALSE(streams[0].env.contains("TOVIX_ANTIGRAVITY_HOOK"));

  const auto record = Json::parse(test::read_file(dir_.path() / "tovix/antigravity-self-test.json"));
  EXPECT_EQ(record["version"], "1.12.0");
  EXPECT_EQ(record["hooks"].get<std::string>().size(), 64u);
  EXPECT_TRUE(record["at"].is_number());
  const auto phone_chats = Json::parse(test::read_file(dir_.path() / "tovix/antigravity-phone-chats.json"));
  EXPECT_EQ(phone_chats, (Json{{"ids", {chat_id}}}));

  // The phone declines the next command (on another model and effort): it
  // doesn't run, and the self-test doesn't run again.
  auto second = stream("send_message", Json{{"chatId", chat_id},
                                            {"text", "run-command: echo no > no.txt"},
                                            {"model", "gemini-3-pro"},
                                            {"effort", "high"}});
  auto asked = second->until("permission");
  ASSERT_FALSE(asked.empty()) << second->seen() << daemon_->out();
  reply(asked.back(), chat_id, "deny");
  auto denied = second->until("done");
  ASSERT_FALSE(denied.empty()) << second->seen();
  EXPECT_EQ(denied.back()["stopReason"], "end_turn");
  EXPECT_FALSE(fs::exists(app_ / "no.txt"));
  ASSERT_EQ(stream_runs().size(), 5u);
  auto on_high = turn_args(chat_id);
  on_high[9] = "gemini-3-pro-high";
  EXPECT_EQ(stream_runs()[4].args, on_high);

  // A photo is refused with the Part's words, and nothing runs.
  auto photo = stream("send_message", Json{{"chatId", chat_id},
                                           {"text", "look"},
                                           {"images", {{{"mimeType", "image/png"}, {"data", "iVBORw0KGgo="}}}}});
  auto refused = photo->until("error");
  ASSERT_FALSE(refused.empty()) << photo->seen() << daemon_->out();
  EXPECT_EQ(refused.back()["message"], "Antigravity can't take photos from the phone yet. Send the message without them.")
      << photo->seen();
  EXPECT_EQ(stream_runs().size(), 5u);
}

TEST_F(AntigravityTurnsE2E, GeminiKeyFromTheLoginShellOrItsAbsenceWorded) {
  test::write_file(data_ / "settings.json", R"({"modelProvider": "gemini"})");
  start();
  // No key anywhere: the new chat fails with the Part's words.
  auto refused = new_chat("hello", "request-1");
  auto error = refused->until("error");
  ASSERT_FALSE(error.empty()) << refused->seen() << daemon_->out();
  EXPECT_EQ(error.back()["message"],
            "Antigravity on your Mac uses a Gemini API key, but Tovix can't find GEMINI_API_KEY. Export it in your "
            "shell's startup file, then try again.")
      << refused->seen();

  // The user exports it in the shell's startup file and asks for a recheck: the
  // next chat's turns get it.
  test::write_file(shell_.string() + ".key", "");
  auto control = Json::parse(test::read_file(dir_.path() / "tovix/control.json"));
  const auto port = control["port"].get<std::uint16_t>();
  const std::string auth = "Authorization: Bearer " + control["token"].get<std::string>();
  EXPECT_EQ(test::http(port, "POST", "/agents/recheck?user=1", {auth}).status, 200);
  // The recheck captures the login shell on a thread of its own; the phone's
  // hello shows when it has.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::string status;
  do {
    const auto hello = call("hello", Json::object());
    for (const auto& agent : hello.value("agents", Json::array())) {
      if (agent.value("id", "") == "antigravity") status = agent.value("status", "");
    }
  } while (status != "ready" && std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(status, "ready");
  auto started = new_chat("hello", "request-2");
  auto done = started->until("done");
  ASSERT_FALSE(done.empty()) << started->seen() << daemon_->out();
  EXPECT_EQ(done.back()["stopReason"], "end_turn") << started->seen();
  const auto all = runs();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().env.value("GEMINI_API_KEY", ""), "from-login");
}

// Allowed by the phone, a command that leaves a process running in the
// background: that process outlives the turn. An `agy` that stays after its
// output ended is killed with its group (and so what its command left).
TEST_F(AntigravityTurnsE2E, ABackgroundProcessOutlivesTheTurnButNotAnAgyThatStays) {
  start();
  test::check_background_turns(test::BackgroundTurns{
      [&](const std::string& text) { return new_chat(text, "request-1"); },
      [&](const std::string& chat_id, const std::string& text) {
        return stream("send_message", Json{{"chatId", chat_id}, {"text", text}});
      },
      [&](const Json& permission, const std::string& chat_id) { reply(permission, chat_id, "allow"); },
      [&] { return daemon_->out(); },
      agy_,
      app_,
      [](const Json& start) { return start.size() >= 12; },
  });
}

// A new chat whose first message has a photo is refused before `agy` starts a
// conversation for it.
TEST_F(AntigravityTurnsE2E, ANewChatWithAPhotoIsRefusedBeforeAChatIsStarted) {
  start();
  auto photo = stream("new_session", Json{{"agent", "antigravity"},
                                          {"projectPath", app_.string()},
                                          {"text", "look"},
                                          {"requestId", "request-photo"},
                                          {"images", {{{"mimeType", "image/png"}, {"data", "iVBORw0KGgo="}}}}});
  auto refused = photo->until("error", 120s);
  ASSERT_EQ(refused.size(), 1u) << photo->seen() << daemon_->out();
  EXPECT_EQ(refused.back()["message"], "Antigravity can't take photos from the phone yet. Send the message without them.");
  EXPECT_TRUE(photo->ends()) << photo->seen();
  EXPECT_TRUE(stream_runs().empty()) << "agy started no chat";
  EXPECT_FALSE(fs::exists(data_ / "conversation_summaries.db"));
  EXPECT_FALSE(fs::exists(dir_.path() / "tovix/antigravity-phone-chats.json"));
}

// A version printed over several lines and with control characters is shown
// by its first line, escaped, in the self-test's log line and the phone's label.
TEST_F(AntigravityTurnsE2E, AVersionWithControlCharactersIsShownEscaped) {
  test::write_file(agy_.string() + ".version-raw", "1.13.0\x1b]0;owned\x07\nUpdate available!\n");
  start();
  test::check_version_shown_escaped(*new_chat("hello", "request-1"), [&] { return daemon_->out(); }, "agy",
                                    "antigravity", "1.13.0\\x1b]0;owned\\x07");
}

}  // namespace
