// Phone turns of Codex chats through `tovix run`, a relay on 127.0.0.1 and
// `tovix client`, as a phone makes them: with the stand-in `codex` of
// tests/agents, and with the real Codex program offline against a mock of the
// model's Responses API (skipped, with the reason, when scripts/agents.sh
// couldn't install it).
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

using test::first_of;

class CodexE2E : public ::testing::Test {
 protected:
  // Starts the relay and `tovix run` with the given `codex` program.
  void start(const fs::path& codex, test::DaemonProcess::Env env = {}) {
    // The project folder exists before the daemon starts, since new chats name it as projectPath.
    fs::create_directories(project());
    fs::create_directories(dir_.path() / "tovix");
    ASSERT_TRUE(relay_.ok());
    // Appended to the caller's variables and kept in env_, so restart() brings the daemon back
    // with the same ones.
    env.emplace_back("TOVIX_RELAYS", relay_.url());
    env.emplace_back("TOVIX_CODEX", codex.string());
    env_ = env;
    daemon_.emplace(dir_.path(), env);
    ASSERT_TRUE(daemon_->wait_for("Waiting for connections. Ctrl+C to stop.\n")) << daemon_->out();
    auto hello = test::run_to_end(tovix({"client", "hello"}));
    ASSERT_EQ(hello.status, 0) << hello.out << hello.err;
  }

  // Starts with the real Codex, offline against the mock of the model API,
  // signed in with a dummy key (kept in the Codex home, as Codex keeps it).
  void start_offline(const fs::path& program, const test::MockResponsesApi& api) {
    // Codex's config in the test's Codex home points it at the mock API.
    test::write_offline_codex_config(codex_home(), api);
    fs::create_directories(dir_.path() / "tmp");
    // TMPDIR points inside the temporary folder, so temporary files Codex makes are removed with
    // it.
    const test::DaemonProcess::Env env{{"MOCK_API_KEY", "dummy"}, {"TMPDIR", (dir_.path() / "tmp").string()}};
    platform::Command login(program.string());
    // HOME and CODEX_HOME make login store the key in the test's Codex home, where the daemon's
    // Codex will read it.
    login.args({"login", "--with-api-key"}).env("HOME", user().string()).env("CODEX_HOME", codex_home().string());
    login.stdin_mode(platform::Stdio::pipe).stdout_mode(platform::Stdio::null).stderr_mode(platform::Stdio::null);
    auto child = platform::spawn(login);
    ASSERT_TRUE(child) << child.error().message;
    {
      auto in = child->take_stdin();
      // Nine bytes are "sk-dummy" and its newline; the inner scope closes stdin, giving login its
      // end of input.
      ASSERT_EQ(::write(in.get(), "sk-dummy\n", 9), 9);
    }
    // The outer result fails on a wait error, and the inner one is empty when login hasn't ended
    // within 30 s.
    auto status = child->wait_for(30s);
    ASSERT_TRUE(status && *status) << "codex login didn't end";
    ASSERT_EQ((*status)->code(), std::optional<int>(0)) << "codex login --with-api-key failed";
    // The daemon starts only after a successful login.
    start(program, env);
  }

  // Stops `tovix run` (which closes its live sessions) and starts it again.
  void restart() {
    // SIGTERM must end the daemon with status 0 within 10 s; the old one is destroyed before the
    // new one starts on the same folder.
    EXPECT_EQ(daemon_->stop(SIGTERM, 10s), 0) << daemon_->out();
    daemon_.reset();
    daemon_.emplace(dir_.path(), env_);
    ASSERT_TRUE(daemon_->wait_for("Waiting for connections. Ctrl+C to stop.\n")) << daemon_->out();
  }

  fs::path user() const { return dir_.path() / "user"; }
  fs::path project() const { return user() / "project"; }
  fs::path codex_home() const { return user() / ".codex"; }

