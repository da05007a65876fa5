// Phone turns of Claude Code chats through `tovix run`, a relay on 127.0.0.1 and
// `tovix client`, as a phone makes them: with the stand-in `claude` of
// tests/agents, and with the real Claude Code program against a mock of the
// model API (skipped, with the reason, when scripts/agents.sh couldn't install it).
#include <gtest/gtest.h>

#include <unistd.h>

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
#include "support/claude_files.h"
#include "support/client_stream.h"
#include "support/daemon_process.h"
#include "support/files.h"
#include "support/real_claude.h"
#include "support/relay_process.h"
#include "support/relay_tls.h"
#include "support/tovix_run.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace tovix;
using namespace std::chrono_literals;

using test::ClientStream;

std::vector<std::string> types_of(const std::vector<Json>& events) {
  std::vector<std::string> types;
  for (const auto& event : events) types.push_back(event.value("type", ""));
  return types;
}

using test::first_of;

class ClaudeE2E : public ::testing::Test {
 protected:
  // Starts the relay and `tovix run` with the given `claude` program.
  void start(const fs::path& claude, test::DaemonProcess::Env env = {}) {
    fs::create_directories(user() / "project");
    fs::create_directories(dir_.path() / "tovix");
    ASSERT_TRUE(relay_.ok());
    env.emplace_back("TOVIX_RELAYS", relay_.url());
    env.emplace_back("TOVIX_CLAUDE", claude.string());
    env_ = env;
    daemon_.emplace(dir_.path(), env);
    ASSERT_TRUE(daemon_->wait_for("Waiting for connections. Ctrl+C to stop.\n")) << daemon_->out();
    // Pair the test client once, before streams run side by side.
    auto hello = run({"client", "hello"});
    ASSERT_EQ(hello.status, 0) << hello.out << hello.err;
  }

  // Starts with the real Claude Code, offline against the mock of the model API.
  void start_offline(const fs::path& program, const test::MockMessagesApi& api) {
    test::write_offline_claude_settings(user());
    fs::create_directories(dir_.path() / "tmp");
    start(program, {{"ANTHROPIC_BASE_URL", api.base_url()},
                    {"ANTHROPIC_API_KEY", "sk-ant-dummy"},
                    {"IS_SANDBOX", "1"},
                    {"TMPDIR", (dir_.path() / "tmp").string()}});
  }

  // Stops `tovix run` (which closes its live sessions) and starts it again.
  void restart() {
    EXPECT_EQ(daemon_->stop(SIGTERM, 10s), 0) << daemon_->out();
    daemon_.reset();
    daemon_.emplace(dir_.path(), env_);
    ASSERT_TRUE(daemon_->wait_for("Waiting for connections. Ctrl+C to stop.\n")) << daemon_->out();
  }
  std::unique_ptr<ClientStream> send(const std::string& chat_id, const std::string& text) const {
    return stream("send_message", Json{{"chatId", chat_id}, {"text", text}});
  }

  fs::path user() const { return dir_.path() / "user"; }
  fs::path project() const { return user() / "project"; }

  platform::Command tovix(const std::vector<std::string>& args) const {
    auto cmd = test::tovix_command(args, dir_.path() / "tovix", user());
    cmd.env("SSL_CERT_FILE", test::relay_tls_files().ca);
    return cmd;
  }
  test::Ran run(const std::vector<std::string>& args) const { return test::run_to_end(tovix(args)); }
  // A one-shot request's answer.
  Json call(const std::string& method, const Json& args) const {
    return test::client_answer(run({"client", method, args.dump()}), method);
  }
  std::unique_ptr<ClientStream> stream(const std::string& method, const Json& args, int secs = 120) const {
    return std::make_unique<ClientStream>(tovix({"client", method, args.dump(), "--secs", std::to_string(secs)}));
  }
  std::unique_ptr<ClientStream> new_chat(const std::string& text, const std::string& request_id) const {
    return stream("new_session", Json{{"agent", "claude"}, {"projectPath", project().string()}, {"text", text},
                                      {"requestId", request_id}});
  }
  // A new chat whose first turn ran to its end; its id (empty when it didn't).
  std::string finished_new_chat(const std::string& text, const std::string& request_id) const {
    auto turn = new_chat(text, request_id);
    auto events = turn->until("done");
    EXPECT_FALSE(events.empty()) << turn->seen();
    return events.empty() ? std::string() : events[0].value("chatId", "");
  }
  // The argument lists of the stand-in's runs, from its log, in order.
  static std::vector<std::vector<std::string>> starts_of(const fs::path& claude) {
    std::vector<std::vector<std::string>> starts;
    std::istringstream log(test::read_file(claude.string() + ".log"));
    for (std::string line; std::getline(log, line);) {
      auto entry = Json::parse(line, nullptr, false);
      if (entry.contains("start")) starts.push_back(entry["start"].get<std::vector<std::string>>());
    }
    return starts;
  }
  // Answers the question of a "permission" event.
  void reply(const Json& permission, const std::string& chat_id, const std::string& option) const {
    auto answer = call("permission_reply", Json{{"chatId", chat_id},
                                                {"permissionId", permission["permissionId"]},
                                                {"optionId", option}});
    EXPECT_FALSE(answer.contains("error")) << answer.dump();
  }

