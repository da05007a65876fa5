#pragma once
// The program's home folder and the atomic private write used for every state file.
#include <expected>
#include <filesystem>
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

// write_private_file on home_dir() / name; `name` is a bare file name.
std::expected<void, platform::IoError> write_home_file(std::string_view name,
                                                      std::string_view bytes);

}  // namespace tovix::state
