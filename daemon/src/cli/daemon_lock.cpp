#include "cli/daemon_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/core.h>

#include "platform/io_error.h"
#include "platform/process.h"
#include "state/home.h"
#include "util/text.h"

namespace tovix::cli {

namespace {

std::string system_text(int err) { return platform::IoError::from_errno(err).message; }

// The holder's pid as its lock file says; a failed read (or a file far larger
// than a pid) counts as empty.
std::string read_holder(const std::filesystem::path& path) {
  auto read = state::read_state_file(path, 64);
  if (!read || !*read) return {};
  return std::string(util::trim(**read));
}

}  // namespace

std::expected<DaemonLock, std::string> acquire_daemon_lock() {
  const std::filesystem::path home = state::home_dir();
  // Private from the start: the lock file is the first thing a new home holds.
  if (auto made = state::create_private_folder(home); !made) {
    return std::unexpected(fmt::format("couldn't create {}: {}", home.string(), made.error().message));
  }

  const std::filesystem::path path = home / kDaemonLockFile;
  // Close-on-exec, so no child (an agent that outlives us) keeps the lock.
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(fmt::format("couldn't open {}: {}", path.string(), system_text(errno)));

  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    fd.reset();
    if (err == EWOULDBLOCK) {
      std::string holder = read_holder(path);
      std::string note = holder.empty() ? "" : fmt::format(" (pid {})", holder);
      return std::unexpected(fmt::format(
          "another Tovix daemon is already running{} for {}. Quit the Tovix menu bar app or stop "
          "that `tovix run` first.",
          note, home.string()));
    }
    return std::unexpected(fmt::format("couldn't lock {}: {}", path.string(), system_text(err)));
  }

  // Failures here are harmless: the lock, not the content, keeps a second daemon out.
  if (::ftruncate(fd.get(), 0) == 0) {
    std::string pid = fmt::format("{}\n", ::getpid());
    if (::pwrite(fd.get(), pid.data(), pid.size(), 0) < 0) {
      // Ignored, as above.
    }
  }
  return DaemonLock(std::move(fd));
}

}  // namespace tovix::cli
