#pragma once
// The cached transcript read behind the Claude agent's read_chat.
//
// For each of the last 4 transcripts read, a TranscriptState keeps what the
// full read (claude/reader.h) found and where in the file it stopped. The next
// read of the same file checks that the file only grew (same device and inode,
// not shorter, the 64 bytes before the old end unchanged, at most 8 MiB more),
// parses just the appended complete lines, joins them to the chain, trims the
// oldest entries so that the answer stays about 200 messages long, and builds
// the answer from the state. Anything it can't prove safe (a compaction, a
// rewind or branch, an unknown parent, more than 256 loose entries, a complete
// last line without its newline) falls back to the full read.
//
// The cache is one process-wide list under its own mutex, held only to take a
// state out or put one back, never during file I/O; a state belongs to one call
// at a time, so a second read of the same file during a read does a full read
// of its own, and the last to finish stores its state. Calls block; run them on
// the blocking pool, several at once if need be.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "claude/reader.h"

namespace tovix::claude {

inline constexpr std::size_t kCachedTranscripts = 4;
inline constexpr std::uint64_t kMaxAppendedBytes = 8'388'608;
inline constexpr std::size_t kMaxTrailingEntries = 256;
inline constexpr std::size_t kTailBytes = 64;

struct TranscriptState {
  std::size_t message_limit = kMessageLimit;  // a state with another value is discarded
  dev_t device = 0;
  ino_t inode = 0;
  // Bytes of the file covered: through the newline of the last complete line.
  std::uint64_t consumed = 0;
  std::string tail;  // the last kTailBytes bytes before `consumed` (fewer at a file's start)
  // The chain, oldest first; `offset` (the line's file offset) is the place in
  // file order.
  std::vector<PlacedEntry> chain;
  std::unordered_set<std::string> chain_uuids;
  std::optional<std::string> oldest_parent;  // parent of the oldest chain entry
  // Entries newer than the chain head that are not on the chain (they may join
  // it later), in file order; each has a uuid.
  std::vector<PlacedEntry> trailing;
  ToolResults tool_results;
  std::unordered_set<std::string> ended_tasks;
  bool truncated = false;
};

// Reads the transcript with a previous state (incrementally when the state is
// usable, else in full); gives the answer and the new state, or none when the
// file can't be cached (no chain, a complete last line without newline, ...).
// The error is the I/O error's text.
std::expected<std::pair<ClaudeHistory, std::optional<TranscriptState>>, std::string> read_claude_transcript(
    const std::filesystem::path& path, std::optional<TranscriptState> previous);

// The cached read; the only entry point for other modules.
std::expected<ClaudeHistory, std::string> load_transcript_cached(const std::filesystem::path& path);

// Empties the cache (tests).
void clear_transcript_cache();

}  // namespace tovix::claude
