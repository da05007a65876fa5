#pragma once
// An Antigravity conversation's transcript as the phone's chat history.
//
// The CLI writes one JSON line per step ("brain/{id}/.system_generated/logs/
// transcript_full.jsonl"): user requests, planner responses with their tool
// calls, tool results (GENERIC steps) and system messages, each with its
// "step_index". Message ids are "s{n}": a step's own index for a user or
// assistant message, the index plus k for the k-th tool call of a planner
// response (the step that answers that call usually has that index). Indexes
// come from another program's file: an id whose sum would pass the 64-bit range
// is never made (that tool call is left out).
//
// Only the last 8 MiB of a transcript are read (the history is then marked
// truncated), once, through the bounded readers of outside files. Blocking;
// any thread; no state.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "agents/agent.h"
#include "json/value.h"

namespace tovix::antigravity {

// How much of a transcript's end is read.
inline constexpr std::uint64_t kTranscriptWindowBytes = 8 * 1024 * 1024;
// Tool inputs and outputs are cut to this many characters (and "…").
inline constexpr std::size_t kToolTextChars = 2000;

// The history: messages oldest first, no tasks, whether the last turn ended, and
// whether only the end was read. A transcript that doesn't exist is an empty
// chat; one that can't be read gives the system's error text.
std::expected<agents::ChatHistory, std::string> antigravity_transcript_items(const std::filesystem::path& path);

// "edit", "read", "search", "bash", "web", "agent" or "other" by the exact tool name.
std::string tool_kind_name(std::string_view name);
// The first of "CommandLine", "Path", "TargetFile", "AbsolutePath",
// "DirectoryPath", "SearchPath", "Query", "Pattern", "Url", "Prompt",
// "toolSummary" that holds a text, home-relative (first line, "~", 160
// characters); empty when none does or `args` isn't an object.
std::string tool_summary(const json::Value& args);

}  // namespace tovix::antigravity
