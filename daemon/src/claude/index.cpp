/*
 * Builds the Claude chat list from one walk of a projects folder, optionally joined with the
 * desktop app's session records. collect_claude_chats first groups desktop records by their
 * resolved working folder and lists each group's folder with its Claude Code chats. It then takes
 * the remaining project folders whose working folder can be recovered from their newest
 * transcripts and passes `keep`. Every chat is stamped with its canonical project path, and
 * repeated ids are reduced to one at the end. list_claude_chats and list_folder_chats only supply
 * the inputs for the Claude agent and for a custom agent.
 */
#include "claude/index.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <system_error>
#include <unordered_map>

#include "claude/head.h"
#include "claude/paths.h"
#include "model/archived.h"
#include "platform/files.h"
#include "util/text.h"

namespace tovix::claude {
namespace {

namespace fs = std::filesystem;

// Project folders whose working folder is looked for in their newest transcripts.
constexpr std::size_t kCwdCandidates = 5;

// Used as `keep` so that project folders whose working folder is a temporary folder are not
// listed.
bool outside_temp_dirs(std::string_view folder) { return !is_in_temp_dir(folder); }

std::vector<model::ChatSummary> with_project_path(std::vector<model::ChatSummary> chats, const std::string& path) {
  for (auto& chat : chats) chat.project_path = path;
  return chats;
}

// Keeps the first entry of each id, or a later one whose transcript is strictly
// newer. Times are looked up only for ids that repeat.
void remove_duplicate_ids(std::vector<model::ChatSummary>& chats) {
  // An entry whose time can't be read counts as 0, so it never replaces an entry that is already
  // kept.
  auto time_of = [&](const model::ChatSummary& chat) -> std::int64_t {
    const auto time = mtime_with_wal(chat.store_path);
    return time ? time->to_ms().value_or(0) : 0;
  };
  // id -> (position, its time once needed).
  std::unordered_map<std::string, std::pair<std::size_t, std::optional<std::int64_t>>> kept;
  // For example, ids A (time 5), B, A (time 9) keep A at position 2. On equal times the earlier
  // entry stays.
  for (std::size_t i = 0; i < chats.size(); ++i) {
    auto [it, fresh] = kept.try_emplace(chats[i].id, i, std::nullopt);
    if (fresh) continue;
    auto& [position, kept_time] = it->second;
    if (!kept_time) kept_time = time_of(chats[position]);
    const std::int64_t time = time_of(chats[i]);
    if (time > *kept_time) {
      position = i;
      kept_time = time;
    }
  }
  // Compacts in place and keeps the remaining entries in order. A replaced entry therefore appears
  // at its later position.
  std::size_t out = 0;
  for (std::size_t i = 0; i < chats.size(); ++i) {
    if (kept.at(chats[i].id).first != i) continue;
    if (out != i) chats[out] = std::move(chats[i]);
    ++out;
  }
  chats.resize(out);
}

}  // namespace

std::vector<model::ChatSummary> collect_claude_chats(const std::optional<fs::path>& desktop, const fs::path& projects,
                                                   const ArchivedMap& archived, const PhoneChats& phone,
                                                   const std::function<bool(std::string_view)>& keep) {
  std::vector<model::ChatSummary> result;
  // One walk serves every step: the transcripts and their times.
  const std::vector<ProjectFolder> walk = list_project_folders(projects).value_or(std::vector<ProjectFolder>{});
  std::unordered_map<std::string, const ProjectFolder*> by_name;
  // When a folder name repeats, the first folder with that name wins.
  for (const auto& folder : walk) by_name.try_emplace(folder.name, &folder);

  // 1. The newest transcript of each id, gathered when a desktop record first asks.
  std::unordered_map<std::string, std::pair<std::int64_t, const std::string*>> newest;
  bool newest_gathered = false;
  // The index is built lazily on the first desktop record, so a listing without desktop records
  // never builds it. When times tie, the first file seen stands for the id.
  const auto newest_transcript = [&](const std::string& id) -> const std::string* {
    if (!newest_gathered) {
      newest_gathered = true;
      for (const auto& folder : walk) {
        for (const auto& file : folder.transcripts) {
          const std::int64_t time = file.time_ms.value_or(0);
          auto [it, fresh] = newest.try_emplace(file.id, time, &file.path);
          if (!fresh && time > it->second.first) it->second = {time, &file.path};
        }
      }
    }
    const auto found = newest.find(id);
    return found == newest.end() ? nullptr : found->second.second;
  };

  // 2. Desktop chats, grouped by their resolved folder.
  std::map<std::string, std::vector<model::ChatSummary>> desktop_groups;
  std::unordered_map<std::string, std::string> canonical;  // folder -> canonical_path_string
  std::unordered_set<std::string> desktop_ids;
  if (desktop) {
    for (const auto& record : load_desktop_sessions(desktop_session_files(*desktop))) {
      // Records without a cwd or a CLI session id are skipped, and so are records whose id has no
      // transcript.
      if (!record.cwd || !record.cli_session_id) continue;
      const std::string* found = newest_transcript(*record.cli_session_id);
      if (found == nullptr) continue;
      const fs::path transcript = *found;
      std::string folder = *record.cwd;
      const std::string parent_name = util::to_valid_utf8(transcript.parent_path().filename().native());
      // When the record's cwd does not name the folder that holds the transcript, the folder is
      // recovered from the transcript itself. If that fails, the record's cwd is kept.
      if (!parent_name.empty() && project_dir_name(*record.cwd) != parent_name) {
        if (auto cwd = transcript_cwd(transcript, parent_name)) folder = std::move(*cwd);
      }
      model::ChatSummary chat = desktop_chat_summary(record, transcript, folder);
      // canonical_path_string is computed once per folder and shared by that folder's chats.
      auto [path, fresh] = canonical.try_emplace(folder);
      if (fresh) path->second = canonical_path_string(folder);
      chat.project_path = path->second;
      desktop_ids.insert(chat.id);
      desktop_groups[folder].push_back(std::move(chat));
    }
  }
  std::unordered_set<std::string> visited_names;
  // Step 4 skips these folder names, so their chats are not listed twice.
  for (const auto& [folder, chats] : desktop_groups) visited_names.insert(project_dir_name(folder));

  // 3. The folders of desktop chats: their desktop chats, then their Claude Code chats.
  for (auto& [folder, chats] : desktop_groups) {
    const auto path = canonical.find(folder);
    const std::string project = path != canonical.end() ? path->second : folder;
    std::move(chats.begin(), chats.end(), std::back_inserter(result));
    const std::string name = project_dir_name(folder);
    std::vector<model::ChatSummary> listed;
    // A folder found in the walk reuses its listed transcripts. Otherwise the folder is listed
    // from disk under the expected name.
    if (auto it = by_name.find(name); it != by_name.end()) {
      listed = list_project_chats(it->second->transcripts, folder, desktop_ids, archived, phone);
    } else {
      listed = list_project_chats(projects / name, folder, desktop_ids, archived, phone);
    }
    for (auto& chat : with_project_path(std::move(listed), project)) result.push_back(std::move(chat));
  }

  // 4. The other project folders whose working folder can be found and may be listed.
  std::vector<std::pair<const ProjectFolder*, std::string>> others;
  for (const auto& folder : walk) {
    // Folders already listed, non-directories and symlinks are left out.
    if (visited_names.contains(folder.name) || !folder.is_dir || folder.is_symlink) continue;
    std::vector<const ListedTranscript*> files;
    for (const auto& file : folder.transcripts) {
      // Only transcripts that have a time can be ranked as newest, so files without one are
      // ignored here.
      if (file.time_ms) files.push_back(&file);
    }
    if (files.empty()) continue;
    // The sort is stable, so transcripts with equal times keep their listing order.
    std::stable_sort(files.begin(), files.end(),
                     [](const ListedTranscript* a, const ListedTranscript* b) { return *a->time_ms > *b->time_ms; });
    std::optional<std::string> working;
    // Tries at most kCwdCandidates of the newest transcripts and stops at the first that yields a
    // folder.
    for (std::size_t i = 0; i < files.size() && i < kCwdCandidates && !working; ++i) {
      working = transcript_cwd(files[i]->path, folder.name);
    }
    if (!working || !platform::is_folder(*working) || !keep(*working)) continue;
    others.emplace_back(&folder, std::move(*working));
  }

  // 5. Their chats.
  for (const auto& [folder, working] : others) {
    const std::string project = canonical_path_string(working);
    auto listed = list_project_chats(folder->transcripts, working, desktop_ids, archived, phone);
    for (auto& chat : with_project_path(std::move(listed), project)) result.push_back(std::move(chat));
  }

  // 6. One entry per id.
  remove_duplicate_ids(result);
  return result;
}

std::vector<model::ChatSummary> list_claude_chats() {
  const char* home = std::getenv("HOME");
  // When HOME is unset, the path becomes the relative ".claude/projects".
  const fs::path projects = fs::path(home != nullptr ? home : "") / ".claude/projects";
  return collect_claude_chats(desktop_sessions_dir(), projects, model::load_id_set(model::kArchivedChatsFile),
                              phone_chats_snapshot(), outside_temp_dirs);
}

std::vector<model::ChatSummary> list_folder_chats(std::string_view agent_id, const fs::path& projects) {
  auto chats = collect_claude_chats(std::nullopt, projects, model::load_id_set(model::kArchivedChatsFile),
                                    phone_chats_snapshot(), outside_temp_dirs);
  // Every chat is relabelled so that it belongs to the custom agent that asked.
  for (auto& chat : chats) chat.agent = std::string(agent_id);
  return chats;
}

}  // namespace tovix::claude
