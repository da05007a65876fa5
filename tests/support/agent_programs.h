#pragma once
// The stand-in agent programs of tests/agents, copied into a folder of the
// test's own (so the test can steer each copy with the files beside it), and
// a process that looks like a `claude` someone runs on the Mac.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "support/children.h"
#include "support/files.h"

namespace tovix::test {

// Copies tests/agents/<name> into `bin` (kept executable); its path.
inline std::filesystem::path install_agent_program(const std::filesystem::path& bin, std::string_view name) {
  namespace fs = std::filesystem;
  fs::create_directories(bin);
  const fs::path target = bin / name;
  fs::copy_file(fs::path(TOVIX_TEST_AGENTS) / name, target, fs::copy_options::overwrite_existing);
  fs::permissions(target, fs::perms::owner_all, fs::perm_options::add);
  return target;
}

// A `sleep` whose command line reads `command`, as a process of the Mac (not
// the daemon's: it is handed to init at once) or as the daemon's own child.
class FakeClaude {
 public:
  struct Options {
    bool own_child = false;
    std::filesystem::path folder{};
    std::vector<std::pair<std::string, std::string>> env{};
  };
  FakeClaude(const std::string& command, const Options& options) {
    const std::string script = options.own_child
                                   ? "exec -a \"$0\" sleep 60"
                                   : "exec -a \"$0\" sleep 60 </dev/null >/dev/null 2>&1 & echo $!";
    // Its own child ends with the test program; the other is init's at once.
    platform::Command bash = options.own_child ? child_command("bash") : platform::Command("bash");
    bash.args({"-c", script, command}).stdin_mode(platform::Stdio::null);
    if (!options.folder.empty()) bash.cwd(options.folder);
    for (const auto& [name, value] : options.env) bash.env(name, value);
    if (options.own_child) {
      bash.kill_on_drop();
      child_.emplace(std::move(*spawn_child(bash)));
      pid_ = child_->pid();
    } else {
      bash.stdout_mode(platform::Stdio::pipe);
      auto child = platform::spawn(bash);
      auto out = platform::read_to_end(child->take_stdout().get());
      child->wait();
      pid_ = std::stoi(out.bytes);
    }
    // Until the program has taken its new command line.
    const std::filesystem::path cmdline = "/proc/" + std::to_string(pid_) + "/cmdline";
    for (int i = 0; i < 2500 && !read_file(cmdline).starts_with(command); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~FakeClaude() {
    if (!child_) ::kill(pid_, SIGKILL);
  }
  pid_t pid() const { return pid_; }

 private:
  std::optional<platform::Child> child_;
  pid_t pid_ = 0;
};

// A listening Unix socket at `path`, as a Claude session's messaging socket.
class ListeningSocket {
 public:
  explicit ListeningSocket(std::filesystem::path path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd_, 1) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~ListeningSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;
  bool ok() const { return fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace tovix::test
