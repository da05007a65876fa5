#pragma once
// Which Claude chats are open on this computer, from the live scan of a config
// folder (claude/live_scan.h): the chats its processes hold, each with its
// holder byte (agents::holder::kApp for the desktop app or another app,
// kTerminal for a terminal), plus, for each folder in which an app is starting
// a session whose chat isn't known yet, that folder's most recently active
// desktop chat.
//
// Both block (a live scan) and run on blocking threads.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "agents/agent.h"
#include "claude/live_scan.h"
#include "model/model.h"

namespace tovix::claude {

// The chats of `chats` that are open; none when the agent can't tell now: the
// scan failed (logged "[claude] can't tell which chats are open: {}") or the
// working folder of an app's new session couldn't be read.
std::optional<agents::OpenChats> open_claude_chats(const std::filesystem::path& folder,
                                                   const std::vector<model::ChatSummary>& chats,
                                                   agents::ProcessSnapshot& processes);
// The same over a scan already made.
agents::OpenChats open_chats_of(const LiveFolder& live, const std::vector<model::ChatSummary>& chats);

// Every chat the folder's processes hold, with its holder byte; at most 0.9 s
// old. Concurrent callers wait for one scan (the cache's lock is held during
// it). None when the scan failed (silently; the next call tries again).
std::optional<agents::OpenChats> claude_chat_states(const std::filesystem::path& folder);
// Tests only: claude_chat_states reads the time from `clock` (empty: the
// steady clock again).
void set_states_clock_for_tests(std::function<std::chrono::steady_clock::time_point()> clock);

// The holder bytes of the scan's chats.
agents::OpenChats holder_bytes(const LiveFolder& live);

}  // namespace tovix::claude
