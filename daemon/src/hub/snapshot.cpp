#include "hub/snapshot.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/core.h>

#include "hub/archive.h"
#include "agents/agent.h"
#include "hub/index.h"
#include "hub/index_scan.h"
#include "platform/files.h"
#include "hub/live.h"
#include "hub/project.h"
#include "hub/remote.h"
#include "util/encoding.h"

namespace tovix::hub {
namespace {

// What a cached snapshot was built from.
struct SnapshotCacheEntry {
  bool include_archived = false;
  IndexClock::time_point scan_end;
  ChatStates states;
  StoreTimes times;
  ArchiveMap archived_projects;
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
std::uint64_t project_content(const Project& project) {
  Project bare;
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
std::uint64_t chat_content(ChatSummary& chat) {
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
  ChatSummary chat;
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
void sort_projects(std::vector<Project>& projects) {
  std::stable_sort(projects.begin(), projects.end(), [](const Project& a, const Project& b) {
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
                                         const StoreTimes& times, const ArchiveMap& archived_projects) {
  // Group by key (ordered byte-wise), chats in list order.
  std::vector<const ChatSummary*> shown;
  std::vector<std::string_view> stores;
  shown.reserve(index.chats.size());
  stores.reserve(index.chats.size());
  for (const auto& listed : index.chats) {
    if (listed.is_archived && !include_archived) continue;
    shown.push_back(&listed);
    stores.push_back(listed.store_path);
  }
  // The group keys don't depend on the live facts: the remotes are read (on a
  // thread of their own) while the stores' times are read and the chats grouped.
  std::vector<std::string> folders;
  {
    std::set<std::string_view> keys;
    for (const auto* chat : shown) {
      if (group_key(*chat) != kChatsGroupKey) keys.insert(group_key(*chat));
    }
    folders.assign(keys.begin(), keys.end());
  }
  std::future<std::map<std::string, std::optional<std::string>>> remotes_read;
  try {
    remotes_read = std::async(std::launch::async, [&folders] { return read_project_remotes(folders); });
  } catch (const std::system_error&) {
    // Read below instead.
  }
  const auto store_times = platform::mtimes_with_wal(stores);
  std::map<std::string, agents::AgentHandle, std::less<>> agents_by_id;  // looked up once per build
  std::map<std::string, std::vector<ChatSummary>, std::less<>> groups;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    ChatSummary chat = *shown[i];
    auto agent = agents_by_id.find(chat.agent);
    if (agent == agents_by_id.end()) {
      auto found = agents::agent_by_id(chat.agent);
      agent = agents_by_id.emplace(chat.agent, found ? found : agents::agent_by_id("claude")).first;
    }
    apply_live_state_with(chat, *agent->second, index.open_on_mac, states, times, store_times[i]);
    auto group = groups.find(group_key(chat));
    if (group == groups.end()) group = groups.emplace(std::string(group_key(chat)), std::vector<ChatSummary>{}).first;
    group->second.push_back(std::move(chat));
  }

  const auto remotes = remotes_read.valid() ? remotes_read.get() : read_project_remotes(folders);

  auto snapshot = std::make_shared<HubSnapshot>();
  std::vector<StaleArchive> stale;
  for (auto& [key, chats] : groups) {
    auto project = build_project(key, std::move(chats), archived_projects, remotes, stale, include_archived);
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
  auto archived_projects = load_id_set(kArchivedProjectsFile);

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

std::vector<Project> clone_projects(const std::vector<Project>& projects) { return projects; }

bool is_known_project_path(std::string_view path) {
  if (path == kChatsGroupKey) return false;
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
