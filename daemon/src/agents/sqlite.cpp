/*
 * Wraps SQLite's C handles in move-only owners that finalize or close on drop, and opens other
 * programs' databases. open_read_only refuses anything but a regular file, tries a "mode=ro" URI
 * when a "-wal" file exists, and falls back to "immutable=1". open_uri sets the busy time-out and
 * forces a schema read, so a bad file fails at the open. prepare hands out statements whose
 * accessors return a value only when the column's storage class matches. Errors come back as
 * SQLite's message text.
 */
#include "agents/sqlite.h"

#include <sqlite3.h>

#include <climits>
#include <system_error>

#include "agents/helpers.h"
#include "agents/collections.h"

namespace tovix::agents {
namespace fs = std::filesystem;

// Finalizes the held statement before taking the other's, and leaves the source empty so its
// destructor does nothing; moving into itself changes nothing.
SqliteStatement& SqliteStatement::operator=(SqliteStatement&& o) noexcept {
  if (this != &o) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(o.stmt_, nullptr);
  }
  return *this;
}

SqliteStatement::~SqliteStatement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// sqlite3_errmsg describes the connection's latest error, which may belong to another call, so it
// is used only when the connection's current code equals `code`; otherwise, and with no handle,
// the generic text for the code.
std::string SqliteStatement::error_text(int code) const {
  sqlite3* db = stmt_ != nullptr ? sqlite3_db_handle(stmt_) : nullptr;
  if (db != nullptr && sqlite3_errcode(db) == code) return sqlite3_errmsg(db);
  return sqlite3_errstr(code);
}

std::expected<void, std::string> SqliteStatement::bind_text(int index, std::string_view text) {
  // sqlite3_bind_text takes an int length, so a longer view is refused before the cast, in
  // SQLite's own wording. SQLITE_TRANSIENT makes SQLite copy the bytes, so `text` need not outlive
  // the call.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(std::string("string or blob too big"));
  const int rc = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(error_text(rc));
  return {};
}

void SqliteStatement::reset() {
  sqlite3_reset(stmt_);
  // Clearing sets every parameter back to NULL, so a value bound for an earlier run never carries
  // over.
  sqlite3_clear_bindings(stmt_);
}

std::expected<bool, std::string> SqliteStatement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_text(rc));
}

int SqliteStatement::column_count() const { return sqlite3_column_count(stmt_); }

std::string SqliteStatement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? std::string(name) : std::string();
}

std::unordered_map<std::string, int> SqliteStatement::column_positions() const {
  std::unordered_map<std::string, int> positions;
  const int count = column_count();
  // Example: columns "id", "name", "id" map "id" to 2.
  for (int i = 0; i < count; ++i) positions[column_name(i)] = i;
  return positions;
}

std::optional<std::string> SqliteStatement::text(int index) const {
  // The type is checked first because sqlite3_column_text would convert a non-text value. The size
  // is read after the text pointer, so it matches that text; a null pointer for a TEXT value
  // yields "".
  if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) return std::nullopt;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  if (bytes == nullptr) return std::string();
  return std::string(bytes, static_cast<std::size_t>(size));
}

std::optional<std::int64_t> SqliteStatement::integer(int index) const {
  if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) return std::nullopt;
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

