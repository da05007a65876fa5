#pragma once
// File facilities that differ between systems, and the bounded opening and
// reading of a regular file that every reader of a whole file goes through.
#include <sys/types.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "platform/io_error.h"

namespace tovix::platform {

// The path of the file open on descriptor `fd`, or none when the system can't name
// it. A terminal gives its device path; a pipe or socket gives no usable file name.
std::optional<std::filesystem::path> descriptor_path(int fd);

// The path names a folder (links followed); false also when it can't be read.
bool is_folder(const std::filesystem::path& path);

// A file time as the file system keeps it.
struct FileTime {
  std::int64_t seconds = 0;      // since the Unix epoch; negative before it
  std::int64_t nanoseconds = 0;  // 0..999,999,999
  auto operator<=>(const FileTime&) const = default;
  // Whole seconds x 1,000 + nanoseconds / 1,000,000; none before the epoch.
  std::optional<std::int64_t> to_ms() const;
};

// The modification time of the path (symbolic links followed); none when its
// metadata can't be read.
std::optional<FileTime> file_mtime(const std::filesystem::path& path);

// A file's modification time and size: what a cache of the file's content
// compares to tell that the file changed.
struct FileStamp {
  FileTime modified;
  std::int64_t size = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of the path (symbolic links followed); none when its metadata
// can't be read.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// The later modification time of the file and of its "-wal" companion (SQLite's
// write-ahead log); whichever exists when only one does; none when neither does.
// A chat store changes when either does.
std::optional<FileTime> mtime_with_wal(const std::filesystem::path& path);
// mtime_with_wal of many files: each folder is opened once and its files are
// looked up in it, which spares walking every file's whole path. The answer's
// i-th time is that of `paths[i]`; an empty path gives none.
std::vector<std::optional<FileTime>> mtimes_with_wal(const std::vector<std::string_view>& paths);

// A regular file found by find_regular_files: its path, and the later of its
// modification time and that of its "-wal" file.
struct FoundFile {
  std::string path;
  FileTime time;
};
// For each path: the path itself when it is a regular file (links followed),
// else the path with `twin_suffix` appended when that is one; none when
// neither is (an empty path too). The files of one folder are looked up
// through the folder, opened once, whatever order the paths come in.
std::vector<std::optional<FoundFile>> find_regular_files(const std::vector<std::string_view>& paths,
                                                         std::string_view twin_suffix);

// When the open file was created: its birth time (statx), or its modification
// time on file systems that keep no birth time; none when neither can be read.
std::optional<FileTime> file_created_time(int fd);

// A regular file open read-only, with what its metadata said at opening.
struct RegularFile {
  UniqueFd fd;
  std::string path;        // as opened; names the file in messages
  std::uint64_t size = 0;  // at opening
  dev_t device = 0;
  ino_t inode = 0;
};

// Opens `path` read-only without blocking, so that a pipe or a device put in the
// file's place can't hold the caller, and keeps it only when it is a regular
// file. With `follow_links` false a link in the file's place is refused (ELOOP).
// Errors: the system's (kind errno, its text); "{path} is not a regular file"
// (kind invalid_argument) for anything else, and for a path that holds a NUL byte
// (which the system would silently cut short).
std::expected<RegularFile, IoError> open_regular_file(const std::filesystem::path& path, bool follow_links);

// The whole regular file at `path` when it holds at most `limit` bytes, opened by
// open_regular_file; none when it doesn't exist. Errors name the path:
//   "can't read {path}: {system text}"  (the system's kind)
//   "{path} is not a regular file"      (kind std::errc::invalid_argument)
//   "{path} is larger than {limit}"     (kind std::errc::file_too_large; size_text),
//                                       also for a file that grows past it while read
std::expected<std::optional<std::string>, IoError> read_regular_file(const std::filesystem::path& path,
                                                                     std::size_t limit, bool follow_links);

// "16 MiB", "64 KiB" or "100 bytes": whole binary units when the count is one.
std::string size_text(std::uint64_t bytes);

// Renames `from` to `to` only when nothing has that name: an existing file is
// never replaced (the error is then EEXIST). Links are not followed.
std::expected<void, IoError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tovix::platform
