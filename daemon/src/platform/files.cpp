#include "platform/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}, st.st_size};
}

std::optional<FileTime> file_mtime(const std::filesystem::path& path) {
  if (auto stamp = file_stamp(path)) return stamp->modified;
  return std::nullopt;
}

std::optional<FileTime> mtime_with_wal(const std::filesystem::path& path) {
  const auto own = file_mtime(path);
  std::filesystem::path wal = path;
  wal += "-wal";
  const auto log = file_mtime(wal);
  if (own && log) return *log >= *own ? log : own;
  return own ? own : log;
}

std::vector<std::optional<FileTime>> mtimes_with_wal(const std::vector<std::string_view>& paths) {
  std::vector<std::optional<FileTime>> times(paths.size());
  const auto stat_at = [](int dir, const char* name) -> std::optional<FileTime> {
    struct stat st {};
    if (::fstatat(dir, name, &st, 0) != 0) return std::nullopt;
    return FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  };
  // Files of one folder usually come together: the folder stays open while
  // they do.
  std::string open_folder;
  int dir = -1;
  std::string name;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string_view path = paths[i];
    const auto slash = path.rfind('/');
    if (path.empty()) continue;
    if (slash == std::string_view::npos || slash + 1 == path.size()) {
      times[i] = mtime_with_wal(std::filesystem::path(path));
      continue;
    }
    const std::string_view folder = path.substr(0, slash == 0 ? 1 : slash);
    if (dir < 0 || folder != open_folder) {
      if (dir >= 0) ::close(dir);
      open_folder.assign(folder);
      dir = ::open(open_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (dir < 0) {
      times[i] = mtime_with_wal(std::filesystem::path(path));
      continue;
    }
    name.assign(path.substr(slash + 1));
    const auto own = stat_at(dir, name.c_str());
    name += "-wal";
    const auto log = stat_at(dir, name.c_str());
    times[i] = own && log ? (*log >= *own ? log : own) : (own ? own : log);
  }
  if (dir >= 0) ::close(dir);
  return times;
}

std::optional<FileTime> file_created_time(int fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME | STATX_MTIME, &stx) != 0) return std::nullopt;
  if (stx.stx_mask & STATX_BTIME) return FileTime{stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec};
  if (stx.stx_mask & STATX_MTIME) return FileTime{stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec};
  return std::nullopt;
}

std::expected<void, IoError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(IoError::last());
  // A file system without the flag: a hard link claims the name just as
  // exclusively, then the old name goes.
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::last());
  if (::unlink(from.c_str()) != 0) return std::unexpected(IoError::last());
  return {};
}

}  // namespace tovix::platform
