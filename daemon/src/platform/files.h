#pragma once
// File facilities that differ between systems.
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/io_error.h"

namespace tovix::platform {

// The path of the file open on descriptor `fd`, or none when the system can't name
// it. A terminal gives its device path; a pipe or socket gives no usable file name.
std::optional<std::filesystem::path> descriptor_path(int fd);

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

// When the open file was created: its birth time (statx), or its modification
// time on file systems that keep no birth time; none when neither can be read.
std::optional<FileTime> file_created_time(int fd);

// Renames `from` to `to` only when nothing has that name: an existing file is
// never replaced (the error is then EEXIST). Links are not followed.
std::expected<void, IoError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tovix::platform
