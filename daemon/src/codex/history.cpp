#include "codex/history.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "codex/messages.h"
#include "codex/outside.h"
#include "model/history.h"

namespace tovix::codex {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kHistoryCacheSize = 32;

struct CachedCodexHistory {
  agents::ChatHistory history;
  Clock::time_point last_used;
  RolloutStamp stamp;          // the file at the last read
  std::uint64_t consumed = 0;  // just after the last whole line parsed
  // `consumed` lies inside a line too long for any read (longer than the line
  // limit, or than the last window): a later read drops the rest of that line.
  bool inside_line = false;
  // The messages come from the raw list. The text read may have ended
  // between a turn's raw records and its items, which Codex writes after
  // them: items in a later increment make the history be read again whole,
  // as items, as a full read would show it.
  bool using_raw = false;
  bool appendable = false;     // a later load may parse only the new bytes
  RolloutTurn turn_state = RolloutTurn::unknown;
};

struct PageMark {
  std::string id;           // the message's full id
  std::uint64_t offset = 0;  // its line offset in its own segment's file
  Clock::time_point last_used;
};

template <class Entry>
struct PathCache {
  std::mutex mutex;
  std::unordered_map<std::string, Entry> entries;

  std::optional<Entry> find(const std::string& key) {
    std::lock_guard guard(mutex);
    auto it = entries.find(key);
    if (it == entries.end()) return std::nullopt;
    it->second.last_used = Clock::now();
    return it->second;
  }
  void store(const std::string& key, Entry entry) {
    entry.last_used = Clock::now();
    std::lock_guard guard(mutex);
    if (entries.size() >= kHistoryCacheSize && !entries.contains(key)) {
      auto oldest = entries.begin();
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->second.last_used < oldest->second.last_used) oldest = it;
      }
      entries.erase(oldest);
    }
    entries.insert_or_assign(key, std::move(entry));
  }
};

PathCache<CachedCodexHistory>& history_cache() {
  static PathCache<CachedCodexHistory> cache;
  return cache;
}

PathCache<PageMark>& page_cache() {
  static PathCache<PageMark> cache;
  return cache;
}

// The list a parse shows: its item messages, else its raw ones.
struct ChosenList {
  std::vector<model::Message> messages;
  std::vector<std::uint64_t> offsets;
  bool using_raw = false;
  RolloutTurn turn_state = RolloutTurn::unknown;
  // The items were chosen, and raw records of turns before the first item's
  // turn hold messages: a chat begun under a Codex that wrote no items. The
  // list leaves those older messages out.
  bool older_raw = false;
  std::optional<std::uint64_t> last_turn_event;  // the offset of the text's newest turn event
};
ChosenList choose_list(ParsedRollout parsed) {
  ChosenList chosen;
  chosen.turn_state = parsed.turn_state;
  if (!parsed.turn_offsets.empty()) chosen.last_turn_event = parsed.turn_offsets.back();
  if (!parsed.item_messages.empty()) {
    // The first item's turn begins after the newest turn event before it; the
    // raw records from there on say what its items say.
    const std::uint64_t first_item = parsed.item_offsets.front();
    const auto& turns = parsed.turn_offsets;
    const auto after = std::lower_bound(turns.begin(), turns.end(), first_item);
    if (after != turns.begin() && !parsed.raw_offsets.empty()) {
      chosen.older_raw = parsed.raw_offsets.front() < *std::prev(after);
    }
    chosen.messages = std::move(parsed.item_messages);
    chosen.offsets = std::move(parsed.item_offsets);
  } else {
    chosen.messages = std::move(parsed.raw_messages);
    chosen.offsets = std::move(parsed.raw_offsets);
    chosen.using_raw = true;
  }
  return chosen;
}

ChosenList parse_window(std::string_view bytes, std::uint64_t offset, bool at_end) {
  const auto lines = complete_lines(bytes, offset, at_end);
  return choose_list(parse_rollout_text(lines.text, lines.offset));
}

