#include "cursor/store.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>

#include <fmt/core.h>

#include "json/outside.h"
#include "json/pruned.h"
#include "log/log.h"
#include "log/outside_text.h"
#include "util/encoding.h"
#include "util/text.h"

namespace tovix::cursor {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kMetaQuery = "SELECT value FROM meta WHERE key = '0'";

std::atomic<std::size_t>& meta_limit() {
  static std::atomic<std::size_t> bytes{StoreLimits{}.meta_bytes};
  return bytes;
}
std::atomic<std::size_t>& blob_limit() {
  static std::atomic<std::size_t> bytes{StoreLimits{}.blob_bytes};
  return bytes;
}

// SQLite's length limit is an int.
int as_value_limit(std::size_t bytes) { return static_cast<int>(std::min<std::size_t>(bytes, INT_MAX)); }

// A varint at `pos`: at most 10 bytes, all inside the bytes; moves `pos`
// past it. Bits beyond 64 are dropped (nothing here needs them).
std::optional<std::uint64_t> read_varint(std::string_view bytes, std::size_t& pos) {
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= bytes.size()) return std::nullopt;
    const auto byte = static_cast<std::uint8_t>(bytes[pos++]);
    value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  return std::nullopt;
}

// Moves `pos` on by `count` when that many bytes are left.
bool skip_bytes(std::string_view bytes, std::size_t& pos, std::uint64_t count) {
  if (count > bytes.size() - pos) return false;
  pos += static_cast<std::size_t>(count);
  return true;
}

// Walks the root's fields from the start to exactly its end, handing the raw
// bytes of each message id (field 1, wire type 2) to `on_id`, which returns
// false to stop; false when the bytes aren't protocol buffers as Cursor
// writes them.
template <class OnId>
bool walk_root(std::string_view root, OnId&& on_id) {
  std::size_t pos = 0;
  while (pos < root.size()) {
    const auto key = read_varint(root, pos);
    if (!key) return false;
    switch (*key & 7) {
      case 0:
        if (!read_varint(root, pos)) return false;
        break;
      case 1:
        if (!skip_bytes(root, pos, 8)) return false;
        break;
      case 2: {
        const auto length = read_varint(root, pos);
        if (!length || *length > root.size() - pos) return false;
        const std::string_view field = root.substr(pos, static_cast<std::size_t>(*length));
        pos += field.size();
        if ((*key >> 3) == 1 && !on_id(field)) return true;
        break;
      }
      case 5:
        if (!skip_bytes(root, pos, 4)) return false;
        break;
      default:
        return false;
    }
  }
  return true;
}

// What the message readers look at in a message blob; the rest (Cursor keeps
// more there) is skipped unbuilt.
const json::Shape kPartShape{{{"type", nullptr},
                              {"text", nullptr},
                              {"toolCallId", nullptr},
                              {"toolName", nullptr},
                              {"args", nullptr},
                              {"result", nullptr},
                              {"image", nullptr},
                              {"mimeType", nullptr},
                              {"mediaType", nullptr}}};
const json::Shape kMessageShape{{{"role", nullptr}, {"content", &kPartShape}, {"providerOptions", nullptr}}};

// One blob lookup, what it found.
struct Blob {
  enum class Found { bytes, missing, too_long };
  Found found = Found::missing;
  std::string_view bytes;  // Found::bytes: valid until the reader's next load
  std::int64_t size = 0;   // Found::too_long: the blob's length
};

// One prepared blob lookup, run again for each id. The blob's length is
// asked of SQLite first (it knows it from the row's header) and its bytes
// only when they are within the limit: a longer blob is never loaded.
class BlobReader {
 public:
  explicit BlobReader(const agents::SqliteDb& db) : limit_(blob_limit()) {
    const std::string query = fmt::format(
        "SELECT CASE WHEN typeof(data) = 'blob' THEN length(data) END, "
        "CASE WHEN typeof(data) = 'blob' AND length(data) <= {} THEN data END FROM blobs WHERE id = ?1",
        limit_);
    if (auto stmt = db.prepare(query)) stmt_ = std::move(*stmt);
  }
  Blob load(std::string_view id) {
    if (!stmt_) return {};
    stmt_->reset();
    if (!stmt_->bind_text(1, id)) return {};
    auto row = stmt_->step();
    if (!row || !*row) return {};
    const auto size = stmt_->integer(0);
    if (!size) return {};  // not a BLOB
    if (auto bytes = stmt_->blob_view(1)) return {Blob::Found::bytes, *bytes, *size};
    if (static_cast<std::uint64_t>(*size) > limit_) return {Blob::Found::too_long, {}, *size};
    return {};
  }

 private:
  std::size_t limit_;
  std::optional<agents::SqliteStatement> stmt_;
};

}  // namespace

StoreLimits store_limits() { return StoreLimits{meta_limit().load(), blob_limit().load()}; }