  test::TempDir dir_{"tovix-e2e-claude", "/var/tmp"};
  test::RelayProcess relay_;
  std::optional<test::DaemonProcess> daemon_;
  test::DaemonProcess::Env env_;
};

TEST_F(ClaudeE2E, NewChatAskPermissionCancelAndRepeat) {
  const fs::path claude = test::install_agent_program(dir_.path() / "bin", "claude");
  start(claude);

  auto first = new_chat("run-command: echo made > made.txt", "request-1");
  auto events = first->until("permission");
  const auto types = types_of(events);
  ASSERT_GE(types.size(), 4u) << first->seen();
  EXPECT_EQ(types[0], "session_created");
  EXPECT_NE(std::find(types.begin(), types.end(), "settings"), types.end()) << first->seen();
  EXPECT_NE(std::find(types.begin(), types.end(), "status"), types.end()) << first->seen();
  EXPECT_NE(std::find(types.begin(), types.end(), "text"), types.end()) << first->seen();
  const std::string chat_id = events[0]["chatId"];
  EXPECT_EQ(chat_id.size(), 36u);
  const Json permission = events.back();
  EXPECT_EQ(permission["title"], "Run test command");
  EXPECT_EQ(permission["detail"], "echo made > made.txt");

  reply(permission, chat_id, "allow");
  auto rest = first->until("done");
  EXPECT_EQ(rest.back()["stopReason"], "end_turn") << first->seen();
  EXPECT_FALSE(first_of(rest, "tool_status").is_null()) << first->seen();
  EXPECT_TRUE(first->ends());
  EXPECT_EQ(test::read_file(project() / "made.txt"), "made\n");

  // The same request again: only the chat it made.
  auto repeat = new_chat("run-command: echo again > again.txt", "request-1");
  auto again = repeat->next();
  ASSERT_TRUE(again) << repeat->seen();
  EXPECT_EQ((*again)["type"], "session_created");
  EXPECT_EQ((*again)["chatId"], chat_id);
  EXPECT_TRUE(repeat->ends());
  EXPECT_FALSE(fs::exists(project() / "again.txt"));

  // A long answer cancelled from the phone.
  auto slow = new_chat("slow-answer", "request-2");
  auto started = slow->until("text");
  ASSERT_FALSE(started.empty());
  const std::string slow_id = started[0]["chatId"];
  EXPECT_NE(slow_id, chat_id);
  auto cancelled = call("cancel", Json{{"chatId", slow_id}});
  EXPECT_FALSE(cancelled.contains("error")) << cancelled.dump();
  auto end = slow->until("done");
  EXPECT_EQ(end.back()["stopReason"], "cancelled") << slow->seen();
}

