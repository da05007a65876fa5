#pragma once
// What Codex keeps in its home folder, for tests and benchmarks that write a
// Codex home of their own: the tables of its state database that the daemon
// reads, and compressed rollouts. Header-only; needs SQLite and zstd, which the
// daemon library links.
#include <sqlite3.h>
#include <zstd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// Runs SQL statements on a database file (created when missing); SQLite's
// error text, or none.
inline std::optional<std::string> run_sql(const std::filesystem::path& db, const std::string& statements) {
  sqlite3* raw = nullptr;
  if (sqlite3_open(db.c_str(), &raw) != SQLITE_OK) {
    std::string message = raw != nullptr ? sqlite3_errmsg(raw) : "can't open";
    sqlite3_close(raw);
    return message;
  }
  char* error = nullptr;
  const int rc = sqlite3_exec(raw, statements.c_str(), nullptr, nullptr, &error);
  std::optional<std::string> message;
  if (rc != SQLITE_OK) message = error != nullptr ? error : "error";
  sqlite3_free(error);
  sqlite3_close(raw);
  return message;
}

// A SQL literal: 'text' with its quotes doubled, or NULL.
inline std::string sql_text(const std::optional<std::string>& text) {
  if (!text) return "NULL";
  std::string out = "'";
  for (char c : *text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// The text compressed with zstd (level 1).
inline std::string zstd_compress(std::string_view text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 1);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

}  // namespace tovix::test