// The size and kind of the list that a parse shows.
struct ListShape {
  std::size_t size = 0;
  bool using_raw = false;
};
ListShape list_shape(const ParsedRollout& parsed) {
  return !parsed.item_messages.empty() ? ListShape{parsed.item_messages.size(), false}
                                       : ListShape{parsed.raw_messages.size(), true};
}

// Bytes of a window: read from a file into a buffer of their own, or a view
// of bytes held elsewhere.
struct Piece {
  ReadBuffer owned;
  std::string_view borrowed;
  bool owns = false;
  std::string_view text() const { return owns ? owned.view() : borrowed; }
};

// The bytes [start, stop) of the open file as a piece.
std::expected<Piece, std::string> read_piece(const OutsideFile& file, std::uint64_t start, std::uint64_t stop) {
  auto bytes = read_outside_buffer(file, start, stop);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  Piece piece;
  piece.owns = true;
  piece.owned = std::move(*bytes);
  return piece;
}

// Windows of 1, 4, 16, 64 MiB (the read limits) that end at `end`, until
// `enough` holds of the window's list or the window reaches `floor` (the
// first byte that can be read). Each window is the last one with the bytes
// before it added, and those are read backwards in pieces of about 4 MiB that
// end at a line's start (`read(lo, hi)` gives a Piece of [lo, hi)): each
// piece's parse is joined in front of what was parsed already, as one parse
// of the whole window would give, and no buffer holds more than a piece.
struct WindowRead {
  ChosenList list;
  std::uint64_t start = 0;  // where the last window began
  // Just after its last whole line; none when the window holds no line feed
  // (its bytes are all of one unfinished line that began before it).
  std::optional<std::uint64_t> consumed;
};
template <class Read, class Enough>
std::expected<WindowRead, std::string> read_windows(std::uint64_t end, std::uint64_t floor, Read&& read,
                                                    Enough&& enough) {
  constexpr std::uint64_t kPiece = kSmallReadBuffer;
  const auto limits = rollout_read_limits();
  ParsedRollout parsed;
  bool any = false;                       // `parsed` holds a piece's parse
  std::uint64_t hi = end;                 // the bytes from here on are done: a line's start, or `end`
  std::optional<std::uint64_t> consumed;  // set by the first line feed seen (or a whole file without one)
  for (std::uint64_t w = limits.first_window;; w *= 4) {
    const std::uint64_t window = std::max(floor, end > w ? end - w : 0);
    std::uint64_t lo = std::max(window, hi > kPiece ? hi - kPiece : 0);
    while (hi > window) {
      auto piece = read(lo, hi);
      if (!piece) return std::unexpected(std::move(piece.error()));
      const std::string_view view = piece->text();
      const bool at_end = hi == end && lo == 0;
      const auto lines = complete_lines(view, lo, at_end);
      if (!consumed) {
        const std::size_t last = view.rfind('\n');
        if (last != std::string_view::npos) {
          consumed = lo + last + 1;
        } else if (lo == 0) {
          consumed = lines.offset + lines.text.size();
        }
      }
      if (lines.text.empty()) {
        if (lo == window) break;  // the window's first line is partial: it is left out
        // Part of a long line: read further back, twice as much.
        lo = std::max(window, hi - lo > lo ? 0 : lo - (hi - lo));
        continue;
      }
      auto earlier = parse_rollout_text(lines.text, lines.offset);
      if (any) {
        join_earlier(parsed, std::move(earlier));
      } else {
        parsed = std::move(earlier);
        any = true;
      }
      hi = lines.offset;
      lo = std::max(window, hi > kPiece ? hi - kPiece : 0);
    }
    const ListShape shape = list_shape(parsed);
    if (enough(shape, parsed.turn_state) || window <= floor || w >= limits.last_window) {
      return WindowRead{choose_list(std::move(parsed)), window, consumed};
    }
  }
}