std::optional<std::string_view> SqliteStatement::blob_view(int index) const {
  if (sqlite3_column_type(stmt_, index) != SQLITE_BLOB) return std::nullopt;
  const void* bytes = sqlite3_column_blob(stmt_, index);
  const int size = sqlite3_column_bytes(stmt_, index);
  // A zero-length blob can come back as a null pointer; it still yields an empty view, not none,
  // so "stored as BLOB" stays distinct from "another type".
  if (bytes == nullptr || size <= 0) return std::string_view();
  return std::string_view(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

std::optional<std::string> SqliteStatement::blob(int index) const {
  // The bytes are copied at once, so the result outlives the next step or reset.
  const auto view = blob_view(index);
  return view ? std::optional<std::string>(*view) : std::nullopt;
}

bool SqliteStatement::is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

SqliteDb& SqliteDb::operator=(SqliteDb&& o) noexcept {
  if (this != &o) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

SqliteDb::~SqliteDb() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

std::string sqlite_file_uri(const fs::path& path, std::string_view query) {
  // Example: "/a b/c.db" with "mode=ro" gives "file:/a%20b/c.db?mode=ro".
  std::string uri = "file:" + percent_encode_path(path.native());
  uri += '?';
  uri += query;
  return uri;
}

std::expected<SqliteDb, std::string> SqliteDb::open_uri(const std::string& uri) {
  sqlite3* raw = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file fails instead of being created; NOMUTEX relies on
  // each connection staying on the thread that opened it.
  const int rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  // Wrapped before rc is checked, so a handle SQLite returns even on failure is closed when `db`
  // is dropped.
  SqliteDb db(raw);
  if (rc != SQLITE_OK) {
    // raw is null when SQLite couldn't allocate a handle; then only the code's generic text is
    // available.
    return std::unexpected(raw != nullptr ? std::string(sqlite3_errmsg(raw)) : std::string(sqlite3_errstr(rc)));
  }
  const int busy = sqlite3_busy_timeout(raw, kSqliteBusyMs);
  if (busy != SQLITE_OK) return std::unexpected(std::string(sqlite3_errmsg(raw)));
  // SQLite opens lazily: reading the schema here makes a file that isn't a
  // database, or one that can't be read in this mode, fail at the open.
  auto probe = db.prepare("SELECT count(*) FROM sqlite_master");
  if (!probe) return std::unexpected(std::move(probe.error()));
  // One step makes SQLite read the schema; the count itself is not used.
  if (auto row = probe->step(); !row) return std::unexpected(std::move(row.error()));
  return db;
}

namespace {

// A pipe or a device in a database's place would block SQLite's open (or its
// first read) for good: only regular files are opened. The error, if any.
std::optional<std::string> refuse_unopenable(const fs::path& path) {
  // c_str() would end at the NUL and open a shorter path, so such a path is refused.
  if (path.native().find('\0') != std::string::npos) return std::string("path holds a NUL byte");
  std::error_code ec;
  // A status error such as a missing file is not refused here; SQLite reports it. fs::status
  // follows symlinks, so a link to a regular file passes.
  if (const auto status = fs::status(path, ec); !ec && status.type() != fs::file_type::regular) {
    return path.string() + " is not a regular file";
  }
  return std::nullopt;
}

}  // namespace

std::expected<SqliteDb, std::string> SqliteDb::open_read_only(const fs::path& path) {
  if (auto refused = refuse_unopenable(path)) return std::unexpected(std::move(*refused));
  std::error_code ec;
  const auto wal = fs::status(path_with_suffix(path, "-wal"), ec);
  // Only a regular "-wal" file leads to mode=ro; a missing one or a status error goes straight to
  // immutable=1.
  if (!ec && wal.type() == fs::file_type::regular) {
    auto live = open_uri(sqlite_file_uri(path, "mode=ro"));
    // Any mode=ro failure, not only a schema read, falls through to immutable=1, and its error
    // text is dropped.
    if (live) return live;
  }
  return open_uri(sqlite_file_uri(path, "immutable=1"));
}

std::expected<SqliteDb, std::string> SqliteDb::open_read_write(const fs::path& path) {
  if (auto refused = refuse_unopenable(path)) return std::unexpected(std::move(*refused));
  sqlite3* raw = nullptr;
  // The plain path is opened without the URI flag and without CREATE; unlike open_uri, no schema
  // read checks the file here.
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  SqliteDb db(raw);
  if (rc != SQLITE_OK) {
    return std::unexpected(raw != nullptr ? std::string(sqlite3_errmsg(raw)) : std::string(sqlite3_errstr(rc)));
  }
  if (sqlite3_busy_timeout(raw, kSqliteWriteBusyMs) != SQLITE_OK) return std::unexpected(std::string(sqlite3_errmsg(raw)));
  return db;
}

std::expected<SqliteStatement, std::string> SqliteDb::prepare(std::string_view sql) const {
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(std::string("statement too long"));
  sqlite3_stmt* stmt = nullptr;
  // The tail pointer is null, so any text after the first statement is ignored.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt != nullptr) sqlite3_finalize(stmt);
    return std::unexpected(std::string(sqlite3_errmsg(db_)));
  }
  // SQLite returns OK with no statement for SQL that holds only blanks or comments.
  if (stmt == nullptr) return std::unexpected(std::string("empty statement"));
  return SqliteStatement(stmt);
}

// A negative `bytes` leaves the cap unchanged and only returns it.
int SqliteDb::set_value_limit(int bytes) const { return sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, bytes); }

}  // namespace tovix::agents
