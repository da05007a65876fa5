#pragma once
// Whether a process a test started (or its program started) has ended.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/files.h"

namespace tovix::test {

// Whether the process ends (or is left a zombie for its new parent to reap)
// within two seconds.
inline bool ends_soon(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && stat.compare(close, 3, ") Z") == 0)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace tovix::test
