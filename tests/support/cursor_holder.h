#pragma once
// A stand-in for a Cursor CLI process in a terminal: its command line names
// ".../cursor-agent/versions/{V}/index.js" (and, when asked, "--resume {id}"
// or "worker-server"), it holds the given files open and runs in the given
// folder until it is dropped. The process is python3; the index.js path need
// not exist.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/process.h"
#include "support/tovix_run.h"

namespace tovix::test {

class CursorHolder {
 public:
  // `words`: the command-line words after the index.js path; `files`: opened
  // for reading, in order, before it says it is ready.
  CursorHolder(const std::vector<std::string>& words, const std::vector<std::filesystem::path>& files,
               const std::optional<std::filesystem::path>& cwd = std::nullopt) {
    platform::Command cmd = child_command(kPython3);
    std::vector<std::string> args{"-c",
                                  "import sys\n"
                                  "i = sys.argv.index('--hold')\n"
                                  "held = [open(p, 'rb') for p in sys.argv[i + 1:]]\n"
                                  "print('ready', flush=True)\n"
                                  "sys.stdin.read()\n",
                                  "/opt/cursor/cursor-agent/versions/2025.11.25-d5b3271/index.js"};
    args.insert(args.end(), words.begin(), words.end());
    args.push_back("--hold");
    for (const auto& file : files) args.push_back(file.string());
    cmd.args(args).new_process_group();
    if (cwd) cmd.cwd(*cwd);
    cmd.stdin_mode(platform::Stdio::pipe).stdout_mode(platform::Stdio::pipe).stderr_mode(platform::Stdio::inherit);
    auto child = spawn_child(cmd);
    if (!child) return;
    child_.emplace(std::move(*child));
    input_ = child_->take_stdin();
    output_ = child_->take_stdout();
    std::string seen;
    ready_ = read_until(output_.get(), seen, [](const std::string& s) { return s.find("ready\n") != std::string::npos; },
                        std::chrono::steady_clock::now() + std::chrono::seconds(20));
  }
  ~CursorHolder() { release(); }
  CursorHolder(const CursorHolder&) = delete;
  CursorHolder& operator=(const CursorHolder&) = delete;

  // It runs and holds its files.
  bool ready() const { return ready_; }
  std::uint32_t pid() const { return child_ ? static_cast<std::uint32_t>(child_->pid()) : 0; }
  // Ends it (end of its input) and waits for it to exit.
  void release() {
    if (!child_) return;
    input_.reset();
    if (auto ended = child_->wait_for(std::chrono::seconds(10)); !ended || !*ended) {
      child_->kill();
      (void)child_->wait();
    }
    child_.reset();
    output_.reset();
  }

 private:
  std::optional<platform::Child> child_;
  platform::UniqueFd input_;
  platform::UniqueFd output_;
  bool ready_ = false;
};

}  // namespace tovix::test
