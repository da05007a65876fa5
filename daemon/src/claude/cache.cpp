/*
 * Keeps Claude transcript histories current without rereading whole files. A full read yields a
 * TranscriptState: the parent-linked chain oldest first, newer unlinked trailing entries, tool
 * results, the consumed byte count and a tail of the bytes just before it. Later reads check that
 * the file is the same and only grew, then parse just the appended complete lines and join them to
 * the chain; any case that path gives up on returns none and the full read runs instead. States
 * live in a small mutex-guarded most-recent-first list keyed by path.
 */
#include "claude/cache.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <unordered_map>

namespace tovix::claude {
namespace {

std::optional<std::string_view> uuid_of(const TranscriptEntry& entry) {
  auto uuid = string_member(entry, "uuid");
  if (uuid && uuid->empty()) return std::nullopt;
  return uuid;
}

std::vector<const PlacedEntry*> pointers(const std::vector<PlacedEntry>& entries) {
  std::vector<const PlacedEntry*> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(&e);
  return out;
}

ClaudeHistory answer_of(const TranscriptState& state) {
  return build_history(pointers(state.chain), state.tool_results, state.ended_tasks, state.truncated);
}

// The state of a full read, or none when the file can't be followed safely.
std::optional<TranscriptState> state_of(FullRead& read) {
  ChainWalk& walk = read.walk;
  if (walk.chain.empty() || !walk.head) return std::nullopt;
  // The state only covers bytes up to the last newline; a final unterminated piece that already
  // parses would be in the full answer but past consumed, so no state is kept.
  if (read.last_piece > 0 && read.last_piece_parsed) return std::nullopt;
  const std::size_t head = *walk.head;
  // head is the count of entries newer than the head, which all become trailing, so the same cap
  // as join_appended applies.
  if (head > kMaxTrailingEntries) return std::nullopt;

  TranscriptState state;
  state.device = read.device;
  state.inode = read.inode;
  state.truncated = read.history.truncated;
  // walk.chain runs head first; reversed, it goes oldest to newest, and a uuid seen twice gives no
  // state.
  for (auto it = walk.chain.rbegin(); it != walk.chain.rend(); ++it) {
    const PlacedEntry& placed = walk.entries[*it];
    if (auto uuid = uuid_of(placed.entry); uuid && !state.chain_uuids.emplace(*uuid).second) return std::nullopt;
  }
  const auto oldest_parent = parent_uuid_of(walk.entries[walk.chain.back()].entry);
  if (oldest_parent && state.chain_uuids.contains(std::string(*oldest_parent))) return std::nullopt;
  if (oldest_parent) state.oldest_parent = std::string(*oldest_parent);

  state.consumed = read.size - read.last_piece;
  // The tail is up to kTailBytes just before consumed; read_appended requires the file to still
  // hold these bytes there.
  const std::uint64_t tail_from = state.consumed - std::min<std::uint64_t>(kTailBytes, state.consumed);
  auto tail = read_file_range(read.file, tail_from, state.consumed);
  if (!tail) return std::nullopt;
  state.tail = std::move(*tail);

  // Moved oldest first, so chain.back() is the head that appended entries must link to.
  for (auto it = walk.chain.rbegin(); it != walk.chain.rend(); ++it) {
    state.chain.push_back(std::move(walk.entries[*it]));
  }
  // Entries newer than the head are the ones before it, newest first.
  for (std::size_t i = head; i-- > 0;) {
    if (uuid_of(walk.entries[i].entry)) state.trailing.push_back(std::move(walk.entries[i]));
  }
  state.tool_results = std::move(walk.tool_results);
  state.ended_tasks = std::move(walk.ended_tasks);
  return state;
}

// Cuts the oldest chain entries so that what is kept still gives at least 200
// messages over two turns. A cut never separates entries that lie in the file
// between the kept ones (a rewound chain interleaves in file order).
void trim_chain(TranscriptState& state) {
  auto& chain = state.chain;
  std::size_t sum = 0;
  TurnCounter turns;
  std::optional<std::size_t> met;
  for (std::size_t i = chain.size(); i-- > 0;) {
    sum += chain[i].messages;
    turns.add(chain[i].entry);
    if (sum >= kMessageLimit && turns.turns >= 2) {
      met = i;
      break;
    }
  }
  // Nothing is cut when the limit is never reached or is met only at the oldest entry.
  if (!met || *met == 0) return;
  std::size_t cut = *met;
  std::uint64_t earliest = chain[cut].offset;
  for (std::size_t i = cut; i < chain.size(); ++i) earliest = std::min(earliest, chain[i].offset);
  // Example: offsets 0, 100, 500, 200, 300 with met 3: the kept offsets start at 200, chain[2] at
  // 500 lies after that, so the search finds chain[1] at 100 and cut becomes 2, keeping 500, 200
  // and 300.
  if (chain[cut - 1].offset > earliest) {
    cut = 0;
    for (std::size_t j = *met - 1; j-- > 0;) {
      if (chain[j].offset <= earliest) {
        cut = j + 1;
        break;
      }
    }
    if (cut == 0) return;
  }

  for (std::size_t i = 0; i < cut; ++i) {
    if (auto uuid = uuid_of(chain[i].entry)) state.chain_uuids.erase(std::string(*uuid));
  }
  chain.erase(chain.begin(), chain.begin() + static_cast<std::ptrdiff_t>(cut));

  std::unordered_set<std::string> calls;
  for (const auto& placed : chain) {
    const json::Value* content = message_content(placed.entry);
    if (content == nullptr || !content->is_array()) continue;
    for (const auto& block : *content) {
      if (string_member(block, "type") != "tool_use") continue;
      if (auto id = string_member(block, "id")) calls.emplace(*id);
    }
  }
  // Results whose tool_use call was cut are dropped, so tool_results only serves kept entries.
  std::erase_if(state.tool_results, [&](const auto& item) { return !calls.contains(item.first); });

  const auto parent = parent_uuid_of(chain.front().entry);
  state.oldest_parent = parent ? std::optional<std::string>(std::string(*parent)) : std::nullopt;
  if (parent) state.truncated = true;
}

enum class Step { Updated, FullRead };

// Joins the appended complete lines to the state; FullRead when that isn't safe.
Step join_appended(TranscriptState& state, std::string_view complete) {
  for (auto& placed : parse_transcript_lines(complete, state.consumed)) {
    note_results(placed.entry, state.tool_results, state.ended_tasks);
    compact_entry(placed.entry);
    state.trailing.push_back(std::move(placed));
  }

  std::unordered_map<std::string, std::size_t> by_uuid;
  for (std::size_t i = 0; i < state.trailing.size(); ++i) {
    const TranscriptEntry& entry = state.trailing[i].entry;
    const auto uuid = uuid_of(entry);
    if (!uuid) continue;
    // A compaction entry sends the caller to a full read instead of being joined.
    if (string_member(entry, "subtype") == "compact_boundary" || true_member(entry, "isCompactSummary")) {
      return Step::FullRead;
    }
    std::string key(*uuid);
    // A uuid already in the chain, or equal to the chain's oldest parent, would rewrite known
    // history; a repeated uuid among trailing entries makes parent links ambiguous.
    if (state.chain_uuids.contains(key) || state.oldest_parent == key) return Step::FullRead;
    if (!by_uuid.emplace(std::move(key), i).second) return Step::FullRead;
  }

  std::optional<std::size_t> newest;
  for (std::size_t i = state.trailing.size(); i-- > 0;) {
    if (is_chain_entry(state.trailing[i].entry)) {
      newest = i;
      break;
    }
  }
  bool joined = false;
  if (newest) {
    const auto chain_head = uuid_of(state.chain.back().entry);
    if (!chain_head) return Step::FullRead;
    std::vector<std::size_t> path{*newest};
    std::vector<bool> seen(state.trailing.size(), false);
    seen[*newest] = true;
    while (true) {
      const auto parent = parent_uuid_of(state.trailing[path.back()].entry);
      if (!parent) return Step::FullRead;
      if (*parent == *chain_head) break;
      const auto found = by_uuid.find(std::string(*parent));
      // A parent outside the trailing entries means the new head branches off somewhere other than
      // the chain head; a seen index means a loop.
      if (found == by_uuid.end() || seen[found->second]) return Step::FullRead;
      seen[found->second] = true;
      path.push_back(found->second);
    }
    // path runs newest first, so reversing it appends oldest first and keeps chain.back() the
    // head; message counts are taken now that tool_results holds the new results.
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      PlacedEntry& placed = state.trailing[*it];
      placed.messages = count_messages(placed.entry, state.tool_results);
      if (auto uuid = uuid_of(placed.entry)) state.chain_uuids.emplace(*uuid);
      state.chain.push_back(std::move(placed));
    }
    std::vector<PlacedEntry> rest;
    for (std::size_t i = 0; i < state.trailing.size(); ++i) {
      if (!seen[i]) rest.push_back(std::move(state.trailing[i]));
    }
    state.trailing = std::move(rest);
    joined = true;
  }
  std::erase_if(state.trailing, [](const PlacedEntry& placed) { return !uuid_of(placed.entry); });
  if (state.trailing.size() > kMaxTrailingEntries) return Step::FullRead;
  if (joined) trim_chain(state);
  return Step::Updated;
}

// The incremental read; none when the full read must run instead.
std::optional<std::expected<std::pair<ClaudeHistory, std::optional<TranscriptState>>, std::string>> read_appended(
    const std::filesystem::path& path, TranscriptState state) {
  using Result = std::expected<std::pair<ClaudeHistory, std::optional<TranscriptState>>, std::string>;
  auto file = open_transcript(path);
  if (!file) return Result(std::unexpected(file.error().message));
  // A changed message limit or file identity, a shrunk file or too large a growth makes the saved
  // state unusable.
  if (state.message_limit != kMessageLimit || file->device != state.device || file->inode != state.inode ||
      file->size < state.consumed || file->size - state.consumed > kMaxAppendedBytes) {
    return std::nullopt;
  }
  auto bytes = read_file_range(*file, state.consumed - state.tail.size(), file->size);
  if (!bytes) return Result(std::unexpected(bytes.error().message));
  // The old tail must reappear at the same place, else the file was rewritten rather than appended
  // to.
  if (!std::string_view(*bytes).starts_with(state.tail)) return std::nullopt;

  const std::string_view fresh = std::string_view(*bytes).substr(state.tail.size());
  const std::size_t last_newline = fresh.rfind('\n');
  const std::size_t complete_size = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  const std::string_view rest = fresh.substr(complete_size);
  // An unterminated remainder that already parses can't be counted in consumed, so a full read
  // answers instead.
  if (!rest.empty() && parse_transcript_line(rest)) return std::nullopt;
  if (complete_size == 0) {
    ClaudeHistory answer = answer_of(state);
    return Result(std::pair(std::move(answer), std::optional<TranscriptState>(std::move(state))));
  }

  // state was taken by value, so changes made before a FullRead outcome are discarded with it.
  if (join_appended(state, fresh.substr(0, complete_size)) == Step::FullRead) return std::nullopt;
  state.consumed += complete_size;
  const std::string_view covered = std::string_view(*bytes).substr(0, state.tail.size() + complete_size);
  // The new tail is the last kTailBytes of the old tail plus the joined lines, ending exactly at
  // the new consumed.
  state.tail = std::string(covered.substr(covered.size() - std::min(kTailBytes, covered.size())));
  ClaudeHistory answer = answer_of(state);
  return Result(std::pair(std::move(answer), std::optional<TranscriptState>(std::move(state))));
}

struct Cache {
  std::mutex lock;
  std::list<std::pair<std::filesystem::path, TranscriptState>> entries;  // most recent first
};

Cache& cache() {
  static Cache instance;
  return instance;
}

}  // namespace

