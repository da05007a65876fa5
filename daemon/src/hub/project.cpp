/*
 * Turns one group key and its chats into a project entry. The chats are put in newest-first order
 * and a display name is picked. Whether the project is archived is decided from the archive map
 * and the activity of its unarchived chats. An archive mark that no longer holds goes into the
 * caller's `stale` list. An archived project is left out unless archived projects are wanted;
 * otherwise activity, chat and running counts and the git remote are filled in.
 */
#include "hub/project.h"

#include <algorithm>
#include <string_view>

#include "hub/archive.h"

namespace tovix::hub {
namespace {

// The last component of the key read as a path ("/a/b/" gives "b"; "." parts
// are skipped); none when there is no such component or it is "..".
std::optional<std::string> last_component(std::string_view key) {
  // For "/a/b/" the parts are "", "a", "b", "", so `last` ends as "b". For "a/./." it ends as "a",
  // and for "" or "/" it stays none.
  std::optional<std::string_view> last;
  std::size_t start = 0;
  // The `<=` lets the empty part after a trailing '/' be read, and then start passes the end.
  while (start <= key.size()) {
    std::size_t end = key.find('/', start);
    if (end == std::string_view::npos) end = key.size();
    const auto part = key.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return std::string(*last);
}

// The newest last_activity_at among the chats; chats without one are ignored, and none when no
// counted chat has one.
std::optional<std::int64_t> newest(const std::vector<model::ChatSummary>& chats, bool skip_archived) {
  std::optional<std::int64_t> best;
  for (const auto& chat : chats) {
    if (skip_archived && chat.is_archived) continue;
    if (chat.last_activity_at && (!best || *chat.last_activity_at > *best)) {
      best = chat.last_activity_at;
    }
  }
  return best;
}

}  // namespace

std::optional<model::Project> build_project(std::string key, std::vector<model::ChatSummary> chats,
                                     const std::map<std::string, std::int64_t>& archived_projects,
                                     const std::map<std::string, std::optional<std::string>>& git_remotes,
                                     std::vector<StaleArchive>& stale, bool include_archived) {
  // Chats with an activity time sort before those without. Two chats without one compare equal, so
  // the stable sort keeps their order.
  const auto newer = [](const model::ChatSummary& a, const model::ChatSummary& b) {
    if (!a.last_activity_at) return false;
    if (!b.last_activity_at) return true;
    return *a.last_activity_at > *b.last_activity_at;
  };
  // Listings usually come newest first already; a stable sort wouldn't move anything then.
  if (!std::is_sorted(chats.begin(), chats.end(), newer)) std::stable_sort(chats.begin(), chats.end(), newer);

  model::Project project;
  // The chats group has a fixed translated name, and its kind is the key itself.
  if (key == model::kChatsGroupKey) {
    project.name = i18n::Text(model::T_CHATS);
    project.kind = std::string(model::kChatsGroupKey);
  } else {
    const model::GroupNamed* named = nullptr;
    // The chats are already newest first, so the newest chat with a GroupNamed group supplies the
    // name.
    for (const auto& chat : chats) {
      if ((named = std::get_if<model::GroupNamed>(&chat.project_group))) break;
    }
    if (named) {
      project.name = i18n::Text::from(named->name);
    } else {
      // Without a named group, the last path component is used; a key with none, such as "..", is
      // shown as it is.
      project.name = i18n::Text::from(last_component(key).value_or(key));
    }
  }

  if (auto archived = archived_projects.find(key); archived != archived_projects.end()) {
    // Archived chats are skipped, so only activity in unarchived chats counts toward undoing the
    // archive mark. With no such activity, has_value is false and 0 is passed.
    const auto activity = newest(chats, /*skip_archived=*/true);
    if (model::is_archived(key, archived->second, activity.has_value(), activity.value_or(0))) {
      project.is_archived = true;
    } else {
      // The key is marked archived but is no longer judged archived, so its mark is handed to the
      // caller.
      stale.emplace_back(key, archived->second);
    }
  }
  if (project.is_archived && !include_archived) return std::nullopt;

  // A key with no entry keeps the default git_remote; an entry that holds none sets none
  // explicitly.
  if (auto remote = git_remotes.find(key); remote != git_remotes.end()) project.git_remote = remote->second;
  // Unlike the archive decision above, this counts archived chats too.
  project.last_activity_at = newest(chats, /*skip_archived=*/false);
  project.chat_count = chats.size();
  project.running_count = static_cast<std::uint64_t>(
      std::count_if(chats.begin(), chats.end(), [](const model::ChatSummary& chat) {
        // A chat counts as running when it needs the user or is running.
        return chat.state == "needsYou" || chat.state == "running";
      }));
  // The key is moved only here, after its last lookups.
  project.path = std::move(key);
  project.chats = std::move(chats);
  return project;
}

}  // namespace tovix::hub
