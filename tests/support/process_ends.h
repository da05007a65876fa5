#pragma once
// Whether a process a test started (or its program started) has ended.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/files.h"

namespace tovix::test {

// Whether the process has ended (or is a zombie left for its parent to reap).
inline bool ended_now(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.compare(close, 3, ") Z") == 0);
}

// Whether the process runs and isn't on its way out: not ended, and no SIGKILL
// pending for it. A kill is pending from the moment its sender's call returns,
// so right after an event that the sender sent later this answers without a
// race.
inline bool runs_unkilled(pid_t pid) {
  if (ended_now(pid)) return false;
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  if (status.empty()) return false;
  for (const char* field : {"\nSigPnd:", "\nShdPnd:"}) {
    const auto at = status.find(field);
    if (at == std::string::npos) return false;
    const unsigned long long pending = std::stoull(status.substr(at + 8), nullptr, 16);
    if (pending & (1ull << (SIGKILL - 1))) return false;
  }
  return true;
}

// Kills a process that a test left running (a tool's background `sleep`) when
// the scope ends, if it still runs then.
class KillAtEnd {
 public:
  explicit KillAtEnd(pid_t pid) : pid_(pid) {}
  ~KillAtEnd() {
    if (pid_ > 0 && !ended_now(pid_)) ::kill(pid_, SIGKILL);
  }
  KillAtEnd(const KillAtEnd&) = delete;
  KillAtEnd& operator=(const KillAtEnd&) = delete;

 private:
  pid_t pid_;
};

// Whether the process ends within `within`.
inline bool ends_soon(pid_t pid, std::chrono::milliseconds within = std::chrono::seconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (ended_now(pid)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tovix::test
