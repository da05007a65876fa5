#pragma once
// Reading the daemon's archive records, which every agent's listing needs to
// leave archived chats out of its per-folder counts. Writing them, and the
// settling of archives made while a session closes, is the hub's
// (hub/archive.h has the whole contract).
//
// Files, in the home folder, both one compact JSON object {key: archive time in
// ms}: "archived.json" (chat id -> time) and "archived-projects.json" (project
// path -> time). They are read anew on every call and leniently: a missing or
// broken file reads as empty.
//
// Threads: any; the reads block on file I/O. The settling counts have their
// own mutex, taken alone for one change or one test.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace tovix::model {

inline constexpr std::string_view kArchivedChatsFile = "archived.json";
inline constexpr std::string_view kArchivedProjectsFile = "archived-projects.json";

// Activity later than this after the archive time ends an archive.
inline constexpr std::int64_t kArchiveGraceMs = 5'000;

// key -> archive time (ms since the Unix epoch).
using ArchiveMap = std::map<std::string, std::int64_t>;

// The file's map; empty when it is missing or unreadable. A name given twice
// keeps its last value.
ArchiveMap load_id_set(std::string_view file);

// Whether an archive made at `archived_at` still holds, given whether what it
// archives shows activity and the newest activity time (ms): yes without
// activity or when the activity is at most 5,000 ms after the archive time;
// otherwise only while the key is settling.
bool is_archived(std::string_view key, std::int64_t archived_at, bool has_activity, std::int64_t last_activity);

// Counts an archive of `key` that starts (+1) or ends (-1) settling; the key
// settles while its count is above 0.
void add_settling(const std::string& key, int delta);
// Tests: how many archives of the key are settling now.
int settling_count(std::string_view key);

}  // namespace tovix::model
