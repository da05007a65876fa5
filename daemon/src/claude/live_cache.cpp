/*
 * Keeps three caches, each a function-local static behind its own mutex: the live-session facts
 * per config folder, which the lookups read with one map find under the lock; the table of session
 * files per sessions folder, each with its modification time and waiting reading; and the start
 * instants of guarded folder reads still running. update_live_sessions takes its folder's table
 * out under the lock, lists and reads files without it, then puts the new table back. Thread
 * starts go through one function that tests can make fail.
 */
#include "claude/live_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "agents/helpers.h"
#include "agents/outside_files.h"
#include "platform/files.h"

namespace tovix::claude {
namespace {

// A session file is a few hundred bytes; anything far larger isn't one.

struct LiveSessionCache {
  std::mutex lock;
  std::unordered_map<std::string, LiveSessions> folders;  // by folder_key
};
// A function-local static is built once, on first use, even when several threads get here at the
// same time.
LiveSessionCache& live_sessions_cache() {
  static LiveSessionCache cache;
  return cache;
}

// What update_live_sessions keeps of a file that waits for the user.
struct WaitingReading {
  // What later decides whether the process that wrote the file is still running: its pid and its
  // start time.
  std::optional<std::int64_t> started_at;
  std::uint32_t pid = 0;
  std::string session_id;
};
struct CachedFile {
  platform::FileTime mtime;
  // The modification time is what lets a later scan reuse this reading without opening the file
  // again.
  std::optional<WaitingReading> reading;  // none: the file doesn't wait (or didn't parse)
};
using WaitingTable = std::unordered_map<std::string, CachedFile>;  // by file path

struct WaitingFileCache {
  std::mutex lock;
  std::unordered_map<std::string, WaitingTable> folders;  // by sessions folder path
};
WaitingFileCache& waiting_file_cache() {
  static WaitingFileCache cache;
  return cache;
}

struct GuardRegistry {
  std::mutex lock;
  std::unordered_map<std::string, std::vector<guarded::Instant>> reads;
  // How far the registry's clock runs ahead of the steady clock: 0 but in
  // tests, which make a read look as old as they need without waiting.
  std::chrono::steady_clock::duration clock_offset{0};
};
GuardRegistry& folder_reads_in_flight() {
  static GuardRegistry registry;
  return registry;
}

// Looks the chat up in the folder's entry under the cache's lock.
template <class Get>
auto lookup(const std::filesystem::path& folder, std::string_view chat_id, Get get) -> decltype(get(
    std::declval<const LiveSessions&>(), std::string())) {
  auto& cache = live_sessions_cache();
  const std::string key = folder_key(folder);
  std::lock_guard guard(cache.lock);
  const auto it = cache.folders.find(key);
  // A folder never stored gives a default value: none for the optional lookups, false for
  // is_waiting_session.
  if (it == cache.folders.end()) return {};
  return get(it->second, std::string(chat_id));
}

std::optional<WaitingReading> read_waiting(const std::filesystem::path& path) {
  auto bytes = agents::read_outside_file(path, kMaxSessionFileBytes, agents::Links::Refuse);
  // A failure at either level of the read's result counts as a file that doesn't wait.
  if (!bytes || !*bytes) return std::nullopt;
  auto file = SessionFile::from_slice(**bytes);
  if (!file || !session_needs_user(*file)) return std::nullopt;
  return WaitingReading{file->started_at, file->pid, std::move(file->session_id)};
}

}  // namespace

// For example "/a//b/./c/" gives "/" and then "/a", "/a/b", "/a/b/c", skipping the empty and "."
// parts; ".." parts are kept as written, and a relative path gets no leading "/".
std::string folder_key(const std::filesystem::path& folder) {
  const std::string& text = folder.native();
  std::string key;
  if (text.starts_with('/')) key = "/";
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = text.find('/', i);
    if (end == std::string::npos) end = text.size();
    const std::string_view part = std::string_view(text).substr(i, end - i);
    if (!part.empty() && part != ".") {
      // A slash goes only between parts, since the root key "/" already ends in one.
      if (!key.empty() && !key.ends_with('/')) key += '/';
      key += part;
    }
    // After the last part, end equals the size, so i passes the size and the loop stops.
    i = end + 1;
  }
  return key;
}

std::optional<std::string> live_session_app(const std::filesystem::path& folder, std::string_view chat_id) {
  return lookup(folder, chat_id, [](const LiveSessions& s, const std::string& id) -> std::optional<std::string> {
    const auto it = s.holder_app.find(id);
    if (it == s.holder_app.end()) return std::nullopt;
    return it->second;
  });
}

std::optional<Messaging> live_session_state(const std::filesystem::path& folder, std::string_view chat_id) {
  return lookup(folder, chat_id, [](const LiveSessions& s, const std::string& id) -> std::optional<Messaging> {
    const auto it = s.messaging.find(id);
    if (it == s.messaging.end()) return std::nullopt;
    return it->second;
  });
}

