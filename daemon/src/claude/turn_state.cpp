/*
 * Answers two questions by reading a transcript backwards from its end. read_turn_state keeps up
 * to five chain entries and lets the newest non-command one decide. read_messages_before walks the
 * chain back with walk_back until enough messages past the target are read, builds the history,
 * then cuts it before the target message. Neither keeps anything between calls.
 */
#include "claude/turn_state.h"

#include <algorithm>
#include <vector>

#include "claude/tail.h"
#include "model/history.h"

namespace tovix::claude {
namespace {

constexpr std::size_t kTurnStateEntries = 5;
constexpr std::size_t kInterruptedMinBytes = 20;

}  // namespace

TurnState read_turn_state(const std::filesystem::path& path) {
  auto file = open_transcript(path);
  if (!file) return TurnState::Undecided;
  ReverseLineReader reader(*file, reverse_limits(kTailScanBytes));
  std::vector<TranscriptEntry> kept;  // newest first
  // The scan stops at five kept entries or once the reader has taken more than kTailScanBytes. An
  // absent line or an empty inner value from next() also ends it.
  while (kept.size() < kTurnStateEntries && reader.taken() <= kTailScanBytes) {
    auto line = reader.next();
    if (!line || !*line) break;
    auto entry = parse_transcript_line(**line);
    if (entry && is_chain_entry(*entry)) kept.push_back(std::move(*entry));
  }
  if (kept.empty()) return TurnState::Undecided;

  // Command echo entries are skipped, so the newest entry that is not a command decides. When
  // every kept entry is a command, the turn counts as Open.
  std::size_t i = 0;
  while (i < kept.size() && is_command_entry(kept[i])) ++i;
  if (i == kept.size()) return TurnState::Open;
  const TranscriptEntry& newest = kept[i];
  if (is_turn_end(newest)) return TurnState::Ended;
  if (string_member(newest, "type") != "user") return TurnState::Open;
  const std::string_view text = entry_text(newest);
  // Text starting with kInterruptedPrefix ends the turn only when it is at least 20 bytes long.
  if (text.size() >= kInterruptedMinBytes && text.starts_with(kInterruptedPrefix)) return TurnState::Ended;
  const auto ids = tool_result_ids(newest);
  // Since kept is newest first, kept[i + 1] is the entry before the tool results. The turn ends
  // only if that entry called the wrap-up tool under one of their ids. With no older entry kept,
  // the turn stays Open.
  if (!ids.empty() && i + 1 < kept.size()) {
    return calls_wrap_up_among(kept[i + 1], ids) ? TurnState::Ended : TurnState::Open;
  }
  return TurnState::Open;
}

std::expected<std::optional<ClaudeHistory>, std::string> read_messages_before(const std::filesystem::path& path,
                                                                              std::string_view message_id) {
  ChainWalk walk;
  // The part before the last colon is the id base the walk looks for. For example, "abc:2" targets
  // "abc", and an id with no colon is used whole.
  const std::size_t colon = message_id.rfind(':');
  walk.target = std::string(colon == std::string_view::npos ? message_id : message_id.substr(0, colon));

  auto file = open_transcript(path);
  if (!file) return std::unexpected(file.error().message);
  ReverseLineReader reader(*file, reverse_limits(kDeepReadBytes));
  // The walk has read enough once it has found the target and counted kMessageLimit more messages
  // past the target's count.
  const auto enough = [](const ChainWalk& w) {
    return w.target_count && w.message_count >= *w.target_count + kMessageLimit;
  };
  auto truncated = walk_back(walk, reader, enough);
  if (!truncated) return std::unexpected(std::move(truncated.error()));
  ClaudeHistory history = build_history(chain_oldest_first(walk), walk.tool_results, walk.ended_tasks, *truncated);
  auto before = model::messages_before(std::move(history.messages), message_id);
  // No message that was read has this id; that gives none rather than an error.
  if (!before) return std::optional<ClaudeHistory>();
  history.messages = std::move(*before);
  return std::optional<ClaudeHistory>(std::move(history));
}

}  // namespace tovix::claude
