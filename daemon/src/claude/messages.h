#pragma once
// Claude Code transcript entries as the phone's messages: prompts, replies,
// tool calls, messages from other chats, wake-ups, queued prompts and the
// desktop app's end-of-turn summary. Also the classification of Claude tool
// names and the one-line detail of a tool call, which live tool events use too.
//
// Pure functions of their input (the one lookup is the process-wide record of
// relayed messages, claude/relayed.h); any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "claude/transcript.h"
#include "model/model.h"

namespace tovix::claude {

// One tool call's result, by the call's id.
struct ToolResult {
  std::string text;                    // at most 2,000 characters and "…"
  std::optional<std::string> task_id;  // the background task that the call started
  std::uint64_t images = 0;            // base64 image blocks of the result
  bool failed = false;
};
using ToolResults = std::unordered_map<std::string, ToolResult>;

// The messages of one entry (usually none or one; an "assistant" entry gives
// one per text or tool block). `id_base` is entry_id_base of the entry: the
// message ids are "{id_base}:{block index}".
std::vector<model::Message> transcript_to_messages(const TranscriptEntry& entry, std::string_view id_base,
                                                 const ToolResults& results);
// How many messages transcript_to_messages gives. It never depends on the tool
// results (a tool call is one message whether or not its result came).
std::size_t count_messages(const TranscriptEntry& entry, const ToolResults& results);

// A "user" message from a content value (string or blocks), or none for an
// interruption, a command echo, a wake-up tag, or nothing to show.
std::optional<model::Message> user_message(std::string_view id_base, const json::Value* content,
                                         std::optional<std::string> at);

// "agent", "search", "web", "edit", "bash", "read" or "other".
std::string_view claude_tool_kind(std::string_view name);
// The first of "file_path", "command", "pattern", "path", "url", "query",
// "description", "prompt" that is a string, home-relative; else empty.
std::string tool_input_summary(const json::Value& input);
// The end-of-turn call's "recap" and "ask" (those not blank), joined by a blank line.
std::string wrap_up_text(const json::Value& input);
// The end-of-turn call's buttons: "actions" items with a non-blank label and message.
std::vector<model::Action> parse_actions(const json::Value& input);

}  // namespace tovix::claude
