#pragma once
// A Cursor chat's message blobs (cursor/store.h) as the phone's messages:
// user queries with their time stamps and image counts, assistant texts, tool
// calls with their results, and whether the chat's last turn has ended. The
// tool names and summaries here also label the live tool events of a turn.
//
// The functions that take a store path open it (blocking, no state kept);
// the others are pure. Any thread.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent.h"
#include "cursor/store.h"
#include "json/value.h"
#include "lib/args.h"

namespace tovix::cursor {

// How much of a chat one read keeps: its newest messages, at most `messages`
// of them and, past the newest one, at most about `bytes` of their texts. The
// phone is shown the newest 200 (a page, a watch stream's reset) and pages
// back 200 at a time; a chat with more than a window's worth is read as
// `truncated`, so that a store listing any number of message blobs costs a
// bounded amount of memory.
struct HistoryWindow {
  std::size_t messages = 400;
  std::size_t bytes = 32 * 1024 * 1024;
};

// The chat's newest messages, oldest first (`turn_over` from
// last_turn_ended; no tasks; `truncated` when older ones were left out).
// Errors: SQLite's text, or a store reading error.
std::expected<agents::ChatHistory, std::string> read_cursor_messages(const std::filesystem::path& store,
                                                                     const HistoryWindow& window = {});
// The newest messages before the first message whose id is `message_id`, as
// they stand in the whole chat (tool results that came later included); none
// when no message has that id.
std::expected<std::optional<agents::ChatHistory>, std::string> read_cursor_messages_before(
    const std::filesystem::path& store, std::string_view message_id, const HistoryWindow& window = {});
// The same for entries already read.
agents::ChatHistory cursor_messages(const std::vector<StoreEntry>& entries, const HistoryWindow& window = {});

// Whether the chat's last turn is still open; none when the store can't be read.
std::optional<bool> cursor_chat_running(const std::filesystem::path& store);
// The chat's first user query; none when there is none or the store can't be read.
std::optional<std::string> first_user_query(const std::filesystem::path& store);
// The images of the user message whose blob id begins with `message_id`;
// none when there is no such message; SQLite's or the store's error text.
std::expected<std::optional<std::vector<core::ImageArg>>, std::string> find_user_message_images(
    const std::filesystem::path& store, std::string_view message_id);

// "read", "search", "edit", "bash", "web", "agent" or "other".
std::string_view tool_kind(std::string_view name);
// The first text of "command", "path", "file_path", "target_file", "pattern",
// "glob_pattern", "url", "query", "search_term", "description", "prompt", as
// a home-relative first line of at most 160 characters ("" when none).
std::string tool_call_summary(const json::Value& args);
// The "user_query" text of a user message (the first content part whose text
// holds the tag); none otherwise.
std::optional<std::string> user_query_text(const json::Value& message);
// The trimmed text between "<{tag}>" and the next "</{tag}>"; none when either
// tag is missing.
std::optional<std::string> tag_text(std::string_view text, std::string_view tag);
// Whether the chat's last turn has ended, from its last entry that isn't a
// "system" message.
bool last_turn_ended(const std::vector<StoreEntry>& entries);
// The image of an "image" content part: its "mimeType", else "mediaType",
// else "image/png"; its data as given, or its "hex" as base64.
std::optional<core::ImageArg> part_image(const json::Value& part);
// Cursor's user time stamp ("Tuesday, Jan 6, 2026, 3:04 PM (UTC+1)") in
// RFC 3339 form ("2026-01-06T15:04:00+01:00"); none when it doesn't have
// exactly that shape, or names a day the month doesn't have.
std::optional<std::string> cursor_time_stamp(std::string_view text);

}  // namespace tovix::cursor
