/*
 * Closes owned descriptors on reset, and raises the process's open-file soft limit.
 */
#include "platform/fd.h"

#include <sys/resource.h>
#include <unistd.h>

namespace tovix::platform {

void UniqueFd::reset(int fd) {
  // Resetting to the descriptor already held doesn't close it.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

std::optional<std::uint64_t> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // If raising fails, the old soft limit is kept and returned.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace tovix::platform
