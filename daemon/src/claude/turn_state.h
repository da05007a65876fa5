#pragma once
// Two questions that need more than one entry but much less than a whole
// transcript: whether the chat's last turn is still open, and the messages that
// come before a given message (the phone scrolling back past the oldest one it
// holds). Neither keeps state; both block (file reads), any thread of the
// blocking pool. The turn state is cached by cached_turn_state (claude/file_caches.h).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "claude/reader.h"

namespace tovix::claude {

enum class TurnState {
  Open,       // the last turn hasn't ended: Claude Code is (or was, when it stopped) on it
  Ended,      // a final reply, an interruption by the user, or the desktop app's end-of-turn tool
  Undecided,  // no conversation entry tells
};

// Decided by the last five conversation entries (side chains left out) within
// the file's last 8 MiB. Never fails: an unreadable file is Undecided.
TurnState read_turn_state(const std::filesystem::path& path);

// The chat's history read back just far enough (200 messages beyond the
// message, at most 64 MiB), cut before the message with this id. None when no
// message of what was read has the id; the error is the I/O error's text.
std::expected<std::optional<ClaudeHistory>, std::string> read_messages_before(const std::filesystem::path& path,
                                                                              std::string_view message_id);

}  // namespace tovix::claude
