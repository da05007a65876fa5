#pragma once
// The daemon lock: one `tovix run` per home folder. "daemon.lock" holds the
// running daemon's pid, under an exclusive advisory lock on its open descriptor,
// so the lock goes away with the process however it ends.
#include <expected>
#include <string>

#include "platform/fd.h"

namespace tovix::cli {

inline constexpr const char* kDaemonLockFile = "daemon.lock";

// The open, locked "daemon.lock"; closing it releases the lock (the file and its
// content stay).
class DaemonLock {
 public:
  explicit DaemonLock(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }
  void release() { fd_.reset(); }

 private:
  platform::UniqueFd fd_;
};

// Creates the home folder when needed, opens "daemon.lock" (mode 0600 when new) and
// takes the lock without waiting; then writes this process's pid and a line feed
// into it. Errors are the texts users see; every one of them ends `run` with 75.
std::expected<DaemonLock, std::string> acquire_daemon_lock();

}  // namespace tovix::cli
