#include "platform/files.h"

#include <limits.h>
#include <unistd.h>

#include <string>

namespace tovix::platform {

std::optional<std::filesystem::path> descriptor_path(int fd) {
  char buf[PATH_MAX + 1];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // A failure or a name that filled the buffer (possibly cut) gives no path.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::filesystem::path(std::string(buf, static_cast<std::size_t>(n)));
}

}  // namespace tovix::platform
