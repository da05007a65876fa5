#pragma once
// Codex's state database and the Codex chat list.
//
// Codex keeps one SQLite database in its home folder, "state_{generation}.sqlite",
// with a row per chat ("thread") and, when its desktop app is used, projects
// and their root folders. The daemon never writes it. Each call finds the
// database again (a Codex update that makes a higher generation is picked up
// at once), opens its own read-only connection (agents/sqlite.h: "mode=ro"
// while a "-wal" file exists, so that the rows Codex hasn't checkpointed yet
// are seen) and closes it at the end. No state is kept here apart from the
// phone-fork set, which codex/forks.h guards.
//
// Everything blocks (file system, SQLite with its 1-second busy wait): call it
// from the blocking pool or another blocking context.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/helpers.h"
#include "agents/sqlite.h"
#include "model/model.h"

namespace tovix::codex {

// The generation of a state database file name: "state_", an optional "+",
// decimal digits that fit 32 bits, ".sqlite"; none for any other name.
std::optional<std::uint32_t> state_db_generation(std::string_view file_name);

// The database of the highest generation in the Codex home folder; among equal
// generations ("state_5" and "state_05") the name last in byte order. None
// when the folder can't be listed or holds none.
std::optional<std::filesystem::path> find_codex_state_db();

// A read-only connection with the 1-second busy time-out, or SQLite's error.
std::expected<agents::SqliteDb, std::string> open_codex_db(const std::filesystem::path& path);

// What one pass over the threads table gave: the chats in row order, and the
// error that stopped it, if one did (the chats read before it are kept).
struct CodexThreads {
  std::vector<model::ChatSummary> chats;
  std::optional<std::string> error;  // "no Codex state database", or SQLite's text
};
// The listed threads: not a subagent's or a review's thread, not an "exec"
// run or a structured source, with a rollout file (plain or ".zst") that is a
// regular file; each with its title, model, times, archive flags, origin
// ("phone", "desktop", "terminal"), rollout as store path and project group.
CodexThreads list_codex_threads();

// The Codex agent's chat list: list_codex_threads's chats. When it stopped on
// an error while a database exists, one line "[codex] couldn't read the chat
// list: {}" goes to standard error; with no database nothing is said (Codex
// isn't used on this Mac). Never fails.
std::vector<model::ChatSummary> list_codex_chats();

// The thread's recorded rollout path, untrimmed; none when there is no
// database, no such row, or the value is NULL or blank; an error when the
// database can't be opened or queried.
std::expected<std::optional<std::string>, std::string> codex_rollout_path(std::string_view thread_id);
// The thread's recorded git branch (non-blank, untrimmed); none otherwise,
// errors included.
std::optional<std::string> codex_git_branch(std::string_view thread_id);
// The thread's (approval_mode, sandbox_policy) when both are texts, as stored;
// none otherwise, errors included.
std::optional<std::pair<std::string, std::string>> codex_thread_policies(std::string_view thread_id);

// The later modification time of a database and of its "-wal" file in ms
// (agents/helpers.h).
using agents::db_mtime_ms;

}  // namespace tovix::codex
