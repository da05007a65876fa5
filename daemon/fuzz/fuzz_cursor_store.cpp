// Reads arbitrary bytes as a Cursor chat store, as a chat folder may hold
// one: a root blob (its protocol-buffers walk) and message blobs (their JSON),
// written into a small SQLite store with a meta row, and read as the daemon
// reads a chat: its entries, its messages (whole, in a small window, and paged
// back from a message), whether it runs, its first query and its images, with
// small limits so that short inputs meet them. Whatever the bytes, nothing may
// crash, and the readers must agree: a readable root followed by a list of
// ids lists both; every read of a store gives its error or none of them does;
// a window holds the newest messages of the whole chat as the whole chat
// shows them; a page back holds the messages before the one it names.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "agents/agent.h"
#include "cursor/messages.h"
#include "cursor/store.h"
#include "json/value.h"
#include "util/encoding.h"
#include "fuzz_support.h"

namespace {

namespace fs = std::filesystem;
using namespace tovix;

using fuzz::check;

// Parts of the input: the root blob, then the message blobs.
constexpr std::string_view kSeparator = "\n--\n";
// Message blob n (from 0) is stored under the one-byte id n, the root under "root".
constexpr std::size_t kMostBlobs = 256;
const std::string kRootId = util::hex_encode(std::string_view("root"));

// The store, rewritten for every input, in a folder of its own (in memory
// where the system has a tmpfs).
const fs::path& store_path() {
  static const fs::path path = [] {
    return fuzz::scratch_folder("cursor") / "store.db";
  }();
  return path;
}

std::vector<std::string_view> split(std::string_view bytes) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t at = bytes.find(kSeparator);
    parts.push_back(bytes.substr(0, at));
    if (at == std::string_view::npos) return parts;
    bytes.remove_prefix(at + kSeparator.size());
  }
}

std::string raw_id(std::size_t n) { return std::string(1, static_cast<char>(n)); }

// Field 1, wire type 2, for each raw id.
std::string root_listing(const std::vector<std::string>& raw_ids) {
  std::string out;
  for (const auto& id : raw_ids) out += '\x0a' + std::string(1, static_cast<char>(id.size())) + id;
  return out;
}

void exec(sqlite3* db, const char* sql) { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK); }