  platform::Command tovix(const std::vector<std::string>& args) const {
    // SSL_CERT_FILE names the relay's test CA, so the client accepts the relay's TLS certificate.
    auto cmd = test::tovix_command(args, dir_.path() / "tovix", user());
    cmd.env("SSL_CERT_FILE", test::relay_tls_files().ca);
    return cmd;
  }
  // A one-shot request's answer.
  Json call(const std::string& method, const Json& args) const {
    // Waits for the client to exit, then takes the answer to `method` from its output.
    return test::client_answer(test::run_to_end(tovix({"client", method, args.dump()})), method);
  }
  std::unique_ptr<ClientStream> stream(const std::string& method, const Json& args, int secs = 150) const {
    // 150 s by default, the longest any test waits on a turn.
    return std::make_unique<ClientStream>(tovix({"client", method, args.dump(), "--secs", std::to_string(secs)}));
  }
  std::unique_ptr<ClientStream> new_chat(const std::string& text, const std::string& request_id) const {
    // request_id differs per chat within a test.
    return stream("new_session", Json{{"agent", "codex"}, {"projectPath", project().string()}, {"text", text},
                                      {"requestId", request_id}});
  }
  std::unique_ptr<ClientStream> send(const std::string& chat_id, const std::string& text) const {
    return stream("send_message", Json{{"chatId", chat_id}, {"text", text}});
  }
  // Answers the question of a "permission" event.
  void reply(const Json& permission, const std::string& chat_id, const std::string& option) const {
    // A failed reply is recorded but doesn't stop the test; the turn then fails to reach "done".
    auto answer = call("permission_reply", Json{{"chatId", chat_id},
                                                {"permissionId", permission["permissionId"]},
                                                {"optionId", option}});
    EXPECT_FALSE(answer.contains("error")) << answer.dump();
  }

  // A new chat whose command asks, answered with `option`; the chat's id.
  std::string asked_command_chat(const std::string& command, const std::string& option, const std::string& request_id,
                                 std::chrono::seconds limit) {
    // Returns "" when no permission event or no "done" arrives within limit, so the caller's
    // ASSERT stops on it.
    auto turn = new_chat("run-command: " + command, request_id);
    auto events = turn->until("permission", limit);
    if (events.empty() || events.back()["type"] != "permission") return "";
    EXPECT_EQ(events[0]["type"], "session_created") << turn->seen();
    const std::string chat_id = events[0].value("chatId", "");
    const Json& permission = events.back();
    EXPECT_EQ(permission["title"], "Run a command") << permission.dump();
    EXPECT_NE(permission.value("detail", "").find(command), std::string::npos) << permission.dump();
    std::vector<std::string> offered;
    for (const auto& o : permission["options"]) offered.push_back(o.value("id", ""));
    // The chosen option must be one the permission offers, otherwise the reply tests nothing.
    EXPECT_NE(std::find(offered.begin(), offered.end(), option), offered.end()) << permission.dump();
    reply(permission, chat_id, option);
    auto rest = turn->until("done", limit);
    if (rest.empty()) return "";
    EXPECT_EQ(rest.back()["stopReason"], "end_turn") << turn->seen();
    return chat_id;
  }

  // The stand-in's log: what each app-server read, in order.
  static std::vector<Json> stand_in_requests(const fs::path& codex, const std::string& method) {
    // Lines that don't parse become discarded values, for which contains() is false, so they are
    // skipped; matching requests keep the order of the log.
    std::vector<Json> found;
    std::istringstream log(test::read_file(codex.string() + ".log"));
    for (std::string line; std::getline(log, line);) {
      auto entry = Json::parse(line, nullptr, false);
      if (entry.contains("in") && entry["in"].value("method", "") == method) found.push_back(entry["in"]);
    }
    return found;
  }

  test::TempDir dir_{"tovix-e2e-codex", "/var/tmp"};
  test::RelayProcess relay_;
  std::optional<test::DaemonProcess> daemon_;
  test::DaemonProcess::Env env_;
};

TEST_F(CodexE2E, NewChatsAskAndAreAnsweredAndACancelEndsTheTurn) {
  // The log is created empty so every read counts only this test's requests.
  const fs::path codex = test::install_agent_program(dir_.path() / "bin", "codex");
  test::write_file(codex.string() + ".log", "");
  start(codex);

  struct Case {
    const char* option;
    const char* file;
    bool written;
  };
  // accept lets the command write its file; decline must leave it absent.
  for (const Case& c : {Case{"accept", "made.txt", true}, Case{"decline", "refused.txt", false}}) {
    SCOPED_TRACE(c.option);
    const auto chat_id = asked_command_chat(std::string("echo made > ") + c.file, c.option,
                                            std::string("request-") + c.option, 30s);
    ASSERT_FALSE(chat_id.empty()) << daemon_->out();
    EXPECT_EQ(fs::exists(project() / c.file), c.written);
  }
  // Codex was asked to start each thread in the project folder.
  const auto starts = stand_in_requests(codex, "thread/start");
  // One thread/start per case, each asked to start in the project folder.
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0]["params"]["cwd"], project().string());

  auto slow = new_chat("slow-answer", "request-slow");
  auto started = slow->until("text");
  ASSERT_FALSE(started.empty());
  const std::string slow_id = started[0].value("chatId", "");
  // Cancelled after the first text, while the slow turn is still running; it must end with
  // stopReason "cancelled" and exactly one turn/interrupt.
  auto cancelled = call("cancel", Json{{"chatId", slow_id}});
  EXPECT_FALSE(cancelled.contains("error")) << cancelled.dump();
  EXPECT_EQ(slow->until("done").back()["stopReason"], "cancelled") << slow->seen();
  EXPECT_EQ(stand_in_requests(codex, "turn/interrupt").size(), 1u);
}

