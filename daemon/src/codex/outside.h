#pragma once
// How the Codex modules open and parse Codex's files: the files are another
// program's, and anything may lie in their place (a link, a pipe, a device, a
// file of gigabytes, JSON nested without end). Every open here is
// non-blocking and of regular files only; files found by listing a folder are
// opened without following a link; reads are bounded by their callers'
// windows; JSON is parsed with a depth limit. Blocking; any thread.
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "platform/fd.h"

namespace tovix::codex {

// An open regular file and its status at opening.
struct OutsideFile {
  platform::UniqueFd fd;
  struct stat status {};
  std::uint64_t size() const { return static_cast<std::uint64_t>(status.st_size); }
};

// How a path was come by: named by a record (links followed, as the other
// program meant) or found by listing a folder (a link is refused).
enum class Found { named, listed };

// Opens the path for reading; the error is the system's text, or "not a
// regular file".
std::expected<OutsideFile, std::string> open_outside(const std::filesystem::path& path, Found how = Found::named);

// Up to `end - start` bytes from `start` (fewer at the end of the file); the
// caller bounds the window.
std::expected<std::string, std::string> read_outside_range(int fd, std::uint64_t start, std::uint64_t end);

// One JSON text from another program, nested at most 512 levels; none when it
// isn't one.
std::optional<json::Value> parse_outside_json(std::string_view text);

}  // namespace tovix::codex
