#include "cursor/store.h"

#include <cstdint>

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
constexpr std::string_view kBlobQuery = "SELECT data FROM blobs WHERE id = ?1";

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

// One prepared blob lookup, run again for each id.
class BlobReader {
 public:
  explicit BlobReader(const agents::SqliteDb& db) {
    if (auto stmt = db.prepare(kBlobQuery)) stmt_ = std::move(*stmt);
  }
  std::optional<std::string> load(std::string_view id) {
    const auto view = load_view(id);
    return view ? std::optional<std::string>(*view) : std::nullopt;
  }
  // The same without a copy: valid until the next load.
  std::optional<std::string_view> load_view(std::string_view id) {
    if (!stmt_) return std::nullopt;
    stmt_->reset();
    if (!stmt_->bind_text(1, id)) return std::nullopt;
    auto row = stmt_->step();
    if (!row || !*row) return std::nullopt;
    return stmt_->blob_view(0);
  }

 private:
  std::optional<agents::SqliteStatement> stmt_;
};

}  // namespace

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

std::optional<json::Value> read_store_meta(const agents::SqliteDb& db) {
  auto stmt = db.prepare(kMetaQuery);
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  const auto text = stmt->text(0);
  if (!text) return std::nullopt;
  return decode_store_meta(*text);
}

std::optional<std::string> load_blob(const agents::SqliteDb& db, std::string_view id) {
  return BlobReader(db).load(id);
}

std::expected<std::vector<std::string>, std::string> root_blob_ids(std::string_view root) {
  std::vector<std::string> ids;
  const auto unreadable = [] { return std::unexpected(std::string(kRootUnreadable)); };
  std::size_t pos = 0;
  while (pos < root.size()) {
    const auto key = read_varint(root, pos);
    if (!key) return unreadable();
    switch (*key & 7) {
      case 0:
        if (!read_varint(root, pos)) return unreadable();
        break;
      case 1:
        if (!skip_bytes(root, pos, 8)) return unreadable();
        break;
      case 2: {
        const auto length = read_varint(root, pos);
        if (!length || *length > root.size() - pos) return unreadable();
        if ((*key >> 3) == 1) ids.push_back(util::hex_encode(root.substr(pos, static_cast<std::size_t>(*length))));
        pos += static_cast<std::size_t>(*length);
        break;
      }
      case 5:
        if (!skip_bytes(root, pos, 4)) return unreadable();
        break;
      default:
        return unreadable();
    }
  }
  return ids;
}

std::expected<void, std::string> visit_root_blob(const agents::SqliteDb& db, const fs::path& store,
                                                 const EntryVisitor& visit) {
  const auto meta = read_store_meta(db);
  if (!meta) return std::unexpected(std::string(kMetaUnreadable));
  const auto root_id = meta->find("latestRootBlobId");
  if (root_id == meta->end() || !root_id->is_string()) return {};
  BlobReader blobs(db);
  const auto root = blobs.load(root_id->get_ref<const std::string&>());
  if (!root) return std::unexpected(std::string(kRootMissing));
  auto ids = root_blob_ids(*root);
  if (!ids) {
    // A root that Cursor would never write: shown as an empty chat, not as an
    // error that would keep the phone from the chat's other operations.
    log::err("{}[cursor] {}: {}\n", log::log_timestamp(), log::log_safe(store.string(), log::kLogLongTextLimit),
             ids.error());
    return {};
  }
  for (auto& id : *ids) {
    const auto data = blobs.load_view(id);
    if (!data) continue;
    auto value = json::parse_outside_pruned(*data, kMessageShape);
    if (!value) continue;
    if (!visit(StoreEntry{std::move(id), std::move(*value)})) break;
  }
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
