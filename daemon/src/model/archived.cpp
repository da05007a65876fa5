/*
 * Reads the home folder's archive files into key-to-time maps and decides whether an archive still
 * holds. A process-wide table counts, per key, the archives still settling; add_settling changes
 * it, while is_archived and settling_count read it, each under the table's own mutex. load_id_set
 * parses its file anew on every call.
 */
#include "model/archived.h"

#include <functional>
#include <limits>
#include <mutex>

#include "json/value.h"
#include "state/home.h"

namespace tovix::model {
namespace {

// The std::less<> comparator lets find and contains take a string_view key without building a
// std::string.
struct Settling {
  std::mutex mutex;
  std::map<std::string, int, std::less<>> counts;  // key -> archives of this run still settling
};

// A function-local static, so it is built on first use and its initialisation is thread-safe by
// the language rules.
Settling& settling_archives() {
  static Settling settling;
  return settling;
}

}  // namespace

void add_settling(const std::string& key, int delta) {
  auto& settling = settling_archives();
  std::lock_guard lock(settling.mutex);
  // A new key starts at 0, and a count that falls to 0 or below is erased at once, so the table
  // never keeps a key that is not settling.
  auto it = settling.counts.try_emplace(key, 0).first;
  it->second += delta;
  if (it->second <= 0) settling.counts.erase(it);
}

ArchiveMap load_id_set(std::string_view file) {
  ArchiveMap ids;
  auto text = state::read_state_file(state::home_dir() / file);
  // A failed read and an empty result both give the empty map.
  if (!text || !*text) return ids;
  // Parsed without exceptions, so broken text fails the object check below instead of throwing.
  auto value = json::Value::parse(**text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return {};
  for (auto it = value.begin(); it != value.end(); ++it) {
    const auto& at = it.value();
    if (at.is_number_unsigned()) {
      // A value above the int64 range empties the whole map, so the get<std::int64_t> below never
      // wraps.
      if (at.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {};
    } else if (!at.is_number_integer()) {
      // Any non-integer value, such as a float or a string, empties the whole map, not just its
      // own entry.
      return {};
    }
    ids[it.key()] = at.get<std::int64_t>();
  }
  return ids;
}

bool is_archived(std::string_view key, std::int64_t archived_at, bool has_activity, std::int64_t last_activity) {
  // Wide arithmetic: a damaged archive time can't overflow the sum.
  if (!has_activity || static_cast<__int128>(last_activity) <= static_cast<__int128>(archived_at) + kArchiveGraceMs) {
    return true;
  }
  auto& settling = settling_archives();
  std::lock_guard lock(settling.mutex);
  return settling.counts.contains(key);
}

int settling_count(std::string_view key) {
  auto& settling = settling_archives();
  std::lock_guard lock(settling.mutex);
  auto it = settling.counts.find(key);
  return it == settling.counts.end() ? 0 : it->second;
}

}  // namespace tovix::model
