/*
 * Helpers for file status and contents on Linux. Modification times can be read one at a time, or
 * for many paths through a FolderCursor that keeps the last folder open; a reported time is the
 * later of the file's own and its "-wal" file's. find_regular_files also lists each folder once,
 * to skip names it doesn't hold, and tries a twin name when the plain one is missing.
 * open_regular_file and read_regular_file open without blocking and refuse anything but regular
 * files, and rename_no_replace won't overwrite an existing target.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <unordered_set>

namespace tovix::platform {

std::optional<std::filesystem::path> descriptor_path(int fd) {
  char buf[PATH_MAX + 1];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink adds no terminating NUL, so the returned length is what builds the string.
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
  // stat follows links, so the stamp describes the target.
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
  // With both files present, the later time wins and a tie goes to the "-wal" file; with only one
  // present, that one's time is used; with neither, none.
  if (own && log) return *log >= *own ? log : own;
  return own ? own : log;
}

namespace {

// Status of files looked up through their folder: the folder stays open while
// files of it come one after another, which spares walking each whole path.
class FolderCursor {
 public:
  FolderCursor() = default;
  FolderCursor(const FolderCursor&) = delete;
  FolderCursor& operator=(const FolderCursor&) = delete;
  ~FolderCursor() {
    if (dir_ >= 0) ::close(dir_);
  }

  // The status of `path` (links followed), or none when it can't be read.
  std::optional<struct stat> status(std::string_view path) {
    struct stat st {};
    const auto slash = path.rfind('/');
    // A name without a slash, or a path ending in one, is stat'ed directly and leaves the open
    // folder alone.
    if (slash == std::string_view::npos || slash + 1 == path.size()) {
      if (::stat(std::string(path).c_str(), &st) != 0) return std::nullopt;
      return st;
    }
    // A slash at position 0 keeps the root as the folder: "/etc" gives folder "/" and name "etc".
    const std::string_view folder = path.substr(0, slash == 0 ? 1 : slash);
    // The folder is reopened only when it changes. open_ records the attempt, so a folder that
    // failed to open isn't retried for each of its files; those fall back to a full stat.
    if (!open_ || folder != folder_) {
      if (dir_ >= 0) ::close(dir_);
      folder_.assign(folder);
      dir_ = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      open_ = true;
    }
    name_.assign(path.substr(slash + 1));
    // fstatat with no flags follows links, like stat.
    const int rc = dir_ >= 0 ? ::fstatat(dir_, name_.c_str(), &st, 0) : ::stat(std::string(path).c_str(), &st);
    if (rc != 0) return std::nullopt;
    return st;
  }

 private:
  bool open_ = false;
  std::string folder_;
  int dir_ = -1;
  std::string name_;
};

FileTime time_of(const struct stat& st) { return FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}; }

// The later of a file's time and its "-wal" file's, either alone, or none.
std::optional<FileTime> later_with_wal(FolderCursor& cursor, std::string_view path, std::optional<FileTime> own) {
  // The lookup goes through the same cursor, so the "-wal" file's folder is already open. A tie
  // keeps the file's own time, and a missing "-wal" file leaves own unchanged.
  const auto log = cursor.status(std::string(path) + "-wal");
  if (!log) return own;
  const FileTime log_time = time_of(*log);
  return own && *own >= log_time ? own : std::optional<FileTime>(log_time);
}

}  // namespace

std::vector<std::optional<FileTime>> mtimes_with_wal(const std::vector<std::string_view>& paths) {
  // Results line up with paths by index; empty paths stay none.
  std::vector<std::optional<FileTime>> times(paths.size());
  FolderCursor cursor;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (paths[i].empty()) continue;
    const auto own = cursor.status(paths[i]);
    times[i] = later_with_wal(cursor, paths[i], own ? std::optional<FileTime>(time_of(*own)) : std::nullopt);
  }
  return times;
}

namespace {

// The entry names of a folder; none when it can't be listed.
std::optional<std::unordered_set<std::string>> folder_names(const std::string& folder) {
  // The listing includes "." and ".."; a read error simply ends it.
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  std::unordered_set<std::string> names;
  while (const dirent* entry = ::readdir(dir)) names.emplace(entry->d_name);
  ::closedir(dir);
  return names;
}

}  // namespace

std::vector<std::optional<FoundFile>> find_regular_files(const std::vector<std::string_view>& paths,
                                                         std::string_view twin_suffix) {
  std::vector<std::optional<FoundFile>> found(paths.size());
  // The paths of one folder are looked up together, whatever their order;
  // the folder is listed once, so that only names it holds are asked about.
  std::vector<std::pair<std::string_view, std::size_t>> order;  // (folder with its "/", index)
  order.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Each key is the folder with its final slash, for example "/a/b/" for "/a/b/c.db". A path
    // with no slash gets the empty key, because rfind's npos plus one wraps to 0.
    if (!paths[i].empty()) order.emplace_back(paths[i].substr(0, paths[i].rfind('/') + 1), i);
  }
  // stable_sort groups each folder's paths while keeping their input order; results still go back
  // by index.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  FolderCursor cursor;
  std::string_view listed_folder;
  std::optional<std::unordered_set<std::string>> names;
  bool listed = false;
  // Whether the folder may hold the name: always when it couldn't be listed.
  auto may_hold = [&](std::string_view path) {
    // A folder that couldn't be listed, or the empty key, gives no names, so every lookup falls
    // through to a stat.
    return !names || names->contains(std::string(path.substr(path.rfind('/') + 1)));
  };
  auto regular = [&](const std::string& path) -> std::optional<struct stat> {
    if (!may_hold(path)) return std::nullopt;
    auto st = cursor.status(path);
    if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
    return st;
  };
  for (const auto& [folder, i] : order) {
    if (!listed || folder != listed_folder) {
      listed_folder = folder;
      listed = true;
      // The empty key is never listed, so names without a folder are always stat'ed.
      names = folder.empty() ? std::nullopt : folder_names(std::string(folder));
    }
    std::string path(paths[i]);
    auto st = regular(path);
    // When the path is missing or is not a regular file, the same path with twin_suffix appended
    // is tried; the found path records which one matched.
    if (!st) {
      path += twin_suffix;
      st = regular(path);
      if (!st) continue;
    }
    std::optional<FileTime> time = time_of(*st);
    // The "-wal" file is only looked up when the listing shows it, or when there is no listing.
    if (may_hold(path + "-wal")) time = later_with_wal(cursor, path, time);
    found[i] = FoundFile{std::move(path), *time};
  }
  return found;
}

std::optional<FileTime> file_created_time(int fd) {
  struct statx stx {};
  // statx is called on the descriptor itself through AT_EMPTY_PATH. The birth time is used when
  // the file system reports it, and the modification time otherwise.
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME | STATX_MTIME, &stx) != 0) return std::nullopt;
  if (stx.stx_mask & STATX_BTIME) return FileTime{stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec};
  if (stx.stx_mask & STATX_MTIME) return FileTime{stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec};
  return std::nullopt;
}


std::expected<RegularFile, IoError> open_regular_file(const std::filesystem::path& path, bool follow_links) {
  const std::string& name = path.native();
  auto not_regular = [&] { return IoError::other(std::errc::invalid_argument, name + " is not a regular file"); };
  // A NUL inside the name would cut the C string short, so such a name is refused as not regular.
  if (name.find('\0') != std::string::npos) return std::unexpected(not_regular());
  // O_NONBLOCK keeps opening a FIFO from waiting for a writer. O_NOCTTY keeps a terminal from
  // becoming the controlling one. O_NOFOLLOW makes a final symlink fail to open.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW);
  RegularFile file;
  file.fd = UniqueFd(::open(name.c_str(), flags));
  if (!file.fd) return std::unexpected(IoError::last());
  struct stat st {};
  // The type is checked on the opened descriptor, so it describes the very file that will be read.
  if (::fstat(file.fd.get(), &st) != 0) return std::unexpected(IoError::last());
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular());
  file.path = name;
  // A negative size from fstat is stored as 0.
  file.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  file.device = st.st_dev;
  file.inode = st.st_ino;
  return file;
}

std::expected<std::optional<std::string>, IoError> read_regular_file(const std::filesystem::path& path,
                                                                     std::size_t limit, bool follow_links) {
  auto file = open_regular_file(path, follow_links);
  auto system_error = [&path](IoError e) {
    e.message = "can't read " + path.string() + ": " + e.message;
    return e;
  };
  if (!file) {
    // A missing file is not an error: it gives an empty optional.
    if (file.error().is(std::errc::no_such_file_or_directory)) return std::optional<std::string>{};
    // The not-regular refusal already names the path, so it goes out without the "can't read"
    // prefix.
    if (file.error().is(std::errc::invalid_argument)) return std::unexpected(file.error());
    return std::unexpected(system_error(file.error()));
  }
  auto too_large = [&] {
    return IoError::other(std::errc::file_too_large, path.string() + " is larger than " + size_text(limit));
  };
  // The size is checked before reading, and again for each chunk below.
  if (file->size > limit) return std::unexpected(too_large());
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(file->size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file->fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // An interrupted read is retried.
      if (errno == EINTR) continue;
      return std::unexpected(system_error(IoError::last()));
    }
    // The file may grow while it is read.
    if (bytes.size() + static_cast<std::size_t>(n) > limit) return std::unexpected(too_large());
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(bytes));
}

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  // Exact multiples get the bigger unit: 2097152 gives "2 MiB", 3072 gives "3 KiB", and 1536 stays
  // "1536 bytes".
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

bool is_folder(const std::filesystem::path& path) {
  std::error_code error;
  // Any error, a missing path included, counts as not a folder.
  return std::filesystem::is_directory(path, error);
}

std::expected<void, IoError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // RENAME_NOREPLACE makes the rename fail when the target exists.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Only EINVAL and ENOSYS lead to the fallback; any other error is returned.
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(IoError::last());
  // A file system without the flag: a hard link claims the name just as
  // exclusively, then the old name goes.
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::last());
  // If unlinking fails after the link, the error is returned while both names remain.
  if (::unlink(from.c_str()) != 0) return std::unexpected(IoError::last());
  return {};
}

}  // namespace tovix::platform
