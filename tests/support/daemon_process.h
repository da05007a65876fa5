#pragma once
// `tovix run` as a child process with a home of its own, trusting the test
// certificate authority, with its standard output read as it comes.
// Header-only because it needs the daemon library's process spawner.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "support/relay_tls.h"
#include "support/tovix_run.h"

namespace tovix::test {

class DaemonProcess {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  // Runs with TOVIX_HOME = home/"tovix" and HOME = home/"user".
  DaemonProcess(const std::filesystem::path& home, const Env& env) {
    auto cmd = tovix_command({"run"}, home / "tovix", home / "user");
    cmd.stderr_mode(platform::Stdio::inherit).env("SSL_CERT_FILE", relay_tls_files().ca);
    for (const auto& [name, value] : env) cmd.env(name, value);
    auto child = platform::spawn(cmd);
    if (!child) {
      ADD_FAILURE() << child.error().message;
      return;
    }
    child_.emplace(std::move(*child));
    fd_ = child_->take_stdout().release();
  }
  ~DaemonProcess() {
    if (child_ && !child_->has_exited()) {
      child_->kill();
      (void)child_->wait();
    }
    if (fd_ >= 0) ::close(fd_);
  }
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // Reads the output until it contains `text` (false after `limit`).
  bool wait_for(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return read_until(
        fd_, out_, [&](const std::string& s) { return s.find(text) != std::string::npos; },
        std::chrono::steady_clock::now() + limit);
  }
  // Sends `sig` and waits for the exit (at most `limit`); the exit code, or -1.
  int stop(int sig, std::chrono::milliseconds limit) {
    child_->signal(sig);
    auto status = child_->wait_for(limit);
    if (!status || !*status) return -1;
    // Whatever it printed last.
    read_until(fd_, out_, [](const std::string&) { return false; },
               std::chrono::steady_clock::now() + std::chrono::seconds(2));
    return (*status)->code().value_or(-1);
  }
  const std::string& out() const { return out_; }
  // The daemon's process id; whether it still runs.
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  bool running() { return child_ && !child_->has_exited(); }

 private:
  std::optional<platform::Child> child_;
  int fd_ = -1;
  std::string out_;
};

}  // namespace tovix::test