// A chat continued after the daemon closed its session resumes its thread,
// with the phone's mode, model and effort; the chat can be forked and renamed.
TEST_F(CodexE2E, ContinuingResumesTheThreadWithThePhonesSettingsForkAndRename) {
  const fs::path codex = test::install_agent_program(dir_.path() / "bin", "codex");
  test::write_file(codex.string() + ".log", "");
  start(codex);
  auto first = new_chat("hi", "request-1");
  auto events = first->until("done");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["stopReason"], "end_turn") << first->seen();
  const std::string chat_id = events[0].value("chatId", "");
  ASSERT_FALSE(chat_id.empty());
  const Json text = first_of(events, "text");
  ASSERT_FALSE(text.is_null()) << first->seen();

  // Restarting closes the live session, so the next send has to resume the thread.
  restart();
  // The phone's choices go with the turn, as Codex's policies.
  auto later = stream("send_message", Json{{"chatId", chat_id}, {"text", "hello again"}, {"mode", "read-only"},
                                           {"model", "gpt-mini"}, {"effort", "low"}});
  auto continued = later->until("done");
  ASSERT_FALSE(continued.empty());
  EXPECT_EQ(continued.back()["stopReason"], "end_turn") << later->seen() << daemon_->out();
  const Json settings = first_of(continued, "settings");
  ASSERT_TRUE(settings.is_object()) << later->seen();
  EXPECT_EQ(settings["mode"], "read-only") << later->seen();
  EXPECT_EQ(settings["model"], "gpt-mini") << later->seen();
  EXPECT_EQ(settings["effort"], "low") << later->seen();
  const auto resumes = stand_in_requests(codex, "thread/resume");
  ASSERT_EQ(resumes.size(), 1u);
  EXPECT_EQ(resumes[0]["params"]["threadId"], chat_id);
  const auto turns = stand_in_requests(codex, "turn/start");
  // Two turn/starts: the first chat's and the continued one, which keeps the same thread id.
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[1]["params"]["threadId"], chat_id);
  // read-only mode is sent as approvalPolicy on-request with a readOnly sandbox.
  EXPECT_EQ(turns[1]["params"]["approvalPolicy"], "on-request");
  EXPECT_EQ(turns[1]["params"]["sandboxPolicy"], Json::parse(R"({"type":"readOnly"})"));
  EXPECT_EQ(turns[1]["params"]["model"], "gpt-mini");
  EXPECT_EQ(turns[1]["params"]["effort"], "low");

  auto renamed = call("rename", Json{{"chatId", chat_id}, {"text", "Named from the phone"}});
  EXPECT_FALSE(renamed.contains("error")) << renamed.dump();
  const auto names = stand_in_requests(codex, "thread/name/set");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0]["params"]["threadId"], chat_id);
  EXPECT_EQ(names[0]["params"]["name"], "Named from the phone");

  // A fork answers with a new chat id, made through thread/fork on the original.
  auto forked = call("fork_session", Json{{"chatId", chat_id}});
  ASSERT_TRUE(forked.contains("chatId")) << forked.dump() << daemon_->out();
  EXPECT_NE(forked["chatId"], chat_id);
  const auto forks = stand_in_requests(codex, "thread/fork");
  ASSERT_EQ(forks.size(), 1u);
  EXPECT_EQ(forks[0]["params"]["threadId"], chat_id);
}

