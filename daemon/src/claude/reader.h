#pragma once
// Reading one Claude Code transcript into what the phone shows of a chat: the
// messages of the chat's current branch, the background tasks still running by
// the history, whether the last turn is over, and whether older history was
// left out.
//
// The reader walks the file back from its end, follows the parent links from
// the newest conversation entry (ChainWalk), and stops once the chain gives 200
// messages over at least two turns, at the chain's start, or 64 MiB back from
// the end (a parent that never appears must not make it read a file of hundreds
// of megabytes). The chain machinery is shared with the page of older messages
// and the fork point (claude/turn_state.h, claude/lookup.h); the cached,
// incremental read that the Claude agent's read_chat uses is claude/cache.h.
//
// All calls block (file reads) and run on the blocking pool; a ChainWalk
// belongs to one call.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "claude/line_reader.h"
#include "claude/messages.h"
#include "claude/transcript.h"
#include "model/model.h"

namespace tovix::claude {

inline constexpr std::size_t kMessageLimit = 200;
// How far back from the end the full read and the page of older messages go.
inline constexpr std::uint64_t kDeepReadBytes = 67'108'864;

struct ClaudeHistory {
  std::vector<model::Message> messages;  // oldest first
  std::vector<model::Task> tasks;        // started and not ended by the history, oldest first
  bool finished = false;               // the newest turn is over
  bool truncated = false;              // older chain entries exist that the messages don't cover
};

// Counts the turns of a chain walked from its newest entry: every "user" or
// "assistant" entry, except command entries before the first one that isn't.
struct TurnCounter {
  std::size_t turns = 0;
  bool seen_turn = false;
  void add(const TranscriptEntry& entry);
};

struct ChainWalk {
  std::vector<PlacedEntry> entries;  // read so far, newest first, compacted
  std::unordered_map<std::string, std::size_t> uuid_index;  // non-empty "uuid" -> index
  ToolResults tool_results;                   // over every entry read
  std::unordered_set<std::string> ended_tasks;
  std::optional<std::size_t> head;            // newest chain entry; none until one is read
  std::vector<std::size_t> chain;             // from the head back through parents
  std::vector<bool> visited;                  // by entry index: on the chain (cycle guard)
  std::optional<std::string> pending_parent;  // awaited parent not read yet
  std::size_t message_count = 0;              // messages the chain's entries give
  TurnCounter turns;
  // The message id base to look for (entry_id_base form); when met, the
  // message count at that point, that entry's messages included.
  std::optional<std::string> target;
  std::optional<std::size_t> target_count;
  bool done = false;  // the chain reached its start or a cycle
};

// Adds an entry read backwards: its uuid, its tool results and ended tasks, the
// head when it is the first chain entry; then stores it compacted.
void index_tool_results(ChainWalk& walk, TranscriptEntry entry, std::uint64_t offset);
// Extends the chain as far as the entries read so far allow.
void follow_parent_chain(ChainWalk& walk);

// The result of a "tool_result" block, or none without a string "tool_use_id".
std::optional<ToolResult> tool_result_of(const json::Value& block, std::optional<std::string> task_id);
// The background task a "user" entry's tool result says it started.
std::optional<std::string> background_task_id_of(const TranscriptEntry& entry);
// Drops what the tool results map holds already: a "user" entry loses
// "toolUseResult" and its tool_result contents.
void compact_entry(TranscriptEntry& entry);
// Adds the results and ended tasks of one entry (index_tool_results' steps for
// entries that are not walked).
void note_results(const TranscriptEntry& entry, ToolResults& results, std::unordered_set<std::string>& ended);

// The answer from chain entries (oldest first): their messages, the tasks and
// finished rules, running tools stopped where no turn can still run them.
ClaudeHistory build_history(const std::vector<const PlacedEntry*>& chain, const ToolResults& results,
                            const std::unordered_set<std::string>& ended, bool truncated);
// The chain entries of a walk, oldest first.
std::vector<const PlacedEntry*> chain_oldest_first(const ChainWalk& walk);

// Reads lines back from the reader into the walk, following the chain, until
// the chain is complete (false: nothing older), `enough` holds, more than
// 64 MiB were read or the reader's read limit ended it (true: truncated), or
// the file's start (false). `on_line`,
// when given, sees each line and whether it parsed. The error is the I/O
// error's text.
std::expected<bool, std::string> walk_back(ChainWalk& walk, ReverseLineReader& reader,
                                          const std::function<bool(const ChainWalk&)>& enough,
                                          const std::function<void(std::string_view, bool)>& on_line = {});

// What the full read found, for the cache to keep.
struct FullRead {
  ClaudeHistory history;
  ChainWalk walk;
  std::uint64_t size = 0;  // the file's size when opened
  dev_t device = 0;
  ino_t inode = 0;
  std::size_t last_piece = 0;  // bytes after the file's last newline
  bool last_piece_parsed = false;
  TranscriptFile file;  // still open, to read the state's tail from
};

// The full read; the error is the I/O error's text.
std::expected<FullRead, std::string> read_transcript_full(const std::filesystem::path& path);

}  // namespace tovix::claude
