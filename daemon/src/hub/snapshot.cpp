#include "hub/snapshot.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/core.h>

#include "agents/agent.h"
#include "hub/archive.h"
#include "hub/index.h"
#include "hub/index_scan.h"
#include "hub/live.h"
#include "hub/project.h"
#include "hub/remote.h"
#include "platform/files.h"
#include "roster/roster.h"
#include "util/encoding.h"

namespace tovix::hub {
namespace {

// What a cached snapshot was built from.
struct SnapshotCacheEntry {
  bool include_archived = false;
  IndexClock::time_point scan_end;
  ChatStates states;
  StoreTimes times;
  model::ArchiveMap archived_projects;
  std::shared_ptr<const HubSnapshot> snapshot;
};

struct SnapshotCache {
  std::mutex mutex;
  std::vector<SnapshotCacheEntry> entries;  // at most one per flag
};

SnapshotCache& snapshot_cache() {
  static SnapshotCache cache;
  return cache;
}

std::uint64_t first_word(const util::Sha256& digest) {
  std::uint64_t word = 0;
  for (int i = 7; i >= 0; --i) word = (word << 8) | digest[static_cast<std::size_t>(i)];
  return word;
}

// Feeds 64-bit numbers into a digest as little-endian bytes.
class WordDigest {
 public:
  void add(std::uint64_t word) {
    std::uint8_t bytes[8];
    for (auto& b : bytes) {
      b = static_cast<std::uint8_t>(word & 0xff);
      word >>= 8;
    }
    hash_.update(std::span<const std::uint8_t>(bytes, 8));
  }
  std::uint64_t finish() { return first_word(hash_.finish()); }

