#pragma once
// A Codex chat's messages for the phone, read from the end of its rollout.
//
// Rollouts grow to many megabytes, so a load reads only the file's end (in
// windows of 1, 4, 16, 64 MiB until 200 messages are found), keeps what it read
// in a process-wide cache by path (32 paths), and the next load of a file that
// was only appended to reads just the new bytes, from the start of an
// unfinished last line (one that grows past the line limit is skipped to its
// end, once); when those are more than the last window, the file is read
// again from its end. A forked chat's history is
// completed with the messages of its base threads (up to 200 in all), and the
// phone pages back through older messages across the whole chain.
//
// Huge or hostile rollouts stay bounded: a compressed rollout is inflated up
// to a budget (rollout_read_limits), past which its history is the end of
// what was inflated, marked truncated; buffers above a few MiB wait for their
// share of one budget that all reads share (codex/outside.h).
//
// Each cache's mutex is held only for a lookup or a store, never while a file
// is read; two loads of one path may both read, and the later store wins.
// Histories are handed out as copies. Blocking; any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent.h"
#include "codex/rollout.h"

namespace tovix::codex {

// Messages found before a stop: a window may be enough once it holds this many.
inline constexpr std::size_t kWindowMessages = 200;
// An incrementally grown history keeps at most this many.
inline constexpr std::size_t kGrownMessages = 800;

// The chat's history from its rollout (plain or ".zst"), with the bases of a
// fork; the error is the I/O error's text.
std::expected<agents::ChatHistory, std::string> load_codex_history(const std::filesystem::path& rollout);

// The messages before `message_id` across the fork chain (tools still
// "running" shown as "completed"); none when the message can't be found; the
// error is the I/O error's text.
std::expected<std::optional<agents::ChatHistory>, std::string> earlier_codex_messages(
    const std::filesystem::path& rollout, std::string_view message_id);

// The messages of one base segment, read back from its end: its items when
// the read text holds any, else its raw records.
struct BaseSegmentRead {
  std::vector<model::Message> messages;
  std::vector<std::uint64_t> offsets;  // each message's line offset in the segment's file
  // The read reached the file's start and left no older messages out (raw
  // records of turns before the first item, or bytes past the inflation budget).
  bool from_start = false;
  bool using_raw = false;                        // the messages are raw records
  std::optional<std::uint64_t> last_turn_event;  // the offset of the newest turn event read
};
std::expected<BaseSegmentRead, std::string> read_base_segment(const RolloutSegment& segment);

// Prefixes every id with "b{level}." (nothing for level 0).
void label_base_ids(std::vector<model::Message>& messages, unsigned level);

// Forgets every cached history and page (tests and benchmarks).
void clear_codex_history_cache();

}  // namespace tovix::codex
