#pragma once
// Whether a process a test started (or its program started) has ended.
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
