#pragma once
// Path and file-time helpers that the Claude readers share with the rest of the
// daemon: canonical folder texts, a store's newest change time, temporary
// folders, and the folder name under which Claude Code keeps a project's
// transcripts. None fails: a problem gives a plain answer (the input unchanged,
// no time, false). No state; any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "agents/helpers.h"
#include "platform/files.h"

namespace tovix::claude {

// The canonical absolute form of an existing path (agents/helpers.h).
using agents::canonical_path_string;

// The later modification time of a store and of its "-wal" companion (the turn
// engine reads it too, so it lives with the file times).
using platform::mtime_with_wal;

// Whether the folder lies in a temporary folder (agents/helpers.h).
using agents::is_in_temp_dir;

// The transcript folder name of a working folder: every character other than an
// ASCII letter or digit becomes "-" (one per character, not per byte).
std::string project_dir_name(std::string_view path);

// Adds the folder name Claude Code gives each project path (project_dir_name).
void collect_project_dir_names(const std::vector<std::filesystem::path>& paths, std::unordered_set<std::string>& out);

}  // namespace tovix::claude