// The Claude desktop app's side: usage windows from Claude Code, a terminal
// chat opened in the app through `open`, and a phone message passed into a
// chat that the app holds open (a `claude` process of the app with its live
// session file and messaging socket).
TEST_F(ClaudeE2E, UsageOpenInAppAndAChatTheAppHolds) {
  const fs::path bin = dir_.path() / "bin";
  const fs::path claude = test::install_agent_program(bin, "claude");
  const fs::path open = test::install_agent_program(bin, "open");
  const fs::path records = user() / "Library/Application Support/Claude/claude-code-sessions/acct/group";
  test::write_file(open.string() + ".record-dir", records.string());
  test::write_file(claude.string() + ".calls", "");
  start(claude, {{"PATH", bin.string() + ":/usr/bin:/bin"}});

  auto usage = call("get_usage", Json{{"agent", "claude"}});
  EXPECT_EQ(usage, Json::parse(R"({"windows":[{"name":"5h","resetsAt":4071002645,"usedPercent":12.5},)"
                               R"({"name":"Week","usedPercent":40.0}]})"))
      << usage.dump();

  // A chat of the terminal, opened in the app: retitled first, then the app's link.
  const std::string terminal_id = "7c1e9a52-1111-4aaa-8bbb-000000000001";
  test::write_claude_chat(user() / ".claude", project(), terminal_id, "Fix the build");
  auto opened = call("open_in_app", Json{{"chatId", terminal_id}});
  EXPECT_EQ(opened, Json::parse(R"({"ok":true})")) << opened.dump() << daemon_->out();
  EXPECT_EQ(test::read_file(open.string() + ".calls"),
            "-g claude://claude-code/resume?session=" + terminal_id + "\n");
  EXPECT_NE(test::read_file(claude.string() + ".calls").find("--resume " + terminal_id), std::string::npos);

  // A chat that the desktop app holds open takes the phone's message through a relay run.
  const std::string held_id = "7c1e9a52-1111-4aaa-8bbb-000000000002";
  test::write_claude_chat(user() / ".claude", project(), held_id, "Desktop work");
  test::write_file(records / "local_held.json",
                   Json{{"cliSessionId", held_id}, {"cwd", project().string()}, {"title", "Desktop work"}}.dump());
  test::ListeningSocket socket(dir_.path() / "held.sock");
  ASSERT_TRUE(socket.ok());
  test::FakeClaude holder("claude", {});
  test::write_desktop_session(user() / ".claude", holder.pid(), held_id, socket.path());
  auto sending = stream("send_message", Json{{"chatId", held_id}, {"text", "From the phone"}, {"requestId", "r1"}});
  std::vector<Json> deliveries;
  while (auto event = sending->next(60s)) {
    if ((*event)["type"] == "delivery") deliveries.push_back(*event);
  }
  ASSERT_EQ(deliveries.size(), 3u) << sending->seen() << daemon_->out();
  EXPECT_EQ(deliveries[0]["status"], "sending");
  EXPECT_EQ(deliveries[1]["status"], "sent");
  EXPECT_EQ(deliveries[1]["deliveryId"], "msg-42");
  EXPECT_EQ(deliveries[2]["status"], "waiting");
  auto sent = Json::parse(test::read_file(claude.string() + ".sent"));
  EXPECT_EQ(sent["to"], "uds:" + socket.path().string());
  EXPECT_TRUE(sent["message"].get<std::string>().ends_with("\n\nFrom the phone")) << sent.dump();
}

// send_message finds the chat through the hub index, which lists it from the
// transcript the first turn wrote.
TEST_F(ClaudeE2E, BusyWhileATurnRunsAndContinuingResumes) {
  const fs::path claude = test::install_agent_program(dir_.path() / "bin", "claude");
  test::write_file(claude.string() + ".log", "");
  start(claude);
  const std::string chat_id = finished_new_chat("hi", "request-1");
  ASSERT_FALSE(chat_id.empty());

  auto slow = send(chat_id, "slow-answer");
  ASSERT_FALSE(slow->until("text").empty());
  auto second = send(chat_id, "meanwhile");
  auto refused = second->next();
  ASSERT_TRUE(refused) << second->seen();
  EXPECT_EQ((*refused)["type"], "error");
  EXPECT_EQ((*refused)["code"], "busy");
  EXPECT_TRUE(second->ends());
  auto cancelled = call("cancel", Json{{"chatId", chat_id}});
  EXPECT_FALSE(cancelled.contains("error")) << cancelled.dump();
  EXPECT_EQ(slow->until("done").back()["stopReason"], "cancelled") << slow->seen();

  // With its session gone, the chat continues in a resumed Claude Code session.
  restart();
  auto later = send(chat_id, "hello again");
  EXPECT_EQ(later->until("done").back()["stopReason"], "end_turn") << later->seen();
  const auto starts = starts_of(claude);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(starts[1].end() - 2, starts[1].end()),
            (std::vector<std::string>{"--resume", chat_id}));
}

// A fork's copy is its own session's writing: the first message to the fork
// goes to the Claude Code process that made it.
TEST_F(ClaudeE2E, AForkAnswersFromTheProcessThatMadeIt) {
  const fs::path claude = test::install_agent_program(dir_.path() / "bin", "claude");
  test::write_file(claude.string() + ".log", "");
  start(claude);
  const std::string chat_id = finished_new_chat("hi", "fork-source");
  ASSERT_FALSE(chat_id.empty());

  auto forked = call("fork_session", Json{{"chatId", chat_id}});
  ASSERT_TRUE(forked.contains("chatId")) << forked.dump() << daemon_->out();
  const std::string fork_id = forked["chatId"];
  EXPECT_NE(fork_id, chat_id);
  EXPECT_FALSE(forked.contains("cut"));

  auto turn = send(fork_id, "hello fork");
  auto events = turn->until("done");
  ASSERT_FALSE(events.empty()) << turn->seen();
  EXPECT_EQ(events.back()["stopReason"], "end_turn") << turn->seen();
  bool reused = false;
  for (const auto& event : events) {
    if (event["type"] == "status" && event.value("level", "") == "debug") {
      reused = event.value("text", "").starts_with("Session reused");
    }
  }
  EXPECT_TRUE(reused) << turn->seen();
  const auto starts = starts_of(claude);
  ASSERT_EQ(starts.size(), 2u) << "the new chat and its fork, nothing more";
  EXPECT_NE(std::find(starts[1].begin(), starts[1].end(), "--fork-session"), starts[1].end());
}