std::optional<std::int64_t> live_session_value(const std::filesystem::path& folder, std::string_view chat_id) {
  return lookup(folder, chat_id, [](const LiveSessions& s, const std::string& id) -> std::optional<std::int64_t> {
    const auto it = s.started.find(id);
    if (it == s.started.end()) return std::nullopt;
    return it->second;
  });
}

bool is_waiting_session(const std::filesystem::path& folder, std::string_view chat_id) {
  return lookup(folder, chat_id, [](const LiveSessions& s, const std::string& id) { return s.waiting.contains(id); });
}

void store_live_sessions(const std::map<std::string, LiveSessions>& fresh, const std::set<std::string>& unanswered) {
  auto& cache = live_sessions_cache();
  std::lock_guard guard(cache.lock);
  // Every entry whose folder isn't in `unanswered` is dropped first; the next line then adds or
  // replaces each folder of `fresh`, including an unanswered one that `fresh` also holds.
  std::erase_if(cache.folders, [&](const auto& entry) { return !unanswered.contains(entry.first); });
  for (const auto& [folder, sessions] : fresh) cache.folders.insert_or_assign(folder, sessions);
}

std::unordered_set<std::string> update_live_sessions(const std::filesystem::path& sessions_folder) {
  auto& cache = waiting_file_cache();
  const std::string key = sessions_folder.native();
  WaitingTable old;
  {
    std::lock_guard guard(cache.lock);
    if (auto it = cache.folders.find(key); it != cache.folders.end()) {
      old = std::move(it->second);
      cache.folders.erase(it);
    }
  }

  WaitingTable table;
  std::error_code error;
  std::filesystem::directory_iterator it(sessions_folder, error), end;
  for (; !error && it != end; it.increment(error)) {
    const auto& path = it->path();
    // Files whose modification time can't be read are left out of the new table, so they are read
    // again once it can be.
    if (path.extension() != ".json" || path.stem().empty()) continue;
    const auto mtime = platform::file_mtime(path);
    if (!mtime) continue;
    // An unchanged file keeps its earlier reading, including a "doesn't wait" one, so its file
    // isn't opened again.
    if (auto was = old.find(path.native()); was != old.end() && was->second.mtime == *mtime) {
      table.insert_or_assign(path.native(), std::move(was->second));
      continue;
    }
    table.insert_or_assign(path.native(), CachedFile{*mtime, read_waiting(path)});
  }
  // An unlistable folder holds nothing (its readings are dropped).
  if (error) table.clear();

  std::vector<agents::LiveSessionEntry> entries;
  for (const auto& [path, file] : table) {
    if (!file.reading) continue;
    entries.push_back({file.reading->pid, file.reading->started_at, file.reading->session_id, 0});
  }
  agents::ChatIdSet alive;
  agents::collect_alive_session_ids(entries, alive);

  std::lock_guard guard(cache.lock);
  // The table is stored even when a listing error emptied it, so after that every file is read
  // afresh.
  cache.folders.insert_or_assign(key, std::move(table));
  return alive;
}

namespace guarded {

std::optional<Instant> enter(const std::string& key, std::chrono::milliseconds limit) {
  auto& registry = folder_reads_in_flight();
  std::lock_guard guard(registry.lock);
  const Instant now = std::chrono::steady_clock::now() + registry.clock_offset;
  auto& reads = registry.reads[key];
  // Only a read at least `limit` old refuses; with a limit of 500 ms, a read started 600 ms ago
  // gives none, while one started 100 ms ago lets this read register beside it.
  for (const Instant started : reads) {
    if (now - started >= limit) return std::nullopt;
  }
  reads.push_back(now);
  return now;
}

void leave(const std::string& key, Instant started) {
  auto& registry = folder_reads_in_flight();
  std::lock_guard guard(registry.lock);
  const auto it = registry.reads.find(key);
  if (it == registry.reads.end()) return;
  auto& reads = it->second;
  // Only the first matching instant goes, so two reads that registered at the same instant leave
  // one entry for the other.
  if (auto at = std::find(reads.begin(), reads.end(), started); at != reads.end()) reads.erase(at);
  // Dropping the empty list keeps keys that are no longer read from staying in the map.
  if (reads.empty()) registry.reads.erase(it);
}

void set_clock_offset_for_tests(std::chrono::steady_clock::duration offset) {
  auto& registry = folder_reads_in_flight();
  std::lock_guard guard(registry.lock);
  registry.clock_offset = offset;
}

}  // namespace guarded

namespace {
// Atomic, so a test thread can flip it while other threads start theirs.
std::atomic<bool> g_thread_starts_fail{false};
}  // namespace

bool start_detached_thread(std::function<void()> body) {
  try {
    // Throwing the same kind of error as a failed std::thread sends the test case through the same
    // catch.
    if (g_thread_starts_fail.load()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    // Detached, the thread owns `body`; no caller ever joins it.
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void set_thread_starts_fail(bool fail) { g_thread_starts_fail = fail; }

}  // namespace tovix::claude