void write_store(const std::string& meta_text, const std::vector<std::pair<std::string, std::string_view>>& blobs) {
  const fs::path& path = store_path();
  std::error_code ignored;
  fs::remove(path, ignored);
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK);
  exec(db,
       "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;"
       "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);"
       "CREATE TABLE blobs (id TEXT PRIMARY KEY, data BLOB); BEGIN;");
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO meta VALUES ('0', ?1)", -1, &insert, nullptr) == SQLITE_OK);
  sqlite3_bind_text(insert, 1, meta_text.data(), static_cast<int>(meta_text.size()), SQLITE_STATIC);
  check(sqlite3_step(insert) == SQLITE_DONE);
  sqlite3_finalize(insert);
  check(sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO blobs VALUES (?1, ?2)", -1, &insert, nullptr) == SQLITE_OK);
  for (const auto& [id, bytes] : blobs) {
    sqlite3_bind_text(insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    // A zero-length blob, not NULL, for an empty part.
    if (bytes.empty()) {
      sqlite3_bind_zeroblob(insert, 2, 0);
    } else {
      sqlite3_bind_blob(insert, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
    }
    check(sqlite3_step(insert) == SQLITE_DONE);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  exec(db, "COMMIT;");
  sqlite3_close(db);
}

// The root walk's ids: lowercase hexadecimal of whole bytes.
void check_ids(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    check(id.size() % 2 == 0 && std::all_of(id.begin(), id.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
          }));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte chooses the store's form and the limits; the rest is the
  // root blob, then message blobs, each after a separator.
  const std::uint8_t control = data[0];
  const bool list_blobs = (control & 1) != 0;   // the root goes on to list every message blob
  const bool given_meta = (control & 2) != 0;   // the last part is the meta's JSON
  const bool upper_meta = (control & 4) != 0;   // the meta in uppercase hexadecimal, with a line feed
  const unsigned blob_limit = (control >> 3) & 3;  // 0: the default, else 128 B, 1 KiB or 8 KiB
  const bool small_meta = (control & 0x20) != 0;   // a meta limit of 96 B
  const unsigned window = control >> 6;            // 0: the default, else 3 messages, 64 B, or both

  cursor::StoreLimits limits;
  if (blob_limit > 0) limits.blob_bytes = std::size_t{16} << (3 * blob_limit);
  if (small_meta) limits.meta_bytes = 96;
  cursor::set_store_limits(limits);
  cursor::HistoryWindow small;
  if (window & 1) small.messages = 3;
  if (window & 2) small.bytes = 64;
  const cursor::HistoryWindow whole{SIZE_MAX, SIZE_MAX};

  auto parts = split(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  std::string meta_json = "{\"latestRootBlobId\":\"" + kRootId + "\"}";
  if (given_meta && parts.size() > 1) {
    meta_json = std::string(parts.back());
    parts.pop_back();
  }
  if (parts.size() > kMostBlobs + 1) parts.resize(kMostBlobs + 1);
  std::string meta_text = util::hex_encode(meta_json);
  if (upper_meta) {
    for (char& c : meta_text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    meta_text += '\n';
  }
  (void)cursor::decode_store_meta(meta_text);

  std::string root(parts.front());
  const auto given_ids = cursor::root_blob_ids(root);
  if (given_ids) check_ids(*given_ids);
  std::vector<std::pair<std::string, std::string_view>> blobs;
  std::vector<std::string> raw_ids;
  for (std::size_t n = 1; n < parts.size(); ++n) {
    raw_ids.push_back(raw_id(n - 1));
    blobs.emplace_back(util::hex_encode(raw_ids.back()), parts[n]);
  }
  if (list_blobs) {
    root += root_listing(raw_ids);
    // A readable root followed by more fields is read as both. (An unreadable
    // one may turn readable: its last field may have run past the end.)
    const auto ids = cursor::root_blob_ids(root);
    if (given_ids) {
      check(ids && ids->size() == given_ids->size() + raw_ids.size());
      check(std::equal(given_ids->begin(), given_ids->end(), ids->begin()));
      for (std::size_t n = 0; n < raw_ids.size(); ++n) check((*ids)[given_ids->size() + n] == blobs[n].first);
    }
  }
  blobs.emplace_back(kRootId, root);
  write_store(meta_text, blobs);

  const fs::path& store = store_path();
  const auto entries = cursor::read_store_entries(store);
  const auto all = cursor::read_cursor_messages(store, whole);
  const auto windowed = cursor::read_cursor_messages(store, small);
  const auto running = cursor::cursor_chat_running(store);
  (void)cursor::first_user_query(store);
  check(entries.has_value() == all.has_value() && all.has_value() == windowed.has_value());
  check(running.has_value() == all.has_value());
  if (!all) return 0;
  check(*running == !all->turn_over);
  for (const auto& entry : *entries) {
    if (const auto* content = json::member(entry.value, "content"); content != nullptr && content->is_array()) {
      for (const auto& part : *content) (void)cursor::part_image(part);
    }
  }

  // The window: the newest messages, as the whole chat shows them.
  const auto& every = all->messages;
  const auto& newest = windowed->messages;
  check(!all->truncated && newest.size() <= every.size());
  check(std::equal(newest.begin(), newest.end(), every.end() - static_cast<std::ptrdiff_t>(newest.size())));
  check(windowed->truncated == (newest.size() < every.size()) && windowed->turn_over == all->turn_over);
  for (const auto& message : every) (void)json::write(message.to_json());

  // A page back from the newest message and from one in the middle: the
  // messages before the first message of that id.
  for (const std::size_t at : {every.size() - 1, every.size() / 2}) {
    if (every.empty()) break;
    const std::string& id = every[at].id;
    const auto page = cursor::read_cursor_messages_before(store, id, whole);
    check(page.has_value() && page->has_value());
    const auto first = std::find_if(every.begin(), every.end(), [&](const model::Message& m) { return m.id == id; });
    check(std::equal((*page)->messages.begin(), (*page)->messages.end(), every.begin(), first));
  }
  // The images of the first user messages.
  std::size_t asked = 0;
  for (const auto& message : every) {
    if (message.kind != "user" || ++asked > 3) continue;
    check(cursor::find_user_message_images(store, message.id).has_value());
  }
  return 0;
}
