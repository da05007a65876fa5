#pragma once
// A Cursor chat's own SQLite store ("store.db" in the chat's folder), read and
// never written here: the meta row (the chat's settings and the id of its root
// blob) and the content-addressed blobs, walked from the root to the chat's
// message blobs in order.
//
//   meta:  key '0' -> hexadecimal text of a UTF-8 JSON object
//          ("latestRootBlobId", "name", "lastUsedModel", "mode", ...)
//   blobs: id (lowercase hexadecimal text) -> data (the blob's bytes)
//   root:  a protocol-buffers message; each field 1 of wire type 2 holds the
//          raw id of one message blob, in chat order
//
// Every function blocks (file system, SQLite) and keeps no state but the
// limits below: each call opens the store afresh (agents/sqlite.h: read-only,
// "?mode=ro" while a "-wal" file exists, else "?immutable=1") and closes it
// before it returns. Any thread; a connection belongs to the call that opened
// it.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/sqlite.h"
#include "json/value.h"

namespace tovix::cursor {

// One message blob of the chat: its id (lowercase hexadecimal) and its JSON,
// with only the members that the message readers look at: "role", "content"
// (its parts' "type", "text", "toolCallId", "toolName", "args", "result",
// "image", "mimeType", "mediaType") and "providerOptions".
struct StoreEntry {
  std::string blob_id;
  json::Value value;
};

inline constexpr std::string_view kMetaUnreadable = "the chat's meta isn't readable";
inline constexpr std::string_view kRootMissing = "the chat's root isn't in its store";
inline constexpr std::string_view kRootUnreadable = "the chat's root isn't readable";

// What a store may make a reader load. Cursor's own values are far below
// these; a longer one is never read (SQLite refuses it from the row's header),
// so that a damaged or planted store can't fill the daemon's memory.
struct StoreLimits {
  std::size_t meta_bytes = 1024 * 1024;       // the meta row's text; longer: kMetaUnreadable
  std::size_t blob_bytes = 16 * 1024 * 1024;  // one blob; a longer root is kRootUnreadable, a
                                              // longer message blob is left out (and logged)
};
StoreLimits store_limits();
// Replaces the limits of every later read (process-wide; tests lower them).
void set_store_limits(StoreLimits limits);

// The store opened read-only; SQLite's error text.
std::expected<agents::SqliteDb, std::string> open_store_read_only(const std::filesystem::path& store);

// The text of the meta row (key '0'), trimmed and hex-decoded (either case),
// as a JSON object; none for any failure (no row, not text, longer than the
// meta limit, bad hexadecimal, bad JSON, not an object).
std::optional<json::Value> read_store_meta(const agents::SqliteDb& db);
// The same from the row's text as stored (the decoding step alone).
std::optional<json::Value> decode_store_meta(std::string_view hex_text);
// The meta row's text as stored (hex); none when there is no row. A value past
// the meta cap fails the query without being loaded ("string or blob too big"),
// as do SQLite's own errors.
std::expected<std::optional<std::string>, std::string> select_store_meta_text(const agents::SqliteDb& db);

// The bytes of one blob; none when there is no such row, the value isn't a
// BLOB, it is longer than the blob limit, or SQLite fails.
std::optional<std::string> load_blob(const agents::SqliteDb& db, std::string_view id);

// The ids of the message blobs in a root blob, as lowercase hexadecimal, in
// order; kRootUnreadable when the bytes aren't protocol buffers as Cursor
// writes them (a key, varint or field that runs past the end, wire types 3, 4,
// 6 and 7, a varint of more than 10 bytes).
std::expected<std::vector<std::string>, std::string> root_blob_ids(std::string_view root);

// The chat's message blobs in order, each parsed as JSON (blobs that are
// missing or not JSON are left out; so are those past the blob limit, with a
// log line naming `store`). Errors: kMetaUnreadable, kRootMissing,
// kRootUnreadable. No "latestRootBlobId" is an empty chat.
std::expected<std::vector<StoreEntry>, std::string> read_root_blob(const agents::SqliteDb& db,
                                                                  const std::filesystem::path& store);
// The same entries handed to `visit` one at a time, in order, each dropped
// after its call; `visit` returns false to stop early. The walk itself keeps
// only the root blob (at most the blob limit) and the entry at hand, so a
// root that lists any number of ids costs no more memory than `visit` keeps.
// The same errors, before any entry is visited.
using EntryVisitor = std::function<bool(StoreEntry&&)>;
std::expected<void, std::string> visit_root_blob(const agents::SqliteDb& db, const std::filesystem::path& store,
                                                 const EntryVisitor& visit);

// Opens the store and reads or visits its entries: SQLite's error text or
// those above.
std::expected<std::vector<StoreEntry>, std::string> read_store_entries(const std::filesystem::path& store);
std::expected<void, std::string> visit_store_entries(const std::filesystem::path& store, const EntryVisitor& visit);

}  // namespace tovix::cursor