bool enough_for_history(const ListShape& list, RolloutTurn turn_state) {
  return list.size >= kWindowMessages && (list.using_raw || turn_state != RolloutTurn::unknown);
}

// What a full read gives, before the fork's bases. `whole`: the window
// covered the whole file; `cut`: the read stopped before the file's end.
CachedCodexHistory from_window(WindowRead window, bool whole, bool cut) {
  CachedCodexHistory entry;
  entry.history.messages = std::move(window.list.messages);
  entry.history.truncated = window.start > 0 || cut || window.list.older_raw;
  if (window.list.turn_state != RolloutTurn::unknown) {
    entry.history.turn_over = window.list.turn_state == RolloutTurn::ended;
  } else {
    entry.history.turn_over = whole || window.list.using_raw;
  }
  entry.turn_state = window.list.turn_state;
  entry.using_raw = window.list.using_raw;
  entry.appendable = true;
  return entry;
}

std::expected<CachedCodexHistory, std::string> full_read_plain(const fs::path& path, std::uint64_t size) {
  auto file = open_outside(path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto window = read_windows(
      size, 0, [&](std::uint64_t start, std::uint64_t stop) { return read_piece(*file, start, stop); },
      enough_for_history);
  if (!window) return std::unexpected(std::move(window.error()));
  const std::uint64_t window_start = window->start;
  const auto consumed = window->consumed;
  auto entry = from_window(std::move(*window), window_start == 0, false);
  if (!consumed || size - *consumed > agents::kMaxLineBytes) {
    // The unfinished last line is longer than any read takes (the line limit,
    // or the whole last window): later loads skip to its end, once.
    entry.consumed = size;
    entry.inside_line = true;
  } else {
    entry.consumed = *consumed;
  }
  return entry;
}

std::expected<CachedCodexHistory, std::string> full_read_zst(const fs::path& path) {
  auto prefix = read_zst_prefix(path);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  const std::uint64_t total = prefix->dropped + prefix->bytes.size();
  auto window = read_windows(
      total, prefix->dropped,
      [&](std::uint64_t start, std::uint64_t stop) -> std::expected<Piece, std::string> {
        Piece piece;
        piece.borrowed = std::string_view(prefix->bytes)
                             .substr(static_cast<std::size_t>(start - prefix->dropped),
                                     static_cast<std::size_t>(stop - start));
        return piece;
      },
      enough_for_history);
  if (!window) return std::unexpected(std::move(window.error()));
  const bool whole = window->start == 0 && !prefix->cut;
  const std::uint64_t consumed = window->consumed.value_or(total);
  auto entry = from_window(std::move(*window), whole, prefix->cut);
  entry.consumed = consumed;
  return entry;
}

struct BaseHistory {
  std::vector<model::Message> messages;
  std::vector<std::uint64_t> offsets;
  bool truncated = false;
};

// The bases' messages in front of each other, nearest base last, within `budget`.
BaseHistory collect_base_history(const std::vector<RolloutSegment>& segments, std::size_t first, bool has_older,
                                 std::size_t budget) {
  BaseHistory bases;
  for (std::size_t i = first; i < segments.size(); ++i) {
    if (bases.messages.size() >= budget) {
      bases.truncated = true;
      return bases;
    }
    auto read = read_base_segment(segments[i]);
    if (!read) {
      bases.truncated = true;
      return bases;
    }
    read->messages.insert(read->messages.end(), std::make_move_iterator(bases.messages.begin()),
                          std::make_move_iterator(bases.messages.end()));
    read->offsets.insert(read->offsets.end(), bases.offsets.begin(), bases.offsets.end());
    bases.messages = std::move(read->messages);
    bases.offsets = std::move(read->offsets);
    if (bases.messages.size() > budget) {
      const auto cut = static_cast<std::ptrdiff_t>(bases.messages.size() - budget);
      bases.messages.erase(bases.messages.begin(), bases.messages.begin() + cut);
      bases.offsets.erase(bases.offsets.begin(), bases.offsets.begin() + cut);
      bases.truncated = true;
      return bases;
    }
    if (!read->from_start) {
      bases.truncated = true;
      return bases;
    }
  }
  bases.truncated = has_older;
  return bases;
}

void apply_fork_chain(CachedCodexHistory& entry, const fs::path& path, std::uint64_t size) {
  if (entry.history.truncated) return;
  const auto chain = resolve_rollout_chain(path, size);
  entry.appendable = chain.resolved;
  if (chain.segments.size() == 1 && !chain.has_older) return;
  const std::size_t own = entry.history.messages.size();
  const std::size_t budget = own >= kWindowMessages ? 0 : kWindowMessages - own;
  auto bases = collect_base_history(chain.segments, 1, chain.has_older, budget);
  auto& messages = entry.history.messages;
  messages.insert(messages.begin(), std::make_move_iterator(bases.messages.begin()),
                  std::make_move_iterator(bases.messages.end()));
  entry.history.truncated = bases.truncated;
  model::mark_tools_stopped(messages, entry.history.turn_over);
}

// The cached history with the lines that were appended since, up to the
// file's `size`; none when it has to be read again whole (a raw history that
// now meets items).
std::expected<std::optional<CachedCodexHistory>, std::string> read_increment(const fs::path& path,
                                                                             CachedCodexHistory entry,
                                                                             std::uint64_t size) {
  auto file = open_outside(path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto buffer = read_outside_buffer(*file, entry.consumed, size);
  if (!buffer) return std::unexpected(std::move(buffer.error()));
  const std::string_view added = buffer->view();
  std::size_t skip = 0;
  bool inside_line = entry.inside_line;
  if (inside_line) {
    // The rest of a line too long to read.
    const std::size_t feed = added.find('\n');
    skip = feed == std::string::npos ? added.size() : feed + 1;
    inside_line = feed == std::string::npos;
  }
  const std::size_t last = added.rfind('\n');
  std::size_t kept = last == std::string::npos || last < skip ? skip : last + 1;
  auto parsed = parse_rollout_text(added.substr(skip, kept - skip), entry.consumed + skip);
  if (added.size() - kept > agents::kMaxLineBytes) {
    // An unfinished last line already longer than any reader takes: skipped
    // now, so that later loads don't read it again as it grows.
    kept = added.size();
    inside_line = true;
  }
  if (entry.using_raw && !parsed.item_messages.empty()) return std::nullopt;
  // A history with no messages yet has no kind yet either: a new chat read
  // before its first message still shows its items once they come.
  if (entry.history.messages.empty()) entry.using_raw = parsed.item_messages.empty();
  auto& fresh = entry.using_raw ? parsed.raw_messages : parsed.item_messages;
  auto& messages = entry.history.messages;
  messages.insert(messages.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
  if (messages.size() > kGrownMessages) {
    messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(messages.size() - kGrownMessages));
    entry.history.truncated = true;
  }
  if (parsed.turn_state != RolloutTurn::unknown) {
    entry.turn_state = parsed.turn_state;
    entry.history.turn_over = parsed.turn_state == RolloutTurn::ended;
  }
  model::mark_tools_stopped(messages, entry.history.turn_over);
  entry.consumed += kept;
  entry.inside_line = inside_line;
  return std::optional<CachedCodexHistory>(std::move(entry));
}

// An "r{n}" or "e{n}" id's offset.
std::optional<std::uint64_t> record_offset(std::string_view id) {
  if (id.size() < 2 || (id[0] != 'r' && id[0] != 'e')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : id.substr(1)) {
    if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

void label_base_ids(std::vector<model::Message>& messages, unsigned level) {
  if (level == 0) return;
  for (auto& message : messages) message.id = fmt::format("b{}.{}", level, message.id);
}

std::expected<BaseSegmentRead, std::string> read_base_segment(const RolloutSegment& segment) {
  BaseSegmentRead read;
  ChosenList list;
  if (is_zst(segment.path)) {
    auto prefix = read_zst_prefix(segment.path, segment.end);
    if (!prefix) return std::unexpected(std::move(prefix.error()));
    list = parse_window(prefix->bytes, prefix->dropped, prefix->dropped == 0);
    read.from_start = prefix->dropped == 0 && !prefix->cut;
  } else {
    auto file = open_outside(segment.path);
    if (!file) return std::unexpected(std::move(file.error()));
    auto window = read_windows(
        segment.end, 0, [&](std::uint64_t start, std::uint64_t stop) { return read_piece(*file, start, stop); },
        [](const ListShape& shape, RolloutTurn) { return shape.size >= kWindowMessages; });
    if (!window) return std::unexpected(std::move(window.error()));
    list = std::move(window->list);
    read.from_start = window->start == 0;
  }
  read.from_start = read.from_start && !list.older_raw;
  read.messages = std::move(list.messages);
  read.offsets = std::move(list.offsets);
  read.using_raw = list.using_raw;
  read.last_turn_event = list.last_turn_event;
  label_base_ids(read.messages, segment.level);
  return read;
}

std::expected<agents::ChatHistory, std::string> load_codex_history(const fs::path& path) {
  auto stamp = rollout_stamp(path);
  if (!stamp) return std::unexpected(std::move(stamp.error()));
  const std::string key = path.string();
  auto cached = history_cache().find(key);
  if (cached && cached->appendable && cached->stamp.size == stamp->size && cached->stamp.same_time(*stamp)) {
    return cached->history;
  }

  std::optional<CachedCodexHistory> entry;
  // An incremental read holds no more than a full one would: when what it
  // would read (new bytes, and an unfinished last line before them) is more
  // than the last window, the file is read again from its end.
  const std::uint64_t last_window = rollout_read_limits().last_window;
  if (cached && !is_zst(path) && cached->appendable && stamp->grew_from(cached->stamp) &&
      cached->consumed <= stamp->size && stamp->size - cached->consumed <= last_window) {
    auto grown = read_increment(path, std::move(*cached), stamp->size);
    if (!grown) return std::unexpected(std::move(grown.error()));
    entry = std::move(*grown);
  }
  if (!entry) {
    auto full = is_zst(path) ? full_read_zst(path) : full_read_plain(path, stamp->size);
    if (!full) return std::unexpected(std::move(full.error()));
    entry = std::move(*full);
    model::mark_tools_stopped(entry->history.messages, entry->history.turn_over);
    apply_fork_chain(*entry, path, stamp->size);
  }
  entry->stamp = *stamp;
  agents::ChatHistory history = entry->history;
  history_cache().store(key, std::move(*entry));
  return history;
}

std::expected<std::optional<agents::ChatHistory>, std::string> earlier_codex_messages(const fs::path& path,
                                                                                    std::string_view message_id) {
  const auto [level, inner] = parse_base_id(message_id);
  std::uint64_t own_end = kNoEnd;
  if (!is_zst(path)) {
    auto stamp = rollout_stamp(path);
    if (!stamp) return std::unexpected(std::move(stamp.error()));
    own_end = stamp->size;
  }
  const auto chain = resolve_rollout_chain(path, own_end);
  if (level >= chain.segments.size()) return std::optional<agents::ChatHistory>();
  const RolloutSegment& segment = chain.segments[level];
  const std::string key = path.string();
  const std::string full_id(message_id);

  // The messages of the segment before the line at `offset`: its items, else
  // its raw records. Paging back from an item into raw records (a chat begun
  // under a Codex that wrote no items), the raw records of the item's own
  // turn, after the newest turn event, say what its items say: they are left
  // out, so that the turn shows once.
  auto read_before = [&](std::uint64_t offset) -> std::expected<BaseSegmentRead, std::string> {
    auto read = read_base_segment(RolloutSegment{segment.path, offset, segment.level});
    if (!read) return read;
    if (!record_offset(inner) && read->using_raw && read->last_turn_event) {
      const auto first_of_turn =
          std::upper_bound(read->offsets.begin(), read->offsets.end(), *read->last_turn_event) - read->offsets.begin();
      read->messages.resize(static_cast<std::size_t>(first_of_turn));
      read->offsets.resize(static_cast<std::size_t>(first_of_turn));
    }
    return read;
  };

  BaseSegmentRead before;
  const auto record = record_offset(inner);
  if (is_zst(segment.path) && !(record && *record < segment.end)) {
    auto whole = read_base_segment(segment);
    if (!whole) return std::unexpected(std::move(whole.error()));
    const auto it = std::find_if(whole->messages.begin(), whole->messages.end(),
                                 [&](const model::Message& m) { return m.id == full_id; });
    if (it == whole->messages.end()) return std::optional<agents::ChatHistory>();
    const auto count = it - whole->messages.begin();
    if (count == 0) {
      // Nothing of its list before it: older messages may be raw records.
      auto read = read_before(whole->offsets.front());
      if (!read) return std::unexpected(std::move(read.error()));
      before = std::move(*read);
    } else {
      before.messages.assign(std::make_move_iterator(whole->messages.begin()), std::make_move_iterator(it));
      before.offsets.assign(whole->offsets.begin(), whole->offsets.begin() + count);
      before.from_start = whole->from_start;
    }
  } else if (is_zst(segment.path)) {
    // A record's id is its line's offset: the same read as for a plain file.
    auto read = read_before(*record);
    if (!read) return std::unexpected(std::move(read.error()));
    before = std::move(*read);
  } else {
    std::optional<std::uint64_t> offset;
    if (auto mark = page_cache().find(key); mark && mark->id == full_id) offset = mark->offset;
    if (!offset) {
      if (record && *record < segment.end) offset = record;
    }
    if (!offset) {
      const std::string needle = item_id_needle(inner);
      auto searched = lines_backward(segment.path, segment.end, [&](std::string_view line, std::uint64_t at) {
        if (!find_item_line(line, needle, inner)) return false;
        offset = at;
        return true;
      });
      if (!searched) return std::unexpected(std::move(searched.error()));
    }
    if (!offset) return std::optional<agents::ChatHistory>();
    auto read = read_before(*offset);
    if (!read) return std::unexpected(std::move(read.error()));
    before = std::move(*read);
  }

  agents::ChatHistory history;
  if (before.from_start) {
    const std::size_t budget = before.messages.size() >= kWindowMessages ? 0 : kWindowMessages - before.messages.size();
    auto bases = collect_base_history(chain.segments, level + 1, chain.has_older, budget);
    bases.messages.insert(bases.messages.end(), std::make_move_iterator(before.messages.begin()),
                          std::make_move_iterator(before.messages.end()));
    bases.offsets.insert(bases.offsets.end(), before.offsets.begin(), before.offsets.end());
    before.messages = std::move(bases.messages);
    before.offsets = std::move(bases.offsets);
    history.truncated = bases.truncated;
  } else {
    history.truncated = true;
  }
  if (!before.messages.empty()) {
    const std::size_t first = before.messages.size() > kWindowMessages ? before.messages.size() - kWindowMessages : 0;
    page_cache().store(key, PageMark{before.messages[first].id, before.offsets[first], {}});
  }
  for (auto& message : before.messages) {
    if (message.tool && message.tool->status == "running") message.tool->status = "completed";
  }
  history.messages = std::move(before.messages);
  history.turn_over = false;
  return std::optional<agents::ChatHistory>(std::move(history));
}

void clear_codex_history_cache() {
  {
    auto& cache = history_cache();
    std::lock_guard guard(cache.mutex);
    cache.entries.clear();
  }
  auto& pages = page_cache();
  std::lock_guard guard(pages.mutex);
  pages.entries.clear();
}

}  // namespace tovix::codex
