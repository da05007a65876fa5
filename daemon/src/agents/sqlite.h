#pragma once
// Access to the agents' own SQLite databases (Codex's state database, Cursor's
// chat stores, Antigravity's conversation index): an owned connection and an
// owned prepared statement over the C library, and the one way of opening
// another program's database.
//
// The other program may write its database while we read it, so every read
// open is read-only, never creates a file, and waits at most a second for a
// writer's lock. The one write the daemon makes to such a database (a Cursor
// chat's meta row, put back after a phone turn) has its own open below, used
// only after the caller has made sure that no other process holds the file. Connections are opened without SQLite's own mutex: each belongs to the
// one thread that opened it and is closed when dropped. Nothing is shared or
// cached; every call blocks (file system, locks).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace tovix::agents {

// How long a read waits for another process's write lock.
inline constexpr int kSqliteBusyMs = 1000;
// How long the one write waits for a lock.
inline constexpr int kSqliteWriteBusyMs = 2000;

class SqliteStatement {
 public:
  SqliteStatement() = default;
  SqliteStatement(SqliteStatement&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)) {}
  SqliteStatement& operator=(SqliteStatement&& o) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  ~SqliteStatement();

  // Binds a text to parameter `index` (1-based); the text is copied.
  std::expected<void, std::string> bind_text(int index, std::string_view text);
  // Makes the statement ready to run again with new bindings.
  void reset();
  // Steps to the next row: true for a row, false when the rows are done, or
  // SQLite's error text.
  std::expected<bool, std::string> step();

  int column_count() const;
  // The column's name as the statement gives it; "" when unknown.
  std::string column_name(int index) const;
  // Each column's position by name (a later column of the same name wins).
  std::unordered_map<std::string, int> column_positions() const;
  // The current row's value when it is stored as that type: a NULL or a value
  // of another storage class is none (no conversion).
  std::optional<std::string> text(int index) const;
  std::optional<std::int64_t> integer(int index) const;
  // The bytes of a value stored as a BLOB (a zero-length blob is an empty
  // string); none for any other storage class.
  std::optional<std::string> blob(int index) const;
  // The same without a copy: valid until the next step or reset.
  std::optional<std::string_view> blob_view(int index) const;
  // The current row's value is NULL.
  bool is_null(int index) const;

 private:
  friend class SqliteDb;
  explicit SqliteStatement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  std::string error_text(int code) const;

  sqlite3_stmt* stmt_ = nullptr;
};

class SqliteDb {
 public:
  SqliteDb() = default;
  SqliteDb(SqliteDb&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  SqliteDb& operator=(SqliteDb&& o) noexcept;
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;
  ~SqliteDb();

  // Opens the database for reading through a "file:" URI whose path has " ",
  // "#", "%" and "?" percent-encoded, with the flags read-only, URI and no
  // mutex and a busy time-out of kSqliteBusyMs:
  // - no "-wal" file beside it: "?immutable=1" (nothing can change under us);
  // - a "-wal" file: "?mode=ro", whose reads see the rows that still sit in
  //   the log; only when that can't read the schema (no write access to the
  //   shared-memory file, for one) "?immutable=1" as the fallback.
  // Each open reads the schema once, so that a file that isn't a database, or
  // one locked for longer than the time-out, fails here and not at the first
  // query. A path holding a NUL byte fails, and so does one that names
  // something other than a regular file ("{path} is not a regular file"; a
  // "-wal" file that isn't one is not read). The error is SQLite's text.
  static std::expected<SqliteDb, std::string> open_read_only(const std::filesystem::path& path);
  // Opens an existing database by its plain path (no URI) for reading and
  // writing, never creating it, without SQLite's mutex, with a busy time-out of
  // kSqliteWriteBusyMs. Refuses what isn't a regular file as open_read_only
  // does; otherwise the error is SQLite's text.
  static std::expected<SqliteDb, std::string> open_read_write(const std::filesystem::path& path);

  std::expected<SqliteStatement, std::string> prepare(std::string_view sql) const;

  // Caps the length in bytes of every text or blob value that this
  // connection's statements read (SQLite's length limit): SQLite checks it
  // against the row's header before it loads a value, so a longer value fails
  // its statement ("string or blob too big") without being read. Returns the
  // cap it replaces.
  int set_value_limit(int bytes) const;

 private:
  explicit SqliteDb(sqlite3* db) : db_(db) {}
  static std::expected<SqliteDb, std::string> open_uri(const std::string& uri);

  sqlite3* db_ = nullptr;
};

// The "file:" URI of a database path with the given query ("immutable=1").
std::string sqlite_file_uri(const std::filesystem::path& path, std::string_view query);

}  // namespace tovix::agents