std::expected<std::pair<ClaudeHistory, std::optional<TranscriptState>>, std::string> read_claude_transcript(
    const std::filesystem::path& path, std::optional<TranscriptState> previous) {
  if (previous) {
    // Incremental errors are returned as they are; only a none result falls through to the full
    // read.
    if (auto done = read_appended(path, std::move(*previous))) return std::move(*done);
  }
  auto full = read_transcript_full(path);
  if (!full) return std::unexpected(std::move(full.error()));
  // A full read whose state can't be followed still answers, but returns no state to cache.
  std::optional<TranscriptState> state = state_of(*full);
  return std::pair(std::move(full->history), std::move(state));
}

std::expected<ClaudeHistory, std::string> load_transcript_cached(const std::filesystem::path& path) {
  std::optional<TranscriptState> previous;
  {
    auto& c = cache();
    std::lock_guard guard(c.lock);
    for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
      if (it->first == path) {
        // The entry is taken out so its state can be moved into the read; if the read fails or
        // gives no state, the path stays uncached and the next call reads in full.
        previous = std::move(it->second);
        c.entries.erase(it);
        break;
      }
    }
  }
  auto read = read_claude_transcript(path, std::move(previous));
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->second) {
    auto& c = cache();
    std::lock_guard guard(c.lock);
    // Another call may have stored this path while the lock was released, so any such entry is
    // replaced.
    std::erase_if(c.entries, [&](const auto& entry) { return entry.first == path; });
    c.entries.emplace_front(path, std::move(*read->second));
    while (c.entries.size() > kCachedTranscripts) c.entries.pop_back();
  }
  return std::move(read->first);
}

void clear_transcript_cache() {
  auto& c = cache();
  std::lock_guard guard(c.lock);
  c.entries.clear();
}

}  // namespace tovix::claude
