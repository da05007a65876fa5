#pragma once
// What Codex keeps in its home folder, for tests and benchmarks that write a
// Codex home of their own: the tables of its state database that the daemon
// reads, and compressed rollouts. Header-only; needs SQLite and zstd, which the
// daemon library links.
#include <zstd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/sqlite_db.h"

namespace tovix::test {

// The columns of Codex's threads table that the daemon reads (the real table
// has many more), and its project tables.
inline constexpr const char* kCodexThreadsTable =
    "CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT, cwd TEXT, thread_source TEXT, source TEXT,"
    " name TEXT, title TEXT, first_user_message TEXT, preview TEXT, archived INTEGER, originator TEXT,"
    " project_id TEXT, model TEXT, reasoning_effort TEXT, created_at_ms INTEGER, created_at INTEGER,"
    " updated_at_ms INTEGER, updated_at INTEGER, git_branch TEXT, approval_mode TEXT, sandbox_policy TEXT);";
inline constexpr const char* kCodexProjectTables =
    "CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT, position INTEGER);"
    "CREATE TABLE project_roots (project_id TEXT, position INTEGER, path TEXT);";

// The text compressed with zstd (level 1).
inline std::string zstd_compress(std::string_view text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 1);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

}  // namespace tovix::test
