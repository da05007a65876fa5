#pragma once
// The subset of Claude Code's transcript format that the daemon reads.
//
// A transcript is a JSON Lines file under the config folder's "projects"
// folder; Claude Code appends to it, the daemon only reads it. One line parses
// into one TranscriptEntry: a generic JSON value queried by key, where a missing
// key and a key of another JSON type both count as absent (the accessors below
// give that behaviour). Lines that are not JSON are skipped by every reader.
//
// Long lines are mostly pasted images: before a line of 1,024 bytes or more is
// parsed, base64 runs of over 1,024 characters that belong to an image block
// are cut out (strip_inline_image_data), so parsing stays cheap and an image
// block keeps its "type", "source"."type" and "media_type" for counting.
//
// Everything here is pure: no I/O, no shared state, any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.h"

namespace tovix::claude {

using TranscriptEntry = json::Value;

// --- typed access; anything missing or of another type is absent ---

// The member `key` of an object, or nullptr.
const json::Value* member(const json::Value& value, std::string_view key);
std::optional<std::string_view> string_member(const json::Value& value, std::string_view key);
// True only for the boolean true.
bool true_member(const json::Value& value, std::string_view key);
// The member when it is an object / an array, else nullptr.
const json::Value* object_member(const json::Value& value, std::string_view key);
const json::Value* array_member(const json::Value& value, std::string_view key);

// "message"."content" (any type), or nullptr.
const json::Value* message_content(const TranscriptEntry& entry);
// The text of a content value: the string itself, or the "text" string of the
// first block that has one; empty when there is none.
std::string_view content_text(const json::Value* content);
// The text of an entry: content_text of "message"."content".
std::string_view entry_text(const TranscriptEntry& entry);

// --- recognised texts ---

inline constexpr std::string_view kInterruptedPrefix = "[Request interrupted";
inline constexpr std::string_view kCrossSessionTag = "<cross-session-message";
inline constexpr std::string_view kCrossSessionClose = "</cross-session-message>";
inline constexpr std::string_view kWrapUpTool = "mcp__ccd_turn__wrap_up";
inline constexpr std::string_view kNoResponse = "No response requested.";
inline constexpr std::string_view kSyntheticModel = "<synthetic>";

// The text starts with a command echo prefix ("<command-name>", "<bash-stdout>", ...).
bool starts_with_command_prefix(std::string_view text);
// The text starts with a wake-up tag ("<task-notification>", "<scheduled-task", ...).
bool starts_with_wake_tag(std::string_view text);

// --- line machinery ---

// The line with long inline base64 image data emptied; the input itself when
// nothing is cut (always for lines under 1,024 bytes).
std::string_view strip_inline_image_data(std::string_view line, std::string& storage);
// strip_inline_image_data, then a JSON parse; none for a line that doesn't
// parse (an empty line included).
std::optional<TranscriptEntry> parse_transcript_line(std::string_view line);

// An entry of a byte range, with the byte offset of its line's start.
struct PlacedEntry {
  TranscriptEntry entry;
  std::uint64_t offset = 0;
  // How many messages the entry gives, once it is on a chain (the count never
  // depends on tool results, so readers that keep a chain count each entry once).
  std::size_t messages = 0;
};
// Splits `bytes` at each newline (a last piece without one included) and gives
// the entries that parse, in order; `base` is the file offset of bytes[0].
std::vector<PlacedEntry> parse_transcript_lines(std::string_view bytes, std::uint64_t base = 0);

// (media type, base64 data) of an image block whose source is base64.
std::optional<std::pair<std::string, std::string>> base64_image_of(const json::Value& block);

// --- predicates on one entry ---

bool is_command_entry(const TranscriptEntry& entry);
// The text after leading system-reminder blocks (an unclosed one stays).
std::string_view strip_system_reminders(std::string_view text);
// "user" or "assistant" and not a sidechain entry.
bool is_chain_entry(const TranscriptEntry& entry);
// "parentUuid", else "logicalParentUuid" (the entry before a compaction).
std::optional<std::string_view> parent_uuid_of(const TranscriptEntry& entry);
bool is_turn_end(const TranscriptEntry& entry);
// The "attachment" object of a queued command, or nullptr.
const json::Value* queued_command_of(const TranscriptEntry& entry);
// The prompt a person queued while Claude was busy, or nullptr.
const json::Value* queued_prompt_of(const TranscriptEntry& entry);

struct CrossSessionOrigin {
  const json::Value* origin = nullptr;   // the "origin" object, or nullptr
  const json::Value* content = nullptr;  // the content (string or blocks), or nullptr
  bool is_cross_session = false;
};
CrossSessionOrigin cross_session_origin(const TranscriptEntry& entry);

bool is_user_prompt(const TranscriptEntry& entry);
// The "tool_use_id" strings of the entry's tool_result blocks.
std::vector<std::string_view> tool_result_ids(const TranscriptEntry& entry);
// Whether the entry calls the end-of-turn tool under one of these ids.
bool calls_wrap_up_among(const TranscriptEntry& entry, const std::vector<std::string_view>& ids);
bool is_wake_entry(const TranscriptEntry& entry);

// The id that a message's id is built from: the entry's "uuid" when it is a
// non-empty string; otherwise "@" and the byte offset of the entry's line, so
// that entries without one never share message ids.
std::string entry_id_base(const TranscriptEntry& entry, std::uint64_t offset);
// The offset named by an id base of the "@{offset}" form.
std::optional<std::uint64_t> offset_of_id_base(std::string_view base);

}  // namespace tovix::claude
