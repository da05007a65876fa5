/*
 * Tells from the tail of a rollout file whether its last turn is still running, and where a fork
 * can start. Both readers scan windows that grow from 256 KiB by a factor of 4 until
 * kTailLastWindow, reading lines backward for task_started, task_complete and turn_aborted
 * event_msg records. codex_turn_state keeps a per-path cache: an unchanged stamp answers at once,
 * a grown file is read only from the last whole line, and anything else is rescanned. The cache
 * holds at most 128 entries and drops the least recently used one when a new path would exceed
 * that.
 */
#include "codex/turn_state.h"

#include <chrono>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "codex/outside.h"
#include "codex/records.h"
#include "codex/rollout.h"
#include "util/text.h"

namespace tovix::codex {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kTailFirstWindow = 262'144;
constexpr std::uint64_t kTailLastWindow = 16 * kMiB;
constexpr std::size_t kTurnCacheSize = 128;

struct TurnEntry {
  RolloutStamp stamp;
  std::uint64_t consumed = 0;  // just after the last whole line scanned
  bool whole = false;          // the first scan covered the file from offset 0
  RolloutTurn state = RolloutTurn::unknown;
  std::chrono::steady_clock::time_point last_used;
};

struct TurnCache {
  std::mutex mutex;
  std::unordered_map<std::string, TurnEntry> entries;
};

TurnCache& turn_cache() {
  static TurnCache cache;
  return cache;
}

// task_started means running, and task_complete or turn_aborted means ended.
RolloutTurn turn_of(const TurnEvent& event) { return event.started ? RolloutTurn::running : RolloutTurn::ended; }

// A window [start, end) of the file cut to whole lines.
struct Window {
  std::string bytes;
  WholeLines lines;
};
std::optional<Window> read_window(const OutsideFile& file, std::uint64_t start, std::uint64_t end) {
  auto bytes = read_outside_range(file, start, end);
  if (!bytes) return std::nullopt;
  Window window{std::move(*bytes), {}};
  // The last argument is true only when the window spans the whole file.
  window.lines = complete_lines(window.bytes, start, start == 0 && end == file.size);
  return window;
}

}  // namespace

std::optional<TurnEvent> parse_turn_event_line(std::string_view line) {
  if (line.size() > agents::kMaxLineBytes) return std::nullopt;
  // A cheap word check skips most lines before any JSON is parsed.
  if (!has_quoted_word(line, "event_msg") ||
      !(has_quoted_word(line, "task_started") || has_quoted_word(line, "task_complete") || has_quoted_word(line, "turn_aborted"))) {
    return std::nullopt;
  }
  auto record = parse_outside_json(util::to_valid_utf8(line));
  if (!record || !record->is_object()) return std::nullopt;
  auto type = record->find("type");
  auto payload = record->find("payload");
  if (type == record->end() || *type != "event_msg" || payload == record->end() || !payload->is_object()) {
    return std::nullopt;
  }
  auto kind = payload->find("type");
  if (kind == payload->end() || !kind->is_string()) return std::nullopt;
  TurnEvent event;
  if (*kind == "task_started") {
    event.started = true;
  } else if (*kind != "task_complete" && *kind != "turn_aborted") {
    return std::nullopt;
  }
  auto id = payload->find("turn_id");
  // An empty turn_id counts as none.
  if (id != payload->end() && id->is_string() && !id->get_ref<const std::string&>().empty()) {
    event.turn_id = id->get<std::string>();
  }
  return event;
}

RolloutTurn last_turn_event(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Walks lines from the end. For "a\nb": end=3 gives feed=1 and line "b", then end=1 gives no
    // feed and line "a", so the newest event wins.
    const std::size_t feed = text.rfind('\n', end - 1);
    const std::size_t start = feed == std::string_view::npos ? 0 : feed + 1;
    if (auto event = parse_turn_event_line(text.substr(start, end - start))) return turn_of(*event);
    if (feed == std::string_view::npos) break;
    end = feed;
  }
  return RolloutTurn::unknown;
}

