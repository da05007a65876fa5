// The real Codex program (installed by scripts/agents.sh into the build
// folder): while its app-server holds a thread open, the thread counts as held
// by an app on the Mac, unless the daemon's own session holds it. Codex takes
// its thread-writer locks with flock() here, which only the system's lock
// table shows. Skipped with the reason when the program isn't installed.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "codex/in_use.h"
#include "codex/threads.h"
#include "codex_home.h"
#include "platform/process.h"
#include "support/real_claude.h"
#include "support/tovix_run.h"

namespace tovix::codex {
namespace {

namespace fs = std::filesystem;
using fixture::CodexHome;
using namespace std::chrono_literals;

// `codex app-server` in the Codex home, spoken to one JSON line at a time.
class AppServer {
 public:
  AppServer(const fs::path& program, const CodexHome& home, const fs::path& folder) {
    // Offline: a model provider on a closed port, nothing else enabled.
    tovix::test::write_file(home.codex() / "config.toml",
                            "model = \"gpt-5.5\"\nmodel_provider = \"mock\"\n"
                            "[model_providers.mock]\nname = \"Mock\"\nbase_url = \"http://127.0.0.1:9/v1\"\n"
                            "wire_api = \"responses\"\nenv_key = \"MOCK_API_KEY\"\n"
                            "request_max_retries = 0\nstream_max_retries = 0\n"
                            "[analytics]\nenabled = false\n"
                            "[features]\nplugins = false\napps = false\nin_app_updates = false\n");
    platform::Command cmd(program.string());
    cmd.arg("app-server").cwd(folder).env("MOCK_API_KEY", "dummy").new_process_group();
    cmd.stdin_mode(platform::Stdio::pipe).stdout_mode(platform::Stdio::pipe).stderr_mode(platform::Stdio::null);
    auto child = platform::spawn(cmd);
    if (!child) {
      ADD_FAILURE() << child.error().message;
      return;
    }
    child_.emplace(std::move(*child));
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
  }
  ~AppServer() {
    in_.reset();  // end of input: the app-server ends
    if (child_ && !child_->wait_for(10s).value_or(std::nullopt)) {
      child_->kill();
      (void)child_->wait();
    }
  }
  bool running() const { return child_.has_value(); }

  // Sends a request and waits for its answer (at most 30 s).
  json::Value call(int id, const std::string& method, json::Value params) {
    send(json::Value{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (true) {
      const auto feed = seen_.find('\n');
      if (feed != std::string::npos) {
        auto message = json::Value::parse(seen_.substr(0, feed), nullptr, false);
        seen_.erase(0, feed + 1);
        if (message.is_object() && message.value("id", -1) == id) return message;
        continue;
      }
      if (!tovix::test::read_until(out_.get(), seen_,
                                   [](const std::string& s) { return s.find('\n') != std::string::npos; },
                                   deadline)) {
        ADD_FAILURE() << "no answer to " << method;
        return nullptr;
      }
    }
  }
  void send(const json::Value& message) {
    const std::string line = json::write(message) + "\n";
    ASSERT_EQ(::write(in_.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

 private:
  std::optional<platform::Child> child_;
  platform::UniqueFd in_, out_;
  std::string seen_;
};

TEST(RealCodex, AnOpenThreadIsHeldByItsAppServer) {
  auto program = tovix::test::real_codex_program();
  if (!program) GTEST_SKIP() << program.error();
  CodexHome home;
  const fs::path folder = home.folder("proj");
  AppServer server(*program, home, folder);
  ASSERT_TRUE(server.running());
  ASSERT_TRUE(server.call(1, "initialize", {{"clientInfo", {{"name", "tovix"}, {"title", "Tovix"}, {"version", "1"}}}})
                  .contains("result"));
  server.send({{"jsonrpc", "2.0"}, {"method", "initialized"}});
  const auto started = server.call(2, "thread/start", {{"cwd", folder.string()}});
  ASSERT_TRUE(started.contains("result")) << started.dump();
  const std::string thread = started["result"]["thread"]["id"].get<std::string>();

  EXPECT_EQ(locked_codex_threads({thread}), agents::ChatIdSet{thread}) << "its flock() lock is seen";
  model::ChatSummary chat;
  chat.id = thread;
  chat.agent = "codex";
  agents::ProcessSnapshot processes;  // the real `ps`: the app-server is there
  EXPECT_EQ(codex_chat_in_use({chat}, processes), (agents::OpenChats{{thread, agents::holder::kApp}}));
  EXPECT_EQ(codex_holder_app(thread), std::nullopt) << "a command-line app-server belongs to no known app";

  RegisteredThread own;
  register_codex_thread(own, thread);
  EXPECT_TRUE(locked_codex_threads({thread}).empty()) << "the daemon's own session holds it";
}

}  // namespace
}  // namespace tovix::codex