// Usage windows and the new-chat menu from Codex's app-server, and a chat
// opened in the Codex app through `open`.
TEST_F(CodexE2E, UsageOptionsAndOpenInTheApp) {
  const fs::path bin = dir_.path() / "bin";
  const fs::path codex = test::install_agent_program(bin, "codex");
  // The files beside the installed `open` set up its run, and .calls collects its invocations,
  // read at the end.
  const fs::path open = test::install_agent_program(bin, "open");
  test::write_file(open.string() + ".codex-home", codex_home().string());
  test::write_file(open.string() + ".codex-hold", "5");
  test::write_file(open.string() + ".calls", "");
  // bin comes first on PATH, so the daemon runs this `open`.
  start(codex, {{"PATH", bin.string() + ":/usr/bin:/bin"}});

  auto usage = call("get_usage", Json{{"agent", "codex"}});
  // Both windows must match exactly, including resetsAt on the first only.
  EXPECT_EQ(usage, Json::parse(R"({"windows":[{"name":"5h","resetsAt":4071002645,"usedPercent":12.5},)"
                               R"({"name":"Week","usedPercent":40.0}]})"))
      << usage.dump();

  auto options = call("get_options", Json{{"agent", "codex"}});
  ASSERT_TRUE(options["models"].is_array()) << options.dump();
  std::vector<std::string> models;
  for (const auto& m : options["models"]) models.push_back(m.value("value", ""));
  // Models keep the app-server's order, and defaultModel is the first.
  EXPECT_EQ(models, (std::vector<std::string>{"gpt-stand-in", "gpt-mini"})) << options.dump();
  EXPECT_EQ(options["defaultModel"], "gpt-stand-in") << options.dump();

  auto turn = new_chat("hi", "request-open");
  auto events = turn->until("done");
  ASSERT_FALSE(events.empty());
  const std::string chat_id = events[0].value("chatId", "");
  auto opened = call("open_in_app", Json{{"chatId", chat_id}});
  EXPECT_EQ(opened, Json::parse(R"({"ok":true})")) << opened.dump() << daemon_->out();
  EXPECT_NE(test::read_file(open.string() + ".calls").find("codex://threads/" + chat_id), std::string::npos)
      << test::read_file(open.string() + ".calls");
}

// The real Codex: a command the model runs asks the phone; allowed it ran in
// the project folder, denied it didn't; a continued chat resumes the same
// thread (the model sees the earlier turn); a cancel ends a running turn.
TEST_F(CodexE2E, RealCodexAsksRunsResumesAndStops) {
  auto program = test::real_codex_program();
  // Skips with the reason when the real Codex program isn't available.
  if (!program) GTEST_SKIP() << program.error();
  test::MockResponsesApi api(dir_.path());
  // A zero port means the mock API didn't start.
  ASSERT_NE(api.port(), 0);
  ASSERT_NO_FATAL_FAILURE(start_offline(*program, api));

  struct Case {
    const char* option;
    const char* file;
    bool written;
  };
  std::string allowed_chat;
  for (const Case& c : {Case{"accept", "allowed.txt", true}, Case{"decline", "denied.txt", false}}) {
    SCOPED_TRACE(c.option);
    const auto chat_id = asked_command_chat(std::string("echo ran > ") + c.file, c.option,
                                            std::string("real-") + c.option, 90s);
    ASSERT_FALSE(chat_id.empty()) << daemon_->out();
    EXPECT_EQ(fs::exists(project() / c.file), c.written);
    if (c.written) {
      EXPECT_EQ(test::read_file(project() / c.file), "ran\n");
      allowed_chat = chat_id;
    }
  }
  // The phone's chat list shows the chat it made, from Codex's own files.
  const std::string listed = call("list_projects", Json::object()).dump();
  EXPECT_NE(listed.find(allowed_chat), std::string::npos) << listed;

  restart();
  auto later = send(allowed_chat, "hello again");
  EXPECT_EQ(later->until("done", 90s).back()["stopReason"], "end_turn") << later->seen() << daemon_->out();
  std::string last_request;
  // Only the last request line is kept: the request for the resumed turn, which must carry the
  // earlier command as well as the new text.
  std::istringstream requests(api.requests());
  for (std::string line; std::getline(requests, line);) last_request = line;
  EXPECT_NE(last_request.find("echo ran > allowed.txt"), std::string::npos) << "the resumed thread's history";
  EXPECT_NE(last_request.find("hello again"), std::string::npos);

  // The slow answer is cancelled after its first text, as with the other `codex` program.
  auto slow = new_chat("slow-answer", "real-slow");
  auto started = slow->until("text", 90s);
  ASSERT_FALSE(started.empty());
  auto cancelled = call("cancel", Json{{"chatId", started[0].value("chatId", "")}});
  EXPECT_FALSE(cancelled.contains("error")) << cancelled.dump();
  EXPECT_EQ(slow->until("done", 90s).back()["stopReason"], "cancelled") << slow->seen();
}

}  // namespace