 private:
  util::Sha256Hasher hash_;
};

// The tag of a record's content with its activity time: H(content, present, time).
std::uint64_t timed_tag(std::uint64_t content, const std::optional<std::int64_t>& at) {
  WordDigest d;
  d.add(content);
  d.add(at ? 1 : 0);
  d.add(static_cast<std::uint64_t>(at.value_or(0)));
  return d.finish();
}

// The content digest of a project: without its chats and its activity time.
std::uint64_t project_content(const model::Project& project) {
  model::Project bare;
  bare.path = project.path;
  bare.name = project.name;
  bare.kind = project.kind;
  bare.git_remote = project.git_remote;
  bare.chat_count = project.chat_count;
  bare.running_count = project.running_count;
  bare.is_archived = project.is_archived;
  util::Sha256Hasher hash;
  bare.digest_into(hash);
  return first_word(hash.finish());
}

// The content digest of a chat: without its activity time (restored after).
std::uint64_t chat_content(model::ChatSummary& chat) {
  auto at = std::exchange(chat.last_activity_at, std::nullopt);
  util::Sha256Hasher hash;
  chat.digest_into(hash);
  chat.last_activity_at = at;
  return first_word(hash.finish());
}

// The digests of the chats of the last builds by id, each with the chat it was
// computed from: a chat equal to that one (activity time included) has the same
// content digest and tag, and most chats are unchanged from scan to scan.
struct ChatTags {
  model::ChatSummary chat;
  std::uint64_t content = 0;
  std::uint64_t tag = 0;
};

struct ChatTagCache {
  std::mutex mutex;
  std::unordered_map<std::string, ChatTags> by_id;
};

ChatTagCache& chat_tag_cache() {
  static ChatTagCache cache;
  return cache;
}

// Projects newest first; those without a time last; ties keep key order.
void sort_projects(std::vector<model::Project>& projects) {
  std::stable_sort(projects.begin(), projects.end(), [](const model::Project& a, const model::Project& b) {
    if (!a.last_activity_at) return false;
    if (!b.last_activity_at) return true;
    return *a.last_activity_at > *b.last_activity_at;
  });
}

// Fills the tags of a built project list.
void tag_projects(HubSnapshot& snapshot) {
  auto& cache = chat_tag_cache();
  std::lock_guard cache_lock(cache.mutex);
  std::size_t chat_total = 0;
  auto tags = std::make_shared<std::vector<ProjectTags>>();
  tags->reserve(snapshot.projects.size());
  WordDigest list;
  std::vector<std::pair<std::string, std::uint64_t>> shapes;  // (path, shape)
  shapes.reserve(snapshot.projects.size());
  for (auto& project : snapshot.projects) {
    const std::uint64_t hp = project_content(project);
    ProjectTags entry;
    entry.path = project.path;
    entry.project_tag = timed_tag(hp, project.last_activity_at);
    list.add(entry.project_tag);
    list.add(project.chats.size());
    std::vector<std::pair<std::string_view, std::uint64_t>> contents;  // (chat id, content)
    contents.reserve(project.chats.size());
    entry.chat_tags.reserve(project.chats.size());
    chat_total += project.chats.size();
    for (auto& chat : project.chats) {
      auto cached = cache.by_id.find(chat.id);
      if (cached == cache.by_id.end() || !(cached->second.chat == chat)) {
        const std::uint64_t content = chat_content(chat);
        ChatTags fresh{chat, content, timed_tag(content, chat.last_activity_at)};
        if (cached == cache.by_id.end()) {
          cached = cache.by_id.emplace(chat.id, std::move(fresh)).first;
        } else {
          cached->second = std::move(fresh);
        }
      }
      const std::uint64_t dc = cached->second.content;
      const std::uint64_t tc = cached->second.tag;
      list.add(tc);
      entry.chat_tags.emplace_back(chat.id, tc);
      contents.emplace_back(chat.id, dc);
    }
    std::sort(contents.begin(), contents.end());
    WordDigest shape;
    shape.add(hp);
    shape.add(project.chats.size());
    for (const auto& content : contents) shape.add(content.second);
    shapes.emplace_back(project.path, shape.finish());
    tags->push_back(std::move(entry));
  }
  // Chats that left the list leave the cache once they outnumber the listed ones.
  if (cache.by_id.size() > 2 * chat_total + 64) {
    std::unordered_set<std::string_view> listed;
    for (const auto& project : snapshot.projects) {
      for (const auto& chat : project.chats) listed.insert(chat.id);
    }
    std::erase_if(cache.by_id, [&](const auto& entry) { return !listed.contains(entry.first); });
  }
  std::sort(shapes.begin(), shapes.end());
  WordDigest all_shapes;
  for (const auto& shape : shapes) all_shapes.add(shape.second);
  snapshot.etag = tag_hex(list.finish());
  snapshot.shape_tag = tag_hex(all_shapes.finish());
  snapshot.tags = std::move(tags);
}

std::shared_ptr<const HubSnapshot> build(const HubIndex& index, bool include_archived, const ChatStates& states,
                                         const StoreTimes& times, const model::ArchiveMap& archived_projects) {
  // Group by key (ordered byte-wise), chats in list order: positions in the
  // index first, the copies with their live facts below.
  std::map<std::string_view, std::vector<std::size_t>> grouped;
  {
    std::string_view last_key;
    std::vector<std::size_t>* last = nullptr;  // the group of last_key: chats of a folder come together
    for (std::size_t i = 0; i < index.chats.size(); ++i) {
      const auto& listed = index.chats[i];
      if (listed.is_archived && !include_archived) continue;
      const std::string_view key = model::group_key(listed);
      if (last == nullptr || key != last_key) {
        last = &grouped[key];
        last_key = key;
      }
      last->push_back(i);
    }
  }
  // The remotes don't depend on the live facts: a thread reads them meanwhile.
  std::vector<std::string> folders;
  folders.reserve(grouped.size());
  for (const auto& [key, positions] : grouped) {
    if (key != model::kChatsGroupKey) folders.emplace_back(key);
  }
  ProjectRemotesRead remotes_read(std::move(folders));

  // The stores' times: the one the listing read (as old as the index), except
  // where the daemon's own session recorded a time to compare with exactly, or
  // the listing read none; a chat with a run state needs none.
  std::vector<std::string_view> stores(index.chats.size());  // to read here; empty: not needed or listed
  std::size_t to_read = 0;
  for (const auto& [key, positions] : grouped) {
    for (const std::size_t i : positions) {
      const auto& chat = index.chats[i];
      if (states.contains(chat.id) || (chat.store_time && !times.contains(chat.id))) continue;
      stores[i] = chat.store_path;
      to_read += chat.store_path.empty() ? 0 : 1;
    }
  }
  const auto read_times =
      to_read > 0 ? platform::mtimes_with_wal(stores) : std::vector<std::optional<platform::FileTime>>();

  std::map<std::string, agents::AgentHandle, std::less<>> agents_by_id;  // looked up once per build
  const agents::Agent* last_agent = nullptr;
  std::string_view last_agent_id;
  std::vector<std::pair<std::string_view, std::vector<model::ChatSummary>>> groups;
  groups.reserve(grouped.size());
  for (const auto& [key, positions] : grouped) {
    auto& chats = groups.emplace_back(key, std::vector<model::ChatSummary>{}).second;
    chats.reserve(positions.size());
    for (const std::size_t i : positions) {
      model::ChatSummary& chat = chats.emplace_back(index.chats[i]);
      if (last_agent == nullptr || chat.agent != last_agent_id) {
        auto agent = agents_by_id.find(chat.agent);
        if (agent == agents_by_id.end()) {
          auto found = roster::agent_by_id(chat.agent);
          agent = agents_by_id.emplace(chat.agent, found ? found : roster::agent_by_id("claude")).first;
        }
        last_agent = agent->second.get();
        last_agent_id = agent->first;
      }
      apply_live_state_with(chat, *last_agent, index.open_on_mac, states, times,
                            stores[i].empty() ? chat.store_time : read_times[i]);
    }
  }

  const auto remotes = remotes_read.wait();

  auto snapshot = std::make_shared<HubSnapshot>();
  std::vector<StaleArchive> stale;
  for (auto& [key, chats] : groups) {
    auto project =
        build_project(std::string(key), std::move(chats), archived_projects, remotes, stale, include_archived);
    if (project) snapshot->projects.push_back(std::move(*project));
  }
  sort_projects(snapshot->projects);
  prune_archived_projects(stale);
  tag_projects(*snapshot);
  return snapshot;
}

}  // namespace

std::uint64_t digest64(std::string_view bytes) { return first_word(util::sha256(bytes)); }

std::string tag_hex(std::uint64_t tag) { return fmt::format("{:016x}", tag); }

std::shared_ptr<const HubSnapshot> build_hub_snapshot(bool include_archived) {
  auto fresh = load_fresh_chats();
  if (!fresh) return nullptr;
  auto states = chat_states();
  auto times = live_store_times();
  auto archived_projects = model::load_id_set(model::kArchivedProjectsFile);

  auto& cache = snapshot_cache();
  {
    std::lock_guard lock(cache.mutex);
    for (const auto& entry : cache.entries) {
      if (entry.include_archived == include_archived && entry.scan_end == fresh->scan_end &&
          entry.states == states && entry.times == times && entry.archived_projects == archived_projects) {
        return entry.snapshot;
      }
    }
  }

  auto snapshot = build(*fresh->index, include_archived, states, times, archived_projects);

  std::lock_guard lock(cache.mutex);
  std::erase_if(cache.entries,
                [include_archived](const SnapshotCacheEntry& entry) { return entry.include_archived == include_archived; });
  cache.entries.push_back(SnapshotCacheEntry{include_archived, fresh->scan_end, std::move(states), std::move(times),
                                             std::move(archived_projects), snapshot});
  return snapshot;
}

std::vector<model::Project> clone_projects(const std::vector<model::Project>& projects) { return projects; }

bool is_known_project_path(std::string_view path) {
  if (path == model::kChatsGroupKey) return false;
  auto snapshot = build_hub_snapshot(true);
  if (!snapshot) return false;
  for (const auto& project : snapshot->projects) {
    if (project.path == path) return true;
    for (const auto& chat : project.chats) {
      if (chat.project_path == path) return true;
    }
  }
  return false;
}

}  // namespace tovix::hub
