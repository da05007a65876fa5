#pragma once
// One walk of a Claude Code "projects" folder: its project folders and, in
// each, the chat transcripts ("<chat id>.jsonl") with their modification
// times. The chat index lists every transcript on every refresh, so a walk
// costs one directory read per folder and one metadata call per transcript:
// the "-wal" companion that mtime_with_wal also looks at is examined only when
// the folder's listing holds one.
//
// Nothing is cached between calls and nothing fails loudly: an unreadable
// folder or entry only leaves that item out. Blocking; any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"

namespace tovix::claude {

// A transcript found in a project folder.
struct ListedTranscript {
  std::string id;    // the file name without ".jsonl", invalid UTF-8 replaced
  std::string path;  // kept as text: most are never opened
  // The later modification time of the file and its "-wal" companion
  // (mtime_with_wal); none when unknown.
  std::optional<platform::FileTime> time;
  // The same in ms since the Unix epoch; none when unknown or before the epoch.
  std::optional<std::int64_t> time_ms;
  // The file's own modification time and size; none when unknown.
  std::optional<platform::FileStamp> stamp;
};

// An entry of the projects folder.
struct ProjectFolder {
  std::string name;  // the entry's name, invalid UTF-8 replaced
  std::filesystem::path path;
  bool is_symlink = false;  // the entry itself is a symbolic link
  bool is_dir = false;      // the entry is a folder (links followed)
  // Its transcripts in listing order; empty for an entry that is not a
  // readable folder.
  std::vector<ListedTranscript> transcripts;
};

// The transcripts directly in `folder`, in listing order: entries whose name
// ends in exactly ".jsonl" after a non-empty stem. Empty when the folder can't
// be read. With `with_times` false no metadata is read (the times stay none).
std::vector<ListedTranscript> list_transcripts(const std::filesystem::path& folder, bool with_times = true);

// Every entry of the projects folder in listing order, each listed as a
// folder; none when the projects folder itself can't be listed.
std::optional<std::vector<ProjectFolder>> list_project_folders(const std::filesystem::path& projects,
                                                               bool with_times = true);

}  // namespace tovix::claude
