// What the phone and the menu-bar app learn about the agents of a running
// `tovix run`, with the stand-in agent programs of tests/agents on its PATH.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/agent_programs.h"
#include "support/daemon_process.h"
#include "support/files.h"
#include "support/http.h"
#include "support/relay_process.h"
#include "support/relay_tls.h"
#include "support/tovix_run.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace tovix;

class AgentsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "user");
    fs::create_directories(dir_.path() / "tovix");
    fs::create_directories(bin_);
    ASSERT_TRUE(relay_.ok());
    // PATH holds only bin_ plus /usr/bin and /bin, so agents can be found only among the programs
    // a test installs.
    daemon_.emplace(dir_.path(), test::DaemonProcess::Env{{"TOVIX_RELAYS", relay_.url()},
                                                           {"PATH", bin_.string() + ":/usr/bin:/bin"}});
    // control.json is read only after the ready line, since it holds the port and bearer token
    // that every control request needs.
    ASSERT_TRUE(daemon_->wait_for("Waiting for connections. Ctrl+C to stop.\n")) << daemon_->out();
    auto control = Json::parse(test::read_file(dir_.path() / "tovix" / "control.json"));
    port_ = control["port"].get<std::uint16_t>();
    token_ = control["token"].get<std::string>();
  }

  // `tovix client hello`'s agent list.
  Json hello_agents() {
    auto cmd = test::tovix_command({"client", "hello"}, dir_.path() / "tovix", dir_.path() / "user");
    // SSL_CERT_FILE lets the client trust the relay's test certificate authority.
    cmd.env("SSL_CERT_FILE", test::relay_tls_files().ca);
    auto ran = test::run_to_end(cmd);
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    // The output may have text before the JSON, so parsing starts at the first brace; output
    // without a brace yields an empty list.
    const auto brace = ran.out.find('{');
    if (brace == std::string::npos) return Json::array();
    return Json::parse(ran.out.substr(brace))["agents"];
  }

  test::Answer control(const std::string& method, const std::string& target) {
    return test::http(port_, method, target, {"Authorization: Bearer " + token_});
  }

  // GET /status until `done` holds for its "checks" (at most 2 minutes, for
  // the probes of stand-ins on a loaded machine).
  Json checks_until(const std::function<bool(const Json&)>& done) {
    Json checks;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
      auto status = Json::parse(control("GET", "/status").body);
      checks = status["checks"];
      // Stops once the daemon reports that no check is running and `done` holds. At the deadline
      // it returns whatever checks it saw last, and the caller's expectations then fail.
      if (!status["agentsChecking"].get<bool>() && done(checks)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return checks;
  }

  static std::optional<std::string> state_of(const Json& checks, const std::string& id) {
    for (const auto& agent : checks["agents"]) {
      if (agent["id"] == id) return agent["status"].get<std::string>();
    }
    return std::nullopt;
  }

  static std::vector<std::string> ids(const Json& list) {
    std::vector<std::string> out;
    for (const auto& agent : list) out.push_back(agent["id"].get<std::string>());
    return out;
  }

  // Members are built in declaration order: bin_ derives from dir_, and trust_ is set before
  // relay_ starts.
  test::TempDir dir_{"tovix-e2e-agents", "/var/tmp"};
  fs::path bin_ = dir_.path() / "bin";
  test::EnvGuard trust_{"SSL_CERT_FILE", test::relay_tls_files().ca};
  test::RelayProcess relay_;
  std::optional<test::DaemonProcess> daemon_;
  std::uint16_t port_ = 0;
  std::string token_;
};

TEST_F(AgentsE2E, WithoutProgramsClaudeCodeAndCodexAreListedAsMissing) {
  EXPECT_TRUE(daemon_->wait_for("Claude Code for phone turns: not found\n")) << daemon_->out();
  EXPECT_TRUE(daemon_->wait_for("Antigravity for phone turns: not found\n")) << daemon_->out();

  auto agents = hello_agents();
  // With no program installed, only the two default agents are listed, in this order, and both are
  // reported as not installed.
  ASSERT_EQ(ids(agents), (std::vector<std::string>{"claude", "codex"}));
  for (const auto& agent : agents) {
    EXPECT_EQ(agent["installed"], false);
    EXPECT_EQ(agent["status"], "notInstalled");
    EXPECT_NE(agent["problem"].get<std::string>().find("isn't installed on your Mac"), std::string::npos);
  }
  auto checks = Json::parse(control("GET", "/status").body)["checks"];
  EXPECT_EQ(ids(checks["agents"]), (std::vector<std::string>{"claude", "codex"}));
  // Per-program fields stay null when nothing was found.
  EXPECT_EQ(checks["claude"], nullptr);
  EXPECT_EQ(checks["cursorSignedIn"], nullptr);
}

TEST_F(AgentsE2E, ProgramsOnPathAndARecheckAfterSigningIn) {
  const fs::path claude = test::install_agent_program(bin_, "claude");
  test::install_agent_program(bin_, "cursor-agent");
  test::write_file(claude.string() + ".signed-out", "");

  auto checks = checks_until(
      [](const Json& c) { return state_of(c, "claude") == "signedOut" && state_of(c, "cursor") != "checking"; });
  EXPECT_EQ(state_of(checks, "claude"), "signedOut");
  EXPECT_EQ(state_of(checks, "cursor"), "ready");
  // The sign-in command quotes the program's full path, so a path with spaces still works in a
  // shell.
  EXPECT_EQ(checks["claudeSignIn"], "'" + claude.string() + "' auth login");
  EXPECT_EQ(checks["cursor"], "2025.11.25-d5b3271");

  auto agents = hello_agents();
  ASSERT_EQ(ids(agents), (std::vector<std::string>{"claude", "codex", "cursor"}));
  EXPECT_EQ(agents[0]["installed"], true);
  EXPECT_EQ(agents[0]["status"], "signedOut");
  EXPECT_EQ(agents[0]["capabilities"],
            Json::parse(R"(["images","usage","openInApp","openTerminalInApp","fork","forkRunning","sendToHolder"])"));
  EXPECT_EQ(agents[2]["status"], "ready");
  // The cursor agent advertises only images, against the longer list of the claude entry.
  EXPECT_EQ(agents[2]["capabilities"], Json::parse(R"(["images"])"));

  // The user signs in; the menu-bar app asks for a recheck.
  fs::remove(claude.string() + ".signed-out");
  // user=1 marks the recheck as asked for by the user; the body is a plain acknowledgement.
  auto recheck = control("POST", "/agents/recheck?user=1");
  EXPECT_EQ(recheck.status, 200);
  EXPECT_EQ(recheck.body, R"({"ok":true})");
  // The recheck runs in the background, so the status is polled until the claude check turns
  // ready.
  checks = checks_until([](const Json& c) { return state_of(c, "claude") == "ready"; });
  EXPECT_EQ(state_of(checks, "claude"), "ready");
  EXPECT_EQ(checks["claudeSignedIn"], true);
  EXPECT_EQ(hello_agents()[0]["status"], "ready");
}

}  // namespace
