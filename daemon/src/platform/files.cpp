#include "platform/files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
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

std::optional<std::int64_t> FileTime::to_ms() const {
  // Times past what milliseconds can hold count as unknown too.
  if (seconds < 0 || seconds > INT64_MAX / 1'000 - 1) return std::nullopt;
  return seconds * 1'000 + nanoseconds / 1'000'000;
}

std::optional<FileTime> file_mtime(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

std::optional<FileTime> mtime_with_wal(const std::filesystem::path& path) {
  const auto own = file_mtime(path);
  std::filesystem::path wal = path;
  wal += "-wal";
  const auto log = file_mtime(wal);
  if (own && log) return *log >= *own ? log : own;
  return own ? own : log;
}

std::optional<FileTime> file_created_time(int fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME | STATX_MTIME, &stx) != 0) return std::nullopt;
  if (stx.stx_mask & STATX_BTIME) return FileTime{stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec};
  if (stx.stx_mask & STATX_MTIME) return FileTime{stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec};
  return std::nullopt;
}

}  // namespace tovix::platform
