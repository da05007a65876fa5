#pragma once
// The program's home folder, the atomic private write used for every state file,
// and the bounded read that every state file goes through.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/io_error.h"

namespace tovix::state {

// The home folder: TOVIX_HOME when set and not empty, else $HOME/.tovix (the
// account's home from the user database when HOME is unset or empty). Recomputed on
// every call; never fails.
std::filesystem::path home_dir();

// Stores `bytes` as the whole content of the file at `path`, privately (mode 0600)
// and atomically: a reader sees the old or the new content, never a partial file;
// on failure the previous content is untouched. Missing folders are created (the
// file's own folder with mode 0700). The error message is the system's text, or
// "no folder" for a path without a parent (empty, or the root).
std::expected<void, platform::IoError> write_private_file(const std::filesystem::path& path,
                                                         std::string_view bytes);

// Creates the folder `dir` when it doesn't exist, private (mode 0700) from its
// creation on; missing folders above it are made as usual (0777 before the
// creation mask). An existing folder keeps the mode its owner gave it. Used for
// the home folder on every path that may create it.
std::expected<void, platform::IoError> create_private_folder(const std::filesystem::path& dir);

// Removes the temporary files that write_private_file leaves in `dir` when the
// process dies between creating and renaming one: regular files named
// ".{name}.{12 lowercase hex digits}.tmp" last changed more than `older_than` ago
// (a younger one may belong to a write in progress in another process). Other
// files are never touched. Returns how many were removed; errors are ignored.
std::size_t remove_stale_temporary_files(const std::filesystem::path& dir,
                                         std::chrono::seconds older_than);

// Tests only: where write_private_file takes the 12 hex digits of its temporary
// names from (random by default; an empty function puts that back), so that a
// test can plant a file at the name the next write will try.
void set_temporary_name_source(std::function<std::string()> source);

// write_private_file on home_dir() / name; `name` is a bare file name.
std::expected<void, platform::IoError> write_home_file(std::string_view name,
                                                      std::string_view bytes);

// Moves a state file that can't be read aside, so that the next save can't
// overwrite what it held: to "{path}.bad", or when an earlier copy holds that
// name, to the first free "{path}.bad.{n}" (n from 2); no earlier copy is ever
// replaced. Result: the name it now has.
std::expected<std::filesystem::path, platform::IoError> move_aside_as_bad(const std::filesystem::path& path);

// The most a state file may hold: far more than any file the program writes.
inline constexpr std::size_t kMaxStateFileBytes = 16 * 1024 * 1024;

// Reads the whole state file at `path` (links followed). Only a regular file of at
// most `limit` bytes is read: a device, a pipe or a folder in its place, or a file
// grown past the cap, is refused at once instead of being read without end.
// Result: the bytes; none when the file doesn't exist; or an error whose message
// names the path:
//   "can't read {path}: {system text}"  (the system's kind)
//   "{path} is not a regular file"      (kind std::errc::invalid_argument)
//   "{path} is larger than {limit}"     (kind std::errc::file_too_large; "16 MiB")
std::expected<std::optional<std::string>, platform::IoError> read_state_file(
    const std::filesystem::path& path, std::size_t limit = kMaxStateFileBytes);

}  // namespace tovix::state
