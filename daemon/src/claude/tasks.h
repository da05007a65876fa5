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

// "command" (bash, powershell, local_bash), "subagent" (task, agent,
// local_agent, remote_agent), "monitor" (monitor, monitor_ws, monitor_mcp) or
// "other", from Claude Code's task type, case ignored.
std::string_view task_kind(std::string_view type);

// Adds the ids of background tasks that the entry shows as ended. An
// "assistant" entry: the input "task_id" (else "shell_id") of each KillShell,
// TaskStop or KillBash call, and nothing else. Any other entry: in every string
// anywhere inside it, each <task-notification> block (up to its closing tag, or
// to the next block or the end without one) whose "status" isn't "running" (no
// status counts as ended) adds its "task-id" and its "tool-use-id".
void collect_ended_task_ids(const TranscriptEntry& entry, std::unordered_set<std::string>& ended);

// The trimmed content of the first <name>…</name> of the text; none when
// there is none or it is blank.
std::optional<std::string_view> tag_text(std::string_view text, std::string_view name);


}  // namespace tovix::claude
