/*
 * Lists the Cursor CLI's chats, stored as chats/<md5 of working folder>/<chat id>/ with a
 * meta.json and a store.db, and keeps a file of the chats the phone started. list_cursor_chats
 * walks the workspace folders and builds one summary per chat folder with cursor_chat_summary.
 * That function takes the name, model and first query from the store through a process-wide cache
 * keyed by store path and stamp. The phone-chat file is read and rewritten under a single mutex.
 */
#include "cursor/index.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>

#include "agents/collections.h"
#include "agents/helpers.h"
#include "agents/md5.h"
#include "agents/outside_files.h"
#include "cursor/messages.h"
#include "cursor/store.h"
#include "json/outside.h"
#include "log/log.h"
#include "model/history.h"
#include "platform/files.h"
#include "state/home.h"
#include "util/text.h"

namespace tovix::cursor {
namespace fs = std::filesystem;
namespace {

// meta.json holds a few short fields; anything near this is not Cursor's.
constexpr std::size_t kMetaJsonLimit = 1024 * 1024;

// Guards the read-modify-write of the phone-chat file, shared by the listing and
// remember_cursor_phone_chat.
std::mutex& phone_chats_lock() {
  static std::mutex lock;
  return lock;
}

// Entries are never evicted; one is reused only while its stamp still matches.
struct FactsCache {
  std::mutex lock;
  // store path -> (its stamp when read: none when the store had no time, the facts)
  std::unordered_map<std::string, std::pair<std::optional<platform::FileTime>, CursorStoreFacts>> entries;
};
FactsCache& facts_cache() {
  static FactsCache cache;
  return cache;
}

std::optional<json::Value> read_meta_json(const fs::path& file, agents::Links links) {
  auto text = agents::read_outside_file(file, kMetaJsonLimit, links);
  // A missing file and a failed read both give none.
  if (!text || !*text) return std::nullopt;
  auto meta = json::parse_outside(**text);
  if (!meta || !meta->is_object()) return std::nullopt;
  return meta;
}

using json::member;

bool is_true(const json::Value& object, std::string_view key) {
  // Only a JSON boolean true counts; 1 or "true" do not.
  const auto* value = member(object, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// An integer that fits a signed 64-bit value; floating-point numbers and
// larger integers count as absent.
std::optional<std::int64_t> meta_integer(const json::Value& object, std::string_view key) {
  const auto* value = member(object, key);
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  // For example, 9223372036854775808 stored as unsigned gives none, while 1700000000000 is
  // returned as is.
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return value->get<std::int64_t>();
}

std::optional<std::string> meta_text(const json::Value& object, std::string_view key) {
  const auto* text = json::text_member(object, key);
  return text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
}

// A regular file at the path itself (a link in its place doesn't count).
bool is_own_regular_file(const fs::path& path) {
  struct stat info {};
  // lstat does not follow a link, so a link named store.db fails S_ISREG.
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool starts_with_folder(const fs::path& path, const fs::path& folder) {
  // Compares whole components: "/a/b" lies inside "/a", but "/ab" does not. A path equal to the
  // folder also counts.
  return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first == folder.end();
}

std::optional<CursorStoreFacts> facts_with_stamp(const fs::path& store,
                                                 const std::optional<platform::FileTime>& stamp) {
  auto& cache = facts_cache();
  {
    std::lock_guard guard(cache.lock);
    const auto it = cache.entries.find(store.native());
    // A hit needs an equal stamp; a cached none stamp matches a none stamp.
    if (it != cache.entries.end() && it->second.first == stamp) return it->second.second;
  }
  std::optional<json::Value> meta;
  if (auto db = open_store_read_only(store)) meta = read_store_meta(*db);
  // Nothing is cached for an unreadable store, so the next call tries again.
  if (!meta) return std::nullopt;
  CursorStoreFacts facts;
  facts.name = meta_text(*meta, "name");
  // The extra store read for the first query happens only when the name is missing or the "New
  // Agent" placeholder.
  if (!facts.name || *facts.name == "New Agent") facts.first_query = first_user_query(store);
  facts.model = meta_text(*meta, "lastUsedModel");
  // Cursor's "default" model is reported as "auto".
  if (facts.model == "default") facts.model = "auto";
  std::lock_guard guard(cache.lock);
  cache.entries.insert_or_assign(store.native(), std::pair{stamp, facts});
  return facts;
}

std::optional<std::string> title_of(const json::Value& meta, const std::optional<CursorStoreFacts>& facts) {
  // The order is the meta title, then the store's name, then the first line of the first query;
  // placeholder and blank titles are skipped.
  if (auto title = meta_text(meta, "title")) {
    if (auto usable = usable_cursor_title(*title)) return usable;
  }
  if (!facts) return std::nullopt;
  if (facts->name) {
    if (auto usable = usable_cursor_title(*facts->name)) return usable;
  }
  if (facts->first_query) return model::first_line(*facts->first_query);
  return std::nullopt;
}

// One chat folder as a summary; none when it isn't listed.
std::optional<model::ChatSummary> cursor_chat_summary(const fs::path& folder, const std::string& id,
                                                      const agents::ChatIdSet& phone_ids) {
  const auto meta = read_meta_json(folder / "meta.json", agents::Links::Refuse);
  if (!meta || !util::is_valid_utf8(id)) return std::nullopt;
  // A chat folder is listed only with "hasConversation" true and no true "isSubagent".
  if (!is_true(*meta, "hasConversation") || is_true(*meta, "isSubagent")) return std::nullopt;
  const fs::path store = folder / "store.db";
  if (!is_own_regular_file(store)) return std::nullopt;
  const auto cwd = meta_text(*meta, "cwd");
  if (!cwd) return std::nullopt;

  model::ChatSummary chat;
  chat.id = id;
  chat.agent = "cursor";
  const auto stamp = platform::mtime_with_wal(store);
  chat.store_time = stamp;
  const auto store_ms = stamp ? stamp->to_ms() : std::nullopt;
  const auto updated = meta_integer(*meta, "updatedAtMs");
  // Store time 1000 ms and updatedAtMs 1500 give 1500; with only one present that one is used, and
  // with neither the activity stays none.
  if (store_ms && updated) {
    chat.last_activity_at = std::max(*store_ms, *updated);
  } else {
    chat.last_activity_at = store_ms ? store_ms : updated;
  }
  const auto facts = facts_with_stamp(store, stamp);
  if (facts) chat.model = facts->model;
  chat.title = title_of(*meta, facts).value_or("New Agent");
  chat.project_path = *cwd;  // made canonical by the listing, once per folder
  chat.created_at = meta_integer(*meta, "createdAtMs");
  chat.state = "idle";
  // "phone" only for ids found in the phone-chat file.
  chat.source = phone_ids.contains(id) ? "phone" : "terminal";
  chat.store_path = store.string();
  return chat;
}

// What the listing learns once per working folder.
struct FolderFacts {
  std::string canonical;
  bool listed = false;  // an existing folder outside the temporary folders and the program's home
};

}  // namespace

fs::path cursor_config_dir() {
  // Precedence: CURSOR_CONFIG_DIR, then XDG_CONFIG_HOME/cursor, then HOME/.cursor, and finally a
  // relative ".cursor".
  if (const char* dir = std::getenv("CURSOR_CONFIG_DIR")) return fs::path(dir);
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) return fs::path(xdg) / "cursor";
  if (const char* home = std::getenv("HOME")) return fs::path(home) / ".cursor";
  return fs::path(".cursor");
}

fs::path cursor_store_path(std::string_view folder, std::string_view chat_id) {
  // The folder string is hashed exactly as given, with no canonicalization here.
  return cursor_config_dir() / "chats" / agents::md5_hex(folder) / fs::path(std::string(chat_id)) / "store.db";
}

std::optional<std::string> read_cursor_chat_meta(const fs::path& store, std::string_view chat_id) {
  if (!store.has_parent_path()) return std::nullopt;
  const fs::path folder = store.parent_path();
  const auto meta = read_meta_json(folder / "meta.json", agents::Links::Follow);
  if (!meta) return std::nullopt;
  auto cwd = meta_text(*meta, "cwd");
  // The folder's name must equal the chat id, and the cwd must hash back to this exact store path;
  // a meta.json that sits elsewhere is rejected.
  if (!cwd || folder.filename() != fs::path(std::string(chat_id))) return std::nullopt;
  if (cursor_store_path(*cwd, chat_id) != store) return std::nullopt;
  // The working folder must also exist as a folder.
  if (!platform::is_folder(*cwd)) return std::nullopt;
  return cwd;
}

agents::ChatIdSet load_cursor_phone_chats(const fs::path& home) {
  agents::ChatIdSet ids;
  auto text = state::read_state_file(home / kCursorPhoneChatsFile);
  // A missing, unreadable or malformed file gives an empty set, not an error.
  if (!text || !*text) return ids;
  const auto value = json::parse_outside(**text);
  if (!value || !value->is_object()) return ids;
  if (const auto* list = member(*value, "ids")) agents::collect_json_strings(*list, ids);
  return ids;
}

void remember_cursor_phone_chat(std::string_view chat_id) {
  std::lock_guard guard(phone_chats_lock());
  const fs::path home = state::home_dir();
  auto ids = load_cursor_phone_chats(home);
  // An id already present leaves the file unwritten.
  if (!ids.insert(std::string(chat_id)).second) return;
  std::vector<std::string> sorted(ids.begin(), ids.end());
  // Sorted so that the same set always writes the same text.
  std::sort(sorted.begin(), sorted.end());
  json::Value file = json::Value::object();
  file["ids"] = sorted;
  if (auto written = state::write_private_file(home / kCursorPhoneChatsFile, json::write(file)); !written) {
    // A write failure is only logged; the caller is not told.
    log::err("{}[cursor] couldn't save the phone's chats: {}\n", log::log_timestamp(), written.error().message);
  }
}

std::optional<CursorStoreFacts> cursor_store_facts(const fs::path& store) {
  return facts_with_stamp(store, platform::mtime_with_wal(store));
}

std::optional<std::string> usable_cursor_title(std::string_view text) {
  if (text == "New Agent") return std::nullopt;
  const std::string_view trimmed = util::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> cursor_chat_title(const json::Value& meta, const fs::path& store) {
  return title_of(meta, cursor_store_facts(store));
}

std::vector<model::ChatSummary> list_cursor_chats() {
  // The home is canonicalized so it compares against the canonical working folders below.
  const fs::path home = fs::path(agents::canonical_path_string(state::home_dir().string()));
  const fs::path root = cursor_config_dir() / "chats";
  agents::ChatIdSet phone_ids;
  {
    std::lock_guard guard(phone_chats_lock());
    // Read under the lock so a half-written file is never seen.
    phone_ids = load_cursor_phone_chats(state::home_dir());
  }
  std::vector<model::ChatSummary> result;
  // Links are followed for the chats root but refused for chat folders inside each workspace.
  const auto workspaces = agents::list_outside_folder(root, agents::Links::Follow);
  if (!workspaces) return result;
  std::unordered_map<std::string, FolderFacts> folders;
  // Memoized per cwd within one listing: each working folder is canonicalized and checked once.
  const auto folder_facts = [&](const std::string& cwd) -> const FolderFacts& {
    auto [it, fresh] = folders.try_emplace(cwd);
    if (fresh) {
      it->second.canonical = agents::canonical_path_string(cwd);
      const auto& path = it->second.canonical;
      // Listed only if it exists, lies outside the temporary folders and is not inside the
      // daemon's home.
      it->second.listed = platform::is_folder(path) && !agents::is_in_temp_dir(path) &&
                          !starts_with_folder(fs::path(path), home);
    }
    return it->second;
  };
  for (const auto& workspace : *workspaces) {
    if (workspace.kind != agents::FolderEntry::Kind::Folder) continue;
    const fs::path workspace_folder = root / workspace.name;
    const auto chats = agents::list_outside_folder(workspace_folder, agents::Links::Refuse);
    if (!chats) continue;
    std::vector<model::ChatSummary> group;
    for (const auto& entry : *chats) {
      if (entry.kind != agents::FolderEntry::Kind::Folder) continue;
      auto chat = cursor_chat_summary(workspace_folder / entry.name, entry.name, phone_ids);
      if (!chat) continue;
      const auto& facts = folder_facts(chat->project_path);
      if (!facts.listed) continue;
      chat->project_path = facts.canonical;
      group.push_back(std::move(*chat));
    }
    std::stable_sort(group.begin(), group.end(), [](const model::ChatSummary& a, const model::ChatSummary& b) {
      // Chats with an activity time come before those without, newest first; the stable sort keeps
      // folder order among ties and among chats without a time.
      if (!a.last_activity_at || !b.last_activity_at) return a.last_activity_at.has_value() && !b.last_activity_at;
      return *a.last_activity_at > *b.last_activity_at;
    });
    // The cap applies after sorting, so each workspace keeps its most recent kChatsPerWorkspace
    // chats.
    if (group.size() > kChatsPerWorkspace) group.resize(kChatsPerWorkspace);
    for (auto& chat : group) result.push_back(std::move(chat));
  }
  return result;
}

}  // namespace tovix::cursor