TEST_F(ClaudeE2E, RealClaudeCodeAsksRunsAndStops) {
  auto program = test::real_claude_program();
  if (!program) GTEST_SKIP() << program.error();
  test::MockMessagesApi api(dir_.path());
  ASSERT_NE(api.port(), 0);
  start_offline(*program, api);

  // The new-chat menu lists the models that Claude Code itself reports.
  auto options = call("get_options", Json{{"agent", "claude"}});
  ASSERT_TRUE(options["models"].is_array()) << options.dump();
  EXPECT_TRUE(std::any_of(options["models"].begin(), options["models"].end(),
                          [](const Json& model) { return model["value"] == "default"; }))
      << options.dump();
  EXPECT_EQ(options["defaultModel"], "default");
  EXPECT_EQ(options["defaultMode"], "default");
  EXPECT_TRUE(options["newChatNote"].is_string()) << options.dump();

  struct Case {
    const char* option;
    const char* file;
    bool written;
  };
  std::vector<std::string> chat_ids;
  for (const Case& c : {Case{"allow", "allowed.txt", true}, Case{"reject", "denied.txt", false}}) {
    SCOPED_TRACE(c.option);
    auto turn = new_chat(std::string("run-command: echo ran > ") + c.file, std::string("real-") + c.option);
    auto events = turn->until("permission", 90s);
    ASSERT_FALSE(events.empty());
    const std::string chat_id = events[0]["chatId"];
    EXPECT_EQ(events.back()["title"], "Run test command");
    reply(events.back(), chat_id, c.option);
    auto rest = turn->until("done", 90s);
    EXPECT_EQ(rest.back()["stopReason"], "end_turn") << turn->seen();
    EXPECT_EQ(fs::exists(project() / c.file), c.written);
    // Claude Code keeps the chat under the phone's id.
    std::string folder = project().string();
    for (char& ch : folder) {
      if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '-';
    }
    EXPECT_TRUE(fs::exists(user() / ".claude/projects" / folder / (chat_id + ".jsonl")));
    chat_ids.push_back(chat_id);
  }
  // The phone's chat list shows the chats it made.
  const std::string listed = call("list_projects", Json::object()).dump();
  for (const auto& id : chat_ids) EXPECT_NE(listed.find(id), std::string::npos) << listed;

  auto slow = new_chat("slow-answer", "real-slow");
  auto started = slow->until("text", 90s);
  ASSERT_FALSE(started.empty());
  auto cancelled = call("cancel", Json{{"chatId", started[0]["chatId"]}});
  EXPECT_FALSE(cancelled.contains("error")) << cancelled.dump();
  EXPECT_EQ(slow->until("done", 90s).back()["stopReason"], "cancelled") << slow->seen();
}

TEST_F(ClaudeE2E, RealClaudeCodeContinuesTheSameSession) {
  auto program = test::real_claude_program();
  if (!program) GTEST_SKIP() << program.error();
  test::MockMessagesApi api(dir_.path());
  ASSERT_NE(api.port(), 0);
  start_offline(*program, api);
  auto turn = new_chat("run-command: echo ran > allowed.txt", "real-allow");
  auto events = turn->until("permission", 90s);
  ASSERT_FALSE(events.empty());
  const std::string allowed_chat = events[0]["chatId"];
  reply(events.back(), allowed_chat, "allow");
  EXPECT_EQ(turn->until("done", 90s).back()["stopReason"], "end_turn") << turn->seen();

  // Continuing the chat after the daemon closed its session resumes the same
  // Claude Code session: the model sees the earlier turn.
  restart();
  auto later = send(allowed_chat, "hello again");
  EXPECT_EQ(later->until("done", 90s).back()["stopReason"], "end_turn") << later->seen();
  std::string last_request;
  std::istringstream requests(api.requests());
  for (std::string line; std::getline(requests, line);) last_request = line;
  EXPECT_NE(last_request.find("echo ran > allowed.txt"), std::string::npos);
  EXPECT_NE(last_request.find("hello again"), std::string::npos);
}

}  // namespace
