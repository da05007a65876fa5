#pragma once
// What the Antigravity end-to-end tests share: a folder of the test's own under
// /var/tmp (conversations in temporary folders are never listed) with a project,
// Antigravity's data folder, the stand-in `agy`, a login shell whose startup
// files export the Gemini key once "<shell>.key" exists, a relay, and `tovix
// run` with all of them named. Header-only.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/agent_programs.h"
#include "support/chats_e2e.h"
#include "support/daemon_process.h"
#include "support/files.h"
#include "support/relay_process.h"
#include "support/tovix_run.h"

namespace tovix::test {

class AntigravityDaemonTest : public ::testing::Test {
 protected:
  explicit AntigravityDaemonTest(const char* prefix) : dir_(prefix, "/var/tmp") {}

  // The folders, the stand-in and the login shell; the daemon isn't started.
  void prepare() {
    std::filesystem::create_directories(dir_.path() / "tovix");
    std::filesystem::create_directories(app_);
    std::filesystem::create_directories(data_);
    agy_ = install_agent_program(dir_.path() / "bin", "agy");
    write_script(shell_, "[ -e \"$0.key\" ] && export GEMINI_API_KEY=from-login\nexec /bin/sh -c \"$2\"");
  }
  // Starts `tovix run` with the relay, the stand-in, the data folder and the
  // login shell (and `extra`), and pairs the test client.
  void start_daemon(DaemonProcess::Env extra = {}) {
    ASSERT_TRUE(relay_.ok());
    // The hook command is the test build of tovix, slow to start on a loaded
    // machine: a check-in window it meets.
    DaemonProcess::Env env{{"TOVIX_RELAYS", relay_.url()},
                           {"TOVIX_ANTIGRAVITY", agy_.string()},
                           {"TOVIX_ANTIGRAVITY_DIR", data_.string()},
                           {"TOVIX_ANTIGRAVITY_CHECK_IN_MS", "60000"},
                           {"SHELL", shell_.string()}};
    env.insert(env.end(), extra.begin(), extra.end());
    daemon_.emplace(dir_.path(), env);
    ASSERT_TRUE(daemon_->wait_for("Waiting for connections. Ctrl+C to stop.\n")) << daemon_->out();
    auto hello = run_to_end(client({"hello"}));
    ASSERT_EQ(hello.status, 0) << hello.out << hello.err;
  }

  platform::Command client(const std::vector<std::string>& args) const { return client_command(dir_.path(), args); }
  nlohmann::json call(const std::string& method, const nlohmann::json& args) const {
    return client_call(dir_.path(), method, args);
  }

  TempDir dir_;
  std::filesystem::path app_ = dir_.path() / "user/code/app";
  std::filesystem::path data_ = dir_.path() / "user/agy-data";
  std::filesystem::path shell_ = dir_.path() / "bin/login-shell";
  std::filesystem::path agy_;
  EnvGuard no_key_{"GEMINI_API_KEY", std::nullopt};
  RelayProcess relay_;
  std::optional<DaemonProcess> daemon_;
};

}  // namespace tovix::test