std::optional<bool> codex_turn_state(const fs::path& rollout) {
  // A zst rollout is reported as not running without being read.
  if (is_zst(rollout)) return false;
  auto stamp = rollout_stamp(rollout);
  if (!stamp) return std::nullopt;
  const std::string key = rollout.string();
  auto answer = [](RolloutTurn state) -> std::optional<bool> {
    if (state == RolloutTurn::running) return true;
    if (state == RolloutTurn::ended) return false;
    return std::nullopt;
  };

  std::optional<TurnEntry> cached;
  {
    auto& cache = turn_cache();
    std::lock_guard guard(cache.mutex);
    if (auto it = cache.entries.find(key); it != cache.entries.end()) cached = it->second;
  }
  // Nothing changed since the last look: no need to open the file.
  if (cached && cached->stamp == *stamp) return answer(cached->state);
  auto file = open_outside(rollout);
  if (!file) return std::nullopt;
  // The smaller size keeps reads inside what both the stamp and the open file agree on.
  const std::uint64_t size = std::min(stamp->size, file->size);

  TurnEntry entry;
  // Incremental path: the file only grew, the cached offset is still inside it, and at most
  // kTailLastWindow bytes were added.
  if (cached && stamp->grew_from(cached->stamp) && cached->consumed <= size && size - cached->consumed <= kTailLastWindow) {
    auto added = read_outside_range(*file, cached->consumed, size);
    if (!added) return std::nullopt;
    const std::size_t last = added->rfind('\n');
    // Only whole lines are scanned. For example, consumed 1000 plus appended "x\ny" gives kept 2
    // and consumed 1002, so "y" is read again next time.
    const std::size_t kept = last == std::string::npos ? 0 : last + 1;
    const RolloutTurn seen = last_turn_event(std::string_view(*added).substr(0, kept));
    entry = *cached;
    // No event in the added lines keeps the earlier state.
    entry.state = seen == RolloutTurn::unknown ? cached->state : seen;
    entry.consumed = cached->consumed + kept;
  } else {
    for (std::uint64_t w = kTailFirstWindow;; w *= 4) {
      const std::uint64_t start = size > w ? size - w : 0;
      auto window = read_window(*file, start, size);
      if (!window) return std::nullopt;
      entry.state = last_turn_event(window->lines.text);
      entry.consumed = window->lines.offset + window->lines.text.size();
      entry.whole = start == 0;
      // Stops once an event is found, the window reaches offset 0, or the largest window was read.
      if (entry.state != RolloutTurn::unknown || start == 0 || w >= kTailLastWindow) break;
    }
  }
  entry.stamp = *stamp;
  entry.last_used = std::chrono::steady_clock::now();
  {
    auto& cache = turn_cache();
    std::lock_guard guard(cache.mutex);
    // Eviction happens only when a new key would exceed the limit, and it scans for the oldest
    // last_used.
    if (cache.entries.size() >= kTurnCacheSize && !cache.entries.contains(key)) {
      auto oldest = cache.entries.begin();
      for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
        if (it->second.last_used < oldest->second.last_used) oldest = it;
      }
      cache.entries.erase(oldest);
    }
    cache.entries[key] = entry;
  }
  return answer(entry.state);
}

std::expected<agents::ForkPoint, agents::ForkPointError> rollout_tail_turn(const fs::path& rollout,
                                                                          const std::optional<std::string>& known_turn) {
  using agents::ForkPointError;
  if (is_zst(rollout)) return std::unexpected(ForkPointError::start_not_found);
  auto file = open_outside(rollout);
  if (!file) return std::unexpected(ForkPointError::start_not_found);
  const std::uint64_t size = file->size;
  const auto first = read_history_base(rollout).kind;
  // A rollout whose first line is a history base may fork even at its first turn.
  const bool forked = first == FirstLine::Kind::base || first == FirstLine::Kind::unusable_base;

  for (std::uint64_t w = kTailFirstWindow;; w *= 4) {
    const std::uint64_t start = size > w ? size - w : 0;
    auto window = read_window(*file, start, size);
    if (!window) return std::unexpected(ForkPointError::start_not_found);
    std::vector<TurnEvent> events;  // newest first
    const std::string_view text = window->lines.text;
    std::size_t end = text.size();
    while (end > 0) {
      const std::size_t feed = text.rfind('\n', end - 1);
      const std::size_t line_start = feed == std::string_view::npos ? 0 : feed + 1;
      if (auto event = parse_turn_event_line(text.substr(line_start, end - line_start))) events.push_back(std::move(*event));
      if (feed == std::string_view::npos) break;
      end = feed;
    }
    std::optional<std::string> target = known_turn;
    if (!target && !events.empty()) {
      const TurnEvent& newest = events.front();
      // Without a known turn, the newest event must be a start with an id.
      if (!newest.started) return std::unexpected(ForkPointError::not_running);
      if (!newest.turn_id) return std::unexpected(ForkPointError::start_not_found);
      target = newest.turn_id;
    }
    for (const auto& event : events) {
      // Events are newest first. Any event of another turn means the target isn't the rollout's
      // first turn, so it can be forked. Events without an id are skipped.
      if (event.turn_id && event.turn_id != target) return agents::ForkPoint{*target, std::nullopt};
    }
    // The whole file shows only the target's events.
    if (start == 0) {
      if (!target) return std::unexpected(ForkPointError::start_not_found);
      if (forked) return agents::ForkPoint{*target, std::nullopt};
      return std::unexpected(ForkPointError::first_turn);
    }
    // No other turn appeared within the largest window.
    if (w >= kTailLastWindow) return std::unexpected(ForkPointError::start_not_found);
  }
}

// The next codex_turn_state call rereads every rollout.
void clear_turn_state_cache() {
  auto& cache = turn_cache();
  std::lock_guard guard(cache.mutex);
  cache.entries.clear();
}

}  // namespace tovix::codex
