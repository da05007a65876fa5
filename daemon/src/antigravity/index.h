#pragma once
// Antigravity's data folder and the phone's list of its conversations.
//
// The Antigravity CLI keeps everything in one folder: "conversation_summaries.db"
// with one row per conversation, a database per conversation under
// "conversations", presence lock files under "presence" and transcripts under
// "brain". This module names those paths, and reads the summaries database
// (read-only, agents/sqlite.h) into the phone's chat list.
//
// Conversation ids come from another program's database and end up in paths
// and in `agy`'s arguments, so only ids of 36 hexadecimal digits and "-"
// (is_conversation_id) are ever used; rows with other ids are skipped (logged
// once per id).
//
// Nothing is cached: every call opens the database again. Everything blocks;
// call it on the blocking pool. Any thread; each call has its own connection.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/sqlite.h"
#include "model/model.h"

namespace tovix::antigravity {

// TOVIX_ANTIGRAVITY_DIR as it is (even empty), else $HOME/.gemini/antigravity-cli
// (relative when HOME is unset).
std::filesystem::path antigravity_dir();
// The summaries database, "conversation_summaries.db" of the data folder.
std::filesystem::path summaries_db_path();
// "conversations/{id}.db": the conversation's own database.
std::filesystem::path conversation_db_path(std::string_view id);
// "presence/{id}.lock": the file the CLI locks while the conversation is open.
std::filesystem::path presence_lock_path(std::string_view id);
// "brain/{id}/.system_generated/logs/transcript_full.jsonl".
std::filesystem::path transcript_path(std::string_view id);

// 36 characters, each a hexadecimal digit (either case) or "-": the only ids
// that go into paths and arguments.
bool is_conversation_id(std::string_view id);

// One row of the summaries database.
struct AntigravitySummary {
  std::string conversation_id;
  std::string title;
  std::string preview;
  std::string status;  // "CASCADE_RUN_STATUS_RUNNING", ...; empty for NULL
  std::int64_t step_count = 0;
  std::optional<std::int64_t> last_modified_ms;  // none: missing or unreadable time
  std::optional<std::string> folder;             // the first workspace folder, absolute
  bool is_subagent = false;  // a non-empty parent conversation, or a nesting depth above 0
  bool operator==(const AntigravitySummary&) const = default;
};

// The column list of every summaries query, in map_summary_row's order.
inline constexpr std::string_view kSummaryColumns =
    "conversation_id, title, preview, step_count, last_modified_time, workspace_uris, status, "
    "parent_conversation_id, nesting_depth";

// The current row of a query over kSummaryColumns. NULLs read as empty texts,
// 0, no time, no folder; a value stored as another type than its column's
// (text, or integer for step_count and nesting_depth) makes the row unreadable:
// the error names the column.
std::expected<AntigravitySummary, std::string> map_summary_row(const agents::SqliteStatement& row);

// The phone's Antigravity chats, newest first: rows with a workspace folder that
// exists as a folder and lies neither in a temporary folder nor in the daemon's
// home, not sub-agents, with steps and a usable id; at most 30 per folder. Each
// "projectPath" is canonical; the title is the first line of the title, else of
// the preview, else "Antigravity chat"; "source" is "phone" for ids in
// "antigravity-phone-chats.json", else "terminal"; the store file is the
// conversation's transcript. Never fails: problems give a shorter or empty list.
std::vector<model::ChatSummary> list_antigravity_chats();

// The row of one conversation; none when there is no such row, the row is
// unreadable, the id isn't usable, or the database can't be read.
std::optional<AntigravitySummary> read_antigravity_summary(std::string_view id);

// Milliseconds of an RFC 3339 time (model::parse_rfc3339_seconds), with the
// first three digits of a fraction right after the seconds.
std::optional<std::int64_t> parse_antigravity_time(std::string_view text);
// The absolute path of a "file://" URI, percent-decoded (a "%" not followed by
// two hexadecimal digits stays); none for other URIs, invalid UTF-8, an empty
// or a relative path.
std::optional<std::string> file_uri_to_path(std::string_view uri);

}  // namespace tovix::antigravity
