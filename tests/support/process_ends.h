#pragma once
// Whether a process a test started (or its program started) has ended.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <sstream>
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

// Whether the process has been killed: ended, or bound to end with SIGKILL
// already sent (pending, alone or for its whole process, or being acted on).
// Right after a kill() returns this holds for every process it signalled, so a
// test can tell at once, without waiting for the end, that a kill reached a
// process.
inline bool killed_now(pid_t pid) {
  if (ended_now(pid)) return true;
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string status = read_file(proc + "/status");
  for (const char* field : {"\nSigPnd:\t", "\nShdPnd:\t"}) {
    const auto at = status.find(field);
    if (at == std::string::npos) continue;
    const unsigned long long pending = std::stoull(status.substr(at + std::string(field).size(), 16), nullptr, 16);
    if (pending & (1ull << (SIGKILL - 1))) return true;
  }
  // Past taking the signal it is exiting (PF_EXITING in the flags, the ninth
  // field of its stat line).
  const std::string stat = read_file(proc + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return ended_now(pid);
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 9 && fields >> field; ++i) {
  }
  constexpr unsigned long kExiting = 0x4;
  return (!field.empty() && (std::stoul(field) & kExiting) != 0) || ended_now(pid);
}

// Whether the process runs and isn't on its way out (the opposite of killed_now):
// right after an event that a killer would have sent later, this answers
// without a race.
inline bool runs_unkilled(pid_t pid) { return !killed_now(pid); }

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

// Whether the process ends within `within` (roomy by default: it returns as
// soon as the process has ended, and a loaded machine may take seconds).
inline bool ends_soon(pid_t pid, std::chrono::milliseconds within = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (ended_now(pid)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tovix::test