void set_store_limits(StoreLimits limits) {
  meta_limit() = limits.meta_bytes;
  blob_limit() = limits.blob_bytes;
}

std::expected<agents::SqliteDb, std::string> open_store_read_only(const fs::path& store) {
  return agents::SqliteDb::open_read_only(store);
}

std::optional<json::Value> decode_store_meta(std::string_view hex_text) {
  const auto bytes = util::hex_decode_any_case(util::trim(hex_text));
  if (!bytes) return std::nullopt;
  auto meta = json::parse_outside(*bytes);
  if (!meta || !meta->is_object()) return std::nullopt;
  return meta;
}

std::expected<std::optional<std::string>, std::string> select_store_meta_text(const agents::SqliteDb& db) {
  auto stmt = db.prepare(kMetaQuery);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // SQLite can't tell a text's length without reading it, but its length
  // limit refuses a longer value from the row's header, before loading it:
  // the step fails. (Set after the prepare, which the limit holds too.)
  const int previous = db.set_value_limit(as_value_limit(meta_limit()));
  auto row = stmt->step();
  std::optional<std::string> text;
  if (row && *row) text = stmt->text(0);
  db.set_value_limit(previous);
  if (!row) return std::unexpected(std::move(row.error()));
  return text;
}

std::optional<json::Value> read_store_meta(const agents::SqliteDb& db) {
  auto text = select_store_meta_text(db);
  if (!text || !*text) return std::nullopt;
  return decode_store_meta(**text);
}

std::optional<std::string> load_blob(const agents::SqliteDb& db, std::string_view id) {
  BlobReader reader(db);
  const auto blob = reader.load(id);
  if (blob.found != Blob::Found::bytes) return std::nullopt;
  return std::string(blob.bytes);
}

std::expected<std::vector<std::string>, std::string> root_blob_ids(std::string_view root) {
  std::vector<std::string> ids;
  const bool read = walk_root(root, [&](std::string_view id) {
    ids.push_back(util::hex_encode(id));
    return true;
  });
  if (!read) return std::unexpected(std::string(kRootUnreadable));
  return ids;
}

std::expected<void, std::string> visit_root_blob(const agents::SqliteDb& db, const fs::path& store,
                                                 const EntryVisitor& visit) {
  const auto meta = read_store_meta(db);
  if (!meta) return std::unexpected(std::string(kMetaUnreadable));
  const auto root_id = meta->find("latestRootBlobId");
  if (root_id == meta->end() || !root_id->is_string()) return {};
  // The root stays in its own statement's buffer while the messages are read
  // through the other.
  BlobReader roots(db);
  const auto root = roots.load(root_id->get_ref<const std::string&>());
  if (root.found == Blob::Found::missing) return std::unexpected(std::string(kRootMissing));
  if (root.found == Blob::Found::too_long) return std::unexpected(std::string(kRootUnreadable));
  // Checked whole first, so that a root that turns out unreadable has
  // visited nothing; the ids themselves are never held, only walked again.
  if (!walk_root(root.bytes, [](std::string_view) { return true; })) {
    return std::unexpected(std::string(kRootUnreadable));
  }
  BlobReader messages(db);
  std::string id;
  walk_root(root.bytes, [&](std::string_view raw_id) {
    id = util::hex_encode(raw_id);
    const auto blob = messages.load(id);
    if (blob.found == Blob::Found::too_long) {
      log::err("{}[cursor] {}: message blob {} holds {} bytes, more than the {} read; left out\n",
               log::log_timestamp(), log::log_safe(store.string(), log::kLogLongTextLimit),
               log::log_safe(id, log::kLogLongTextLimit), blob.size, store_limits().blob_bytes);
    }
    if (blob.found != Blob::Found::bytes) return true;
    auto value = json::parse_outside_pruned(blob.bytes, kMessageShape);
    if (!value) return true;
    return visit(StoreEntry{std::move(id), std::move(*value)});
  });
  return {};
}

std::expected<std::vector<StoreEntry>, std::string> read_root_blob(const agents::SqliteDb& db, const fs::path& store) {
  std::vector<StoreEntry> entries;
  auto visited = visit_root_blob(db, store, [&](StoreEntry&& entry) {
    entries.push_back(std::move(entry));
    return true;
  });
  if (!visited) return std::unexpected(std::move(visited.error()));
  return entries;
}

std::expected<void, std::string> visit_store_entries(const fs::path& store, const EntryVisitor& visit) {
  auto db = open_store_read_only(store);
  if (!db) return std::unexpected(std::move(db.error()));
  return visit_root_blob(*db, store, visit);
}

std::expected<std::vector<StoreEntry>, std::string> read_store_entries(const fs::path& store) {
  auto db = open_store_read_only(store);
  if (!db) return std::unexpected(std::move(db.error()));
  return read_root_blob(*db, store);
}

}  // namespace tovix::cursor
