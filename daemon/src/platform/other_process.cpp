/*
 * Answers questions about processes the daemon did not start from their /proc entries: the
 * executable link is read with readlink, this program's own path is made canonical, and the
 * environ file is read whole in chunks. Each gives none, or an error text, instead of failing.
 */
#include "platform/other_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/fd.h"

namespace tovix::platform {

std::optional<std::filesystem::path> process_executable_path(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // The same bound as the Mac's query: 4,096 bytes.
  char buffer[4096];
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  // readlink does not end the text with a NUL and silently cuts a longer target, so a result that
  // fills the whole buffer is refused as possibly cut.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
  return std::filesystem::path(std::string(buffer, static_cast<std::size_t>(n)));
}

std::expected<std::filesystem::path, std::string> own_executable_path() {
  std::error_code error;
  auto self = std::filesystem::canonical("/proc/self/exe", error);
  if (error) return std::unexpected(error.message());
  return self;
}

std::optional<std::string> process_environment(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string file = "/proc/" + std::to_string(pid) + "/environ";
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string bytes;
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // An interrupted read is tried again rather than taken as a failure.
    if (n < 0 && errno == EINTR) continue;
    // Reading another user's environment fails here, not at the open.
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace tovix::platform
