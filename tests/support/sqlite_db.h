#pragma once
// SQLite databases that tests and benchmarks write in place of an agent's:
// running statements and quoting texts. Header-only; needs SQLite, which the
// daemon library links.
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tovix::test {

// Runs SQL statements on a database file (created when missing); SQLite's
// error text, or none.
inline std::optional<std::string> run_sql(const std::filesystem::path& db, const std::string& statements) {
  sqlite3* raw = nullptr;
  if (sqlite3_open(db.c_str(), &raw) != SQLITE_OK) {
    std::string message = raw != nullptr ? sqlite3_errmsg(raw) : "can't open";
    sqlite3_close(raw);
    return message;
  }
  // The code under test may hold the database for a moment (a retry thread
  // reading it): wait for it as any other writer would.
  sqlite3_busy_timeout(raw, 5000);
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

}  // namespace tovix::test
