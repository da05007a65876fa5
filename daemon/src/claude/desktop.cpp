/*
 * Finds and reads the Claude desktop app's session records. desktop_sessions_dir picks one of the
 * two app folders, from the live session files of running desktop processes or else from which
 * folder changed last; desktop_session_files lists the record files under it;
 * load_desktop_sessions parses them through a process-wide cache keyed by path and checked against
 * each file's modification time and size. is_desktop_session_chat chains all three on every call.
 * Files are read with a 1 MiB limit; session records and live session files refuse symbolic links,
 * while "config.json" follows them.
 */
#include "claude/desktop.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "agents/outside_files.h"
#include "claude/paths.h"
#include "json/record.h"
#include "platform/files.h"
#include "platform/other_process.h"
#include "util/text.h"

namespace tovix::claude {
namespace {

namespace fs = std::filesystem;

// Records and config files are small; anything far larger isn't one.
constexpr std::size_t kMaxRecordBytes = 1 << 20;
// When the cache already holds more than this many entries, the next file read empties it before
// storing.
constexpr std::size_t kMaxCachedSessions = 9'999;

// The app folder's "config.json".
struct DesktopConfig {
  std::optional<std::string> last_known_account_uuid;
  static const json::Record<DesktopConfig>& json_record() {
    static const json::Record<DesktopConfig> record(
        "DesktopConfig", {json::field("lastKnownAccountUuid", &DesktopConfig::last_known_account_uuid)});
    return record;
  }
};

// The keys of a live session file that tell a desktop-app process.
struct DesktopProcessFile {
  // The process whose program file tells which app folder the session belongs to.
  std::int32_t pid = 0;
  std::optional<std::uint64_t> started_at;
  std::optional<std::string> entrypoint;
  static const json::Record<DesktopProcessFile>& json_record() {
    static const json::Record<DesktopProcessFile> record(
        "SessionFile", {json::field("pid", &DesktopProcessFile::pid),
                        json::field("startedAt", &DesktopProcessFile::started_at),
                        json::field("entrypoint", &DesktopProcessFile::entrypoint)});
    return record;
  }
};

template <class T>
std::optional<T> read_record(const fs::path& path, agents::Links links) {
  // None when the read fails, yields no bytes, or the text doesn't parse as T.
  auto bytes = agents::read_outside_file(path, kMaxRecordBytes, links);
  if (!bytes || !*bytes) return std::nullopt;
  auto record = json::from_text<T>(**bytes);
  if (!record) return std::nullopt;
  return std::move(*record);
}

fs::path user_home() {
  const char* home = std::getenv("HOME");
  // Without HOME every path below becomes relative to the daemon's current folder.
  return fs::path(home != nullptr ? home : "");
}

fs::path application_support() { return user_home() / "Library/Application Support"; }

// The entries of a folder in listing order; empty when it can't be read.
std::vector<fs::directory_entry> entries_of(const fs::path& folder) {
  std::vector<fs::directory_entry> out;
  std::error_code error;
  fs::directory_iterator it(folder, error), end;
  // Iteration stops at the first error, keeping the entries read so far.
  for (; !error && it != end; it.increment(error)) out.push_back(*it);
  return out;
}

// A record file's modification time and size: what a cached record was read at.
struct Stamp {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  std::int64_t size = 0;
  bool operator==(const Stamp&) const = default;
};

struct DesktopSessionCache {
  std::mutex lock;
  // path -> (the stamp it was read at, its record or none when it didn't parse).
  std::unordered_map<std::string, std::pair<Stamp, std::optional<RawSession>>> files;
};
DesktopSessionCache& desktop_session_cache() {
  static DesktopSessionCache cache;
  return cache;
}

// The record of one file through the cache; the caller holds the cache's lock.
std::optional<RawSession> cached_desktop_session(DesktopSessionCache& cache, const fs::path& path) {
  struct stat st {};
  // A file that can't be stat'ed gives none and leaves its cache entry as it was.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const Stamp stamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size};
  // A file is re-read only when its modification time or size differs from the stamp; a cached
  // none is returned too, so a file that didn't parse isn't parsed again until it changes.
  if (auto it = cache.files.find(path.native()); it != cache.files.end() && it->second.first == stamp) {
    return it->second.second;
  }
  std::optional<RawSession> record = read_record<RawSession>(path, agents::Links::Refuse);
  // The whole map is cleared rather than single entries evicted.
  if (cache.files.size() > kMaxCachedSessions) cache.files.clear();
  // Stored even when parsing failed, so the failure is remembered for this stamp.
  cache.files.insert_or_assign(path.native(), std::pair{stamp, record});
  return record;
}

}  // namespace

const json::Record<RawSession>& RawSession::json_record() {
  static const json::Record<RawSession> record("RawSession", {
      json::field("cliSessionId", &RawSession::cli_session_id),
      json::field("cwd", &RawSession::cwd),
      json::field("originCwd", &RawSession::origin_cwd),
      json::field("title", &RawSession::title),
      json::field("isArchived", &RawSession::is_archived, json::kDefault),
      json::field("createdAt", &RawSession::created_at),
      json::field("lastActivityAt", &RawSession::last_activity_at),
      json::field("model", &RawSession::model),
      json::field("effort", &RawSession::effort),
  });
  return record;
}

std::optional<RawSession> parse_raw_session(std::string_view text) {
  auto record = json::from_text<RawSession>(text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

fs::path desktop_sessions_dir() {
  const fs::path a = application_support() / "Claude";
  const fs::path b = application_support() / "Claude-3p";
  const std::string a_programs = (a / "claude-code").native();
  const std::string b_programs = (b / "claude-code").native();

  // The app of the desktop process that started last (the later file on a tie).
  const fs::path* chosen = nullptr;
  std::uint64_t best_start = 0;
  // Only live session files whose "entrypoint" starts with "claude-desktop" are considered.
  for (const auto& entry : entries_of(user_home() / ".claude/sessions")) {
    auto file = read_record<DesktopProcessFile>(entry.path(), agents::Links::Refuse);
    if (!file || !file->entrypoint || !file->entrypoint->starts_with("claude-desktop")) continue;
    auto program = platform::process_executable_path(file->pid);
    if (!program || program->empty()) continue;
    const std::string path = util::to_valid_utf8(program->native());
    const fs::path* app = nullptr;
    // The app is told by whether the process's program lies under that app folder's "claude-code"
    // folder.
    if (util::path_has_prefix(path, a_programs)) {
      app = &a;
    } else if (util::path_has_prefix(path, b_programs)) {
      app = &b;
    }
    if (app == nullptr) continue;
    const std::uint64_t started = file->started_at.value_or(0);
    // The ">=" lets a later-listed file win a tie; a missing "startedAt" counts as 0.
    if (chosen == nullptr || started >= best_start) {
      chosen = app;
      best_start = started;
    }
  }
  if (chosen == nullptr) {
    const auto a_activity = app_folder_activity(a);
    const auto b_activity = app_folder_activity(b);
    // With no desktop process found, the folder with newer activity wins: "Claude-3p" on a tie or
    // when only it has activity, "Claude" when neither has any.
    chosen = b_activity && (!a_activity || *a_activity <= *b_activity) ? &b : &a;
  }
  return *chosen / "claude-code-sessions";
}

std::optional<std::int64_t> app_folder_activity(const fs::path& app_folder) {
  const auto files = desktop_session_files(app_folder / "claude-code-sessions");
  std::set<fs::path> folders;
  for (const auto& file : files) folders.insert(file.parent_path());
  std::optional<std::int64_t> newest;
  // A path with no known time is skipped, so newest stays none when nothing has one.
  auto consider = [&](const fs::path& path) {
    const auto time = mtime_with_wal(path);
    const auto ms = time ? time->to_ms() : std::nullopt;
    if (ms && (!newest || *ms > *newest)) newest = ms;
  };
  for (const auto& file : files) consider(file);
  // Folder times count too, so removing a record file, which changes its folder's time, still
  // counts as activity.
  for (const auto& folder : folders) consider(folder);
  consider(app_folder / "config.json");
  return newest;
}

std::vector<fs::path> desktop_session_files(const fs::path& sessions_folder) {
  std::vector<fs::path> accounts;
  // "config.json" sits in the app folder, next to the sessions folder.
  if (auto config = read_record<DesktopConfig>(sessions_folder.parent_path() / "config.json", agents::Links::Follow)) {
    const auto& account = config->last_known_account_uuid;
    // The account must be non-empty, contain no '.' or '/', so that it names a direct child, and
    // be an existing folder.
    if (account && !account->empty() && account->find_first_of("./") == std::string::npos &&
        platform::is_folder(sessions_folder / *account)) {
      accounts.push_back(sessions_folder / *account);
    }
  }
  if (accounts.empty()) {
    // Without a usable account every subfolder of the sessions folder is taken as one.
    for (const auto& entry : entries_of(sessions_folder)) {
      std::error_code error;
      if (entry.is_directory(error)) accounts.push_back(entry.path());
    }
  }
  std::vector<fs::path> files;
  for (const auto& account : accounts) {
    for (const auto& group : entries_of(account)) {
      std::error_code error;
      if (!group.is_directory(error)) continue;
      for (const auto& entry : entries_of(group.path())) {
        const std::string name = util::to_valid_utf8(entry.path().filename().native());
        // Only files two levels down (account, then group) whose names start with "local_" and end
        // with ".json" are records.
        if (name.starts_with("local_") && name.ends_with(".json")) files.push_back(entry.path());
      }
    }
  }
  return files;
}

std::vector<RawSession> load_desktop_sessions(const std::vector<fs::path>& paths) {
  auto& cache = desktop_session_cache();
  // The lock is held for the whole loop, file reads included.
  std::lock_guard guard(cache.lock);
  std::vector<RawSession> records;
  for (const auto& path : paths) {
    if (auto record = cached_desktop_session(cache, path)) records.push_back(std::move(*record));
  }
  std::unordered_set<std::string> current;
  for (const auto& path : paths) current.insert(path.native());
  // Entries for paths not in this list are dropped, so the cache only ever tracks the most recent
  // list.
  std::erase_if(cache.files, [&](const auto& entry) { return !current.contains(entry.first); });
  return records;
}

bool is_desktop_session_chat(std::string_view chat_id) {
  // Lists and loads the whole folder on each call; the cache only spares re-parsing.
  for (const auto& record : load_desktop_sessions(desktop_session_files(desktop_sessions_dir()))) {
    if (record.cli_session_id == chat_id) return true;
  }
  return false;
}

}  // namespace tovix::claude
