/*
 * Builds the list_projects answer for one snapshot. Each call first records the snapshot's etag
 * and tag list in a small ring, then picks the form. It answers "unchanged" when the phone's etag
 * is the snapshot's. It sends only the changes when diffs are asked for, the phone's etag is still
 * in the ring and the changes are small. Otherwise it sends the full list. changes_since matches
 * old and new tags by project path and chat id, and sends the changed chats, the removed ids and a
 * new order only where the order really moved.
 */
#include "hub/list.h"

#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tovix::hub {
namespace {

using TagList = std::shared_ptr<const std::vector<ProjectTags>>;

// The ring keeps shared pointers to immutable tag lists, so recall hands out a reference without
// copying any vector and needs the mutex only for the lookup.
struct RecentListTags {
  std::mutex mutex;
  std::deque<std::pair<std::string, TagList>> ring;  // newest first; etags distinct
};

RecentListTags& recent_list_tags() {
  static RecentListTags recent;
  return recent;
}

void remember(const HubSnapshot& snapshot) {
  auto& recent = recent_list_tags();
  std::lock_guard lock(recent.mutex);
  // Dropping an equal etag before pushing keeps etags distinct. A snapshot answered again moves to
  // the front instead of taking a second slot and pushing an older etag out early.
  std::erase_if(recent.ring, [&](const auto& entry) { return entry.first == snapshot.etag; });
  recent.ring.emplace_front(snapshot.etag, snapshot.tags);
  while (recent.ring.size() > kRecentListTags) recent.ring.pop_back();
}

TagList recall(const std::string& etag) {
  auto& recent = recent_list_tags();
  std::lock_guard lock(recent.mutex);
  for (const auto& [known, tags] : recent.ring) {
    // A linear scan over at most kRecentListTags entries; null once the etag has fallen off the
    // back or was never answered.
    if (known == etag) return tags;
  }
  return nullptr;
}

json::Value full_answer(const HubSnapshot& snapshot) {
  json::Value projects = json::Value::array();
  for (const auto& project : snapshot.projects) projects.push_back(project.to_json());
  json::Value answer = json::Value::object();
  answer["etag"] = snapshot.etag;
  answer["projects"] = std::move(projects);
  return answer;
}

// The changes from `old` to the snapshot; none when a full list is cheaper.
std::optional<json::Value> changes_since(const HubSnapshot& snapshot, const std::vector<ProjectTags>& old) {
  // fresh[i] is paired with snapshot.projects[i] and chat_tags[c] with chats[c]. The snapshot's
  // tags must list projects and chats in the same order as the projects themselves.
  const auto& fresh = *snapshot.tags;
  std::size_t total = 0;
  for (const auto& project : snapshot.projects) total += project.chats.size();
  std::size_t sent = 0;

  std::unordered_map<std::string_view, const ProjectTags*> old_by_path;
  for (const auto& o : old) old_by_path.emplace(o.path, &o);

  json::Value entries = json::Value::array();
  for (std::size_t i = 0; i < snapshot.projects.size(); ++i) {
    const model::Project& project = snapshot.projects[i];
    const ProjectTags& n = fresh[i];
    auto found = old_by_path.find(project.path);
    // A project the old etag did not have travels whole, and all of its chats count as sent.
    if (found == old_by_path.end()) {
      entries.push_back(project.to_json());
      sent += project.chats.size();
      continue;
    }
    const ProjectTags& o = *found->second;
    std::unordered_map<std::string_view, std::uint64_t> old_tags;
    for (const auto& [id, tag] : o.chat_tags) old_tags.emplace(id, tag);
    std::unordered_set<std::string_view> new_ids;
    for (const auto& [id, tag] : n.chat_tags) new_ids.insert(id);

    json::Value removed = json::Value::array();
    std::vector<std::string_view> kept;
    // kept holds the surviving old ids in old order, and then the new ids in new order. Old [a,b]
    // and new [a,b,c] give kept [a,b,c], which matches, so no chatIds are sent. New [b,a] gives
    // kept [a,b], which differs, so chatIds are sent.
    for (const auto& [id, tag] : o.chat_tags) {
      if (new_ids.contains(id)) {
        kept.push_back(id);
      } else {
        removed.push_back(id);
      }
    }
    std::vector<const model::ChatSummary*> changed;
    for (std::size_t c = 0; c < project.chats.size(); ++c) {
      auto it = old_tags.find(n.chat_tags[c].first);
      if (it == old_tags.end() || it->second != n.chat_tags[c].second) changed.push_back(&project.chats[c]);
      if (it == old_tags.end()) kept.push_back(n.chat_tags[c].first);
    }
    bool reordered = kept.size() != n.chat_tags.size();
    for (std::size_t c = 0; !reordered && c < kept.size(); ++c) reordered = kept[c] != n.chat_tags[c].first;

    // A project with the same tag, no removed or changed chats and the same order is left out of
    // the answer.
    if (o.project_tag == n.project_tag && removed.empty() && changed.empty() && !reordered) continue;

    // The entry carries the project's own fields, but its "chats" holds only the changed chats.
    json::Value entry = project.to_json();
    json::Value chats = json::Value::array();
    for (const auto* chat : changed) chats.push_back(chat->to_json());
    entry["chats"] = std::move(chats);
    if (!removed.empty()) entry["removed"] = std::move(removed);
    if (reordered) {
      json::Value ids = json::Value::array();
      for (const auto& [id, tag] : n.chat_tags) ids.push_back(id);
      entry["chatIds"] = std::move(ids);
    }
    entries.push_back(std::move(entry));
    sent += changed.size();
  }
  // More than half of all chats would travel anyway.
  if (total != 0 && total < 2 * sent) return std::nullopt;

  std::unordered_set<std::string_view> new_paths;
  for (const auto& n : fresh) new_paths.insert(n.path);
  std::unordered_set<std::string_view> old_paths;
  json::Value removed_projects = json::Value::array();
  std::vector<std::string_view> kept;
  // Project order is checked the same way as chat order: surviving old paths in old order, then
  // new paths, compared with the new order.
  for (const auto& o : old) {
    old_paths.insert(o.path);
    if (new_paths.contains(o.path)) {
      kept.push_back(o.path);
    } else {
      removed_projects.push_back(o.path);
    }
  }
  for (const auto& n : fresh) {
    if (!old_paths.contains(n.path)) kept.push_back(n.path);
  }
  bool reordered = kept.size() != fresh.size();
  for (std::size_t p = 0; !reordered && p < kept.size(); ++p) reordered = kept[p] != fresh[p].path;

  // removedProjects is always present, even when empty; order is present only when the project
  // order moved.
  json::Value changes = json::Value::object();
  changes["projects"] = std::move(entries);
  changes["removedProjects"] = std::move(removed_projects);
  if (reordered) {
    json::Value order = json::Value::array();
    for (const auto& n : fresh) order.push_back(n.path);
    changes["order"] = std::move(order);
  }
  return changes;
}

}  // namespace

json::Value chat_list_changes(const HubSnapshot& snapshot, const std::optional<std::string>& etag, bool diff) {
  // Remembering comes first, so even an unchanged answer moves the etag to the front of the ring.
  remember(snapshot);
  if (etag && *etag == snapshot.etag) {
    json::Value answer = json::Value::object();
    answer["etag"] = snapshot.etag;
    answer["unchanged"] = true;
    return answer;
  }
  if (diff && etag) {
    // An etag no longer in the ring, or changes judged too large, fall through to the full answer.
    // So does any request without diff.
    if (auto old = recall(*etag)) {
      if (auto changes = changes_since(snapshot, *old)) {
        json::Value answer = json::Value::object();
        answer["base"] = *etag;
        answer["changes"] = std::move(*changes);
        answer["etag"] = snapshot.etag;
        return answer;
      }
    }
  }
  return full_answer(snapshot);
}

}  // namespace tovix::hub
