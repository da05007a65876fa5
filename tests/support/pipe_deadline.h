#pragma once
// A deadline for code that opens or reads a path that may be a pipe: a call
// that waits there, as an open of a pipe does for a writer, fails the test
// saying what it waited for, and is then let go by opening the pipe's other
// end, instead of holding the test until CTest's limit. Header-only.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <system_error>

namespace tovix::test {

// Runs `open_path` (a call that opens `path`) on a thread of its own and
// returns its answer; a test failure when it hasn't answered within 30 s (a
// call that doesn't wait answers in far less on any machine).
template <class Open>
auto open_with_deadline(const std::filesystem::path& path, Open open_path) -> decltype(open_path()) {
  auto opened = std::async(std::launch::async, open_path);
  if (opened.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "opening " << path << " didn't return within 30 s: it waited for a writer";
    std::error_code ec;
    if (std::filesystem::is_fifo(path, ec)) {
      const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
  }
  return opened.get();
}

}  // namespace tovix::test
