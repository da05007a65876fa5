#pragma once
// The real agent programs (installed by scripts/agents.sh into the build
// folder), and Claude Code run offline: a mock of the model's Messages API on
// 127.0.0.1 and a home whose Claude Code settings turn off everything that
// would go elsewhere.
// Header-only because it needs the daemon library's process facilities.
#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/children.h"
#include "support/files.h"

namespace tovix::test {

inline constexpr std::string_view kRealClaudeVersion = "2.1.346";
inline constexpr std::string_view kRealCodexVersion = "0.172.0";

// A real agent program that scripts/agents.sh installed from npm into the
// build folder (`relative` to its folder), when it answers "--version" with
// `version_line` at the start; else why it can't be used (the caller skips
// with it).
inline std::expected<std::filesystem::path, std::string> installed_real_program(
    const std::filesystem::path& relative, const std::string& product, const std::string& version_line) {
  const std::filesystem::path program = std::filesystem::path(TOVIX_REAL_AGENTS) / relative;
  if (!std::filesystem::exists(program)) {
    return std::unexpected(product + " isn't installed in " + std::string(TOVIX_REAL_AGENTS) +
                           " (scripts/agents.sh installs it from npm)");
  }
  platform::Command version(program.string());
  version.arg("--version").stdin_mode(platform::Stdio::null).stdout_mode(platform::Stdio::pipe);
  version.stderr_mode(platform::Stdio::null);
  auto child = platform::spawn(version);
  if (!child) return std::unexpected(product + " can't start: " + child.error().message);
  auto out = platform::read_to_end(child->take_stdout().get()).bytes;
  (void)child->wait_for(std::chrono::seconds(30));
  if (!out.starts_with(version_line)) {
    return std::unexpected("the installed program reports \"" + out + "\", not " + product);
  }
  return program;
}

// The installed Claude Code, or why it can't be used.
inline std::expected<std::filesystem::path, std::string> real_claude_program() {
  return installed_real_program("node_modules/@anthropic-ai/claude-code-linux-x64/claude",
                                "Claude Code " + std::string(kRealClaudeVersion),
                                std::string(kRealClaudeVersion) + " ");
}

// The installed Codex, or why it can't be used.
inline std::expected<std::filesystem::path, std::string> real_codex_program() {
  return installed_real_program("node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex",
                                "Codex " + std::string(kRealCodexVersion),
                                "codex-cli " + std::string(kRealCodexVersion) + "\n");
}

// $HOME/.claude/settings.json with the switches that keep Claude Code on this
// machine; they go there because the daemon removes CLAUDE_CODE_* variables
// from what its children inherit.
inline void write_offline_claude_settings(const std::filesystem::path& home) {
  std::filesystem::create_directories(home / ".claude");
  write_file(home / ".claude/settings.json",
             R"({"env": {"CLAUDE_CODE_MAX_RETRIES": "0", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1",)"
             R"( "DISABLE_TELEMETRY": "1", "DISABLE_AUTOUPDATER": "1", "DISABLE_ERROR_REPORTING": "1"}})");
}

// A stand-in of a model API from tests/agents (`script`) on a free port of
// 127.0.0.1, logging every request to `log`; stopped when the object goes.
class MockModelApi {
 public:
  MockModelApi(const std::filesystem::path& folder, const std::string& script) : log_(folder / "api.log") {
    const auto port_file = folder / "api.port";
    platform::Command command = child_command(kPython3);
    command.args({std::string(TOVIX_TEST_AGENTS) + "/" + script, port_file.string(), log_.string()});
    command.stdin_mode(platform::Stdio::null).new_process_group().kill_on_drop(true);
    auto child = spawn_child(command);
    if (!child) return;
    child_.emplace(std::move(*child));
    // Python starts slowly on a loaded machine.
    for (int i = 0; i < 6000 && !std::filesystem::exists(port_file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (std::filesystem::exists(port_file)) port_ = std::stoi(read_file(port_file));
  }
  ~MockModelApi() {
    if (child_) child_->signal_group(SIGKILL);
  }
  MockModelApi(const MockModelApi&) = delete;
  MockModelApi& operator=(const MockModelApi&) = delete;

  // 0 when it didn't start.
  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request bodies so far, one JSON text per line.
  std::string requests() const { return std::filesystem::exists(log_) ? read_file(log_) : std::string(); }

 private:
  std::filesystem::path log_;
  std::optional<platform::Child> child_;
  int port_ = 0;
};

// tests/agents/mock_messages_api.py, for Claude Code.
class MockMessagesApi : public MockModelApi {
 public:
  explicit MockMessagesApi(const std::filesystem::path& folder) : MockModelApi(folder, "mock_messages_api.py") {}
};

// tests/agents/mock_responses_api.py, for Codex.
class MockResponsesApi : public MockModelApi {
 public:
  explicit MockResponsesApi(const std::filesystem::path& folder) : MockModelApi(folder, "mock_responses_api.py") {}
};

// Codex's configuration for running offline against `api`: its model
// provider is the mock, with no retries, and everything else that would go
// elsewhere is off. Written to {codex_home}/config.toml.
inline void write_offline_codex_config(const std::filesystem::path& codex_home, const MockModelApi& api) {
  std::filesystem::create_directories(codex_home);
  write_file(codex_home / "config.toml",
             "model = \"gpt-5.5\"\nmodel_provider = \"mock\"\napproval_policy = \"on-request\"\n"
             "sandbox_mode = \"read-only\"\n"
             "[model_providers.mock]\nname = \"Mock Responses\"\nbase_url = \"" + api.base_url() + "/v1\"\n"
             "wire_api = \"responses\"\nenv_key = \"MOCK_API_KEY\"\nrequest_max_retries = 0\n"
             "stream_max_retries = 0\n"
             "[analytics]\nenabled = false\n"
             "[features]\nplugins = false\napps = false\nremote_plugin = false\nplugin_sharing = false\n"
             "tool_suggest = false\nin_app_updates = false\ndaemon_auto_start = false\n"
             "skill_mcp_dependency_install = false\n");
}

}  // namespace tovix::test
