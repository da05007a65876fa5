#pragma once
// What a Claude Code transcript says about background tasks: the kind of task a
// tool starts, and which tasks have ended. Pure; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "claude/transcript.h"

namespace tovix::claude {

// "command" (bash, powershell, local_bash), "subagent" (task, agent), "monitor"
// (monitor, monitor_ws) or "other", from the lower-cased tool name.
std::string_view task_kind(std::string_view tool_name);

// Adds the ids of background tasks that the entry ends: for an "assistant"
// entry, the input "task_id" (else "shell_id") of each KillShell, TaskStop or
// KillBash call; for a "user" entry, the "task-id" and "tool-use-id" of each
// <task-notification> block of its text whose "status" is present and not "running".
void parse_task_notification(const TranscriptEntry& entry, std::unordered_set<std::string>& ended);

// Unix seconds of "YYYY-MM-DDTHH:MM:SS", an optional fraction (digits and dots,
// ignored), then nothing, "Z", or "+HH", "+HH:MM", "+HHMM" (or "-"); none when malformed.
std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text);

}  // namespace tovix::claude
