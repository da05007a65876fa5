#pragma once
// Processes a test starts that end with the test program, however it ends:
// CTest kills only the test program at its time limit, and a relay or daemon it
// started would otherwise run on for good.
//
// A command from child_command() runs its program through setpriv(1) with
// PR_SET_PDEATHSIG = SIGKILL (kept across the exec, so the program itself gets
// it). The signal comes when the *thread* that started the child ends, so
// spawn_child() starts every child from one thread that lives as long as the
// test program. Header-only because it needs the daemon library's spawner.
#include <sys/types.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/process.h"

namespace tovix::test {

inline constexpr const char* kSetpriv = "/usr/bin/setpriv";
// Debian's own Python, which the stand-ins name in their first line too: a
// `python3` found on PATH may be a version manager's shim, which takes seconds
// to start on a loaded machine.
inline constexpr const char* kPython3 = "/usr/bin/python3";

// A command that runs `program` (looked up on the child's PATH when it has no
// "/") as a child that is killed when the test program ends. Arguments added
// later go to `program`.
inline platform::Command child_command(const std::string& program) {
  static const bool wrap = ::access(kSetpriv, X_OK) == 0;
  if (!wrap) return platform::Command(program);
  platform::Command cmd(kSetpriv);
  cmd.args({"--pdeathsig", "KILL", "--", program});
  return cmd;
}

namespace detail {

// The thread that starts children; never ends before the program does (it and
// its queue are never destroyed, so no static destructor races it at exit).
class ChildStarter {
 public:
  static ChildStarter& get() {
    static ChildStarter* starter = new ChildStarter;
    return *starter;
  }
  template <class F>
  auto run(F f) -> decltype(f()) {
    // Shared with the job, which may still be unwinding when the caller has its result.
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
    auto result = task->get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.emplace_back([task] { (*task)(); });
    }
    queued_.notify_one();
    return result.get();
  }

 private:
  ChildStarter() {
    std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mutex_);
          queued_.wait(lock, [&] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }
  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<std::function<void()>> jobs_;
};

}  // namespace detail

// platform::spawn(cmd), from the thread that lives as long as the test program.
inline std::expected<platform::Child, platform::IoError> spawn_child(const platform::Command& cmd) {
  return detail::ChildStarter::get().run([&cmd] { return platform::spawn(cmd); });
}

}  // namespace tovix::test
