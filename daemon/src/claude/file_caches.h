#pragma once
// Process-wide per-transcript caches around the readers that the chat list
// asks for every chat on every refresh. An entry is reused while the file's
// modification time and size are unchanged and read again otherwise; a cache is
// emptied when it holds more than 9,999 entries. Each cache has its own mutex,
// never held while a file is read (two callers may read the same changed file
// at once; the last to finish stores its answer). Blocking; any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "claude/head.h"
#include "claude/turn_state.h"
#include "platform/files.h"

namespace tovix::claude {

// None when the file's metadata can't be read.
std::optional<TranscriptHead> cached_transcript_head(const std::filesystem::path& path);
// None when the transcript has no custom title or can't be read.
std::optional<std::string> cached_custom_title(const std::filesystem::path& path);
// The same two with the file's stamp as the caller read it a moment ago (a
// folder walk), which spares a metadata call per file.
TranscriptHead cached_transcript_head(const std::filesystem::path& path, const platform::FileStamp& stamp);
std::optional<std::string> cached_custom_title(const std::filesystem::path& path, const platform::FileStamp& stamp);
// None when the file's metadata can't be read.
std::optional<std::vector<std::string>> cached_transcript_cwds(const std::filesystem::path& path);
// None ("unreadable") when the file's metadata can't be read.
std::optional<TurnState> cached_turn_state(const std::filesystem::path& path);

}  // namespace tovix::claude
