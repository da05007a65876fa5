#pragma once
// Facts the chat list needs from the head of a Claude Code transcript (how and
// when the chat began, its first prompt and model, whether it is a fork), the
// title the user gave it, and the project folder it belongs to. Claude Code
// names a project's transcript folder after the project's path
// (project_dir_name), which can't be turned back into the path, so the path is
// found again from the working folders the transcript records.
//
// All are silent on failure (empty answers), keep no state, and block (file
// reads); any thread of the blocking pool. Cached by claude/file_caches.h.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovix::claude {

struct TranscriptHead {
  // When the transcript file was created (ms since the Unix epoch): its birth
  // time, or its modification time where the file system keeps none; none
  // when unknown or before the epoch.
  std::optional<std::uint64_t> created_at;
  std::optional<std::string> entrypoint;  // "claude-desktop…" for chats of the desktop app
  // Whether the entry that gave the entrypoint (or the last one read, when none
  // did) has a "forkedFrom" key, whatever its value.
  bool forked = false;
  std::optional<std::string> first_prompt;  // first line, at most 80 characters
  std::optional<std::string> model;         // may be the empty text
  bool operator==(const TranscriptHead&) const = default;
};

// Reads at most 400 lines from the head; an unreadable file gives an empty head.
TranscriptHead read_transcript_head(const std::filesystem::path& path);

// The newest non-blank custom title within the last 256 KiB (first line, at
// most 80 characters).
std::optional<std::string> read_custom_title(const std::filesystem::path& path);

// The project folder of a transcript kept in the projects folder `folder_name`:
// its first recorded folder when that names the project, else the first of its
// recent folders (newest first), or of their ancestors, whose transcript folder
// name is `folder_name` and that is an existing directory.
std::optional<std::string> transcript_cwd(const std::filesystem::path& path, std::string_view folder_name);

// The candidate as text when project_dir_name of it is `folder_name` and it is
// an existing directory.
std::optional<std::string> matches_project_dir_name(std::string_view folder_name,
                                                    const std::filesystem::path& candidate);

}  // namespace tovix::claude
