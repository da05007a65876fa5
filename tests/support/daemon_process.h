#pragma once
// `tovix run` as a child process with a home of its own, trusting the test
// certificate authority, with its standard output read as it comes: a thread
// drains it all the time, since a daemon whose log pipe fills up blocks in
// its next log line.
// Header-only because it needs the daemon library's process spawner.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
    auto child = spawn_child(cmd);
    if (!child) {
      ADD_FAILURE() << child.error().message;
      return;
    }
    child_.emplace(std::move(*child));
    fd_ = child_->take_stdout().release();
    reader_ = std::thread([this] { drain(); });
  }
  ~DaemonProcess() {
    if (child_ && !child_->has_exited()) {
      child_->kill();
      (void)child_->wait();
    }
    // The daemon is gone; what it started may still hold its output open, so
    // the reader stops after a short wait for the end.
    {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, std::chrono::seconds(2), [&] { return ended_; });
      stop_ = true;
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // Waits until the output contains `text` (false after `limit`, which is
  // roomy: the test build starts slowly on a loaded machine).
  bool wait_for(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(180)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, std::chrono::steady_clock::now() + limit,
                               [&] { return out_.find(text) != std::string::npos; });
  }
  // Sends `sig` and waits for the exit (at most `limit`); the exit code, or -1.
  int stop(int sig, std::chrono::milliseconds limit) {
    child_->signal(sig);
    auto status = child_->wait_for(limit);
    if (!status || !*status) return -1;
    // Whatever it printed last.
    {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, std::chrono::seconds(2), [&] { return ended_; });
    }
    return (*status)->code().value_or(-1);
  }
  std::string out() const {
    std::lock_guard lock(mutex_);
    return out_;
  }
  // The daemon's process id; whether it still runs.
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  bool running() { return child_ && !child_->has_exited(); }

 private:
  void drain() {
    char buffer[4096];
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stop_) return;
      }
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 200) == 0) continue;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      if (n <= 0) {
        ended_ = true;
        changed_.notify_all();
        return;
      }
      out_.append(buffer, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
  }

  std::optional<platform::Child> child_;
  int fd_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  bool ended_ = false;
  bool stop_ = false;
  std::thread reader_;
};

}  // namespace tovix::test
