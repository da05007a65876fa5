/*
 * Keeps the list of phone-started chats in a JSON file in the home folder, converting between the
 * in-memory sets of PhoneChats and the lists of the file record. Each public operation takes the
 * one list_lock, loads the file again, changes its copy and writes the whole list back only when
 * something changed. load_phone_chats takes no lock itself and may create or replace the file
 * through start_new_list, so it runs only under the lock. Pruning first gathers transcript ids
 * from every Claude config folder's projects folder, then reloads the list and drops the ids found
 * nowhere.
 */
#include "claude/phone_chats.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <system_error>
#include <vector>

#include "agents/helpers.h"
#include "claude/live_cache.h"
#include "claude/project_files.h"
#include "json/record.h"
#include "lib/keys.h"
#include "log/log.h"
#include "log/outside_text.h"
#include "platform/proc_info.h"
#include "state/devices.h"
#include "state/home.h"

namespace tovix::claude {
namespace {

namespace fs = std::filesystem;
using IdSet = std::unordered_set<std::string>;

// Only config folders after the first are listed through read_folder_guarded with this wait; the
// first is listed directly.
constexpr auto kExtraFolderWait = std::chrono::seconds(5);

// The file's record; the sets become lists in the file.
struct PhoneChatsFile {
  std::uint64_t since = 0;
  // Copied from an unordered set, so the file keeps no particular order of ids between saves.
  std::vector<std::string> ids;
  std::vector<std::string> desktop_forks;
  static const json::Record<PhoneChatsFile>& json_record() {
    // Only desktop_forks carries these flags, so it is the one key a file may lack; "since" and
    // "ids" stay required.
    static const json::Record<PhoneChatsFile> record(
        "PhoneChats", {json::field("since", &PhoneChatsFile::since), json::field("ids", &PhoneChatsFile::ids),
                       json::field("desktop_forks", &PhoneChatsFile::desktop_forks,
                                   json::kDefault | json::kOmitDefault)});
    return record;
  }
};

// A function-local static is built on first use, so it exists before any caller locks it; there is
// one lock per process, not one per home folder.
std::mutex& list_lock() {
  static std::mutex lock;
  return lock;
}

// "since" of a list begun now: from now when phones were paired before the
// list was kept (their chats may lie among the older transcripts), else from
// the beginning.
std::uint64_t since_for_new_list(const fs::path& home, std::int64_t now) {
  std::error_code error;
  // An error while checking counts as no devices file, giving 0.
  if (!fs::exists(home / state::kDevicesFileName, error)) return 0;
  // Zero or negative times map to 0 so the cast never wraps; for example now = 1'500 with a
  // devices file gives since = 1'500.
  return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

PhoneChats start_new_list(const fs::path& home, std::int64_t now) {
  PhoneChats list;
  list.since = since_for_new_list(home, now);
  // Saved at once so the chosen "since" stays fixed; a failed save is only logged and the list is
  // still returned.
  save_phone_chats(home, list);
  return list;
}

}  // namespace

std::string phone_chats_text(const PhoneChats& list) {
  PhoneChatsFile file{list.since, {list.ids.begin(), list.ids.end()},
                      {list.desktop_forks.begin(), list.desktop_forks.end()}};
  return json::to_text(file);
}

std::optional<PhoneChats> parse_phone_chats(std::string_view text, std::string* error) {
  auto file = json::from_text<PhoneChatsFile>(text);
  if (!file) {
    if (error != nullptr) *error = file.error().display();
    return std::nullopt;
  }
  // Lists become sets here, so an id repeated in the file is silently kept once.
  return PhoneChats{file->since, {file->ids.begin(), file->ids.end()},
                    {file->desktop_forks.begin(), file->desktop_forks.end()}};
}

std::optional<PhoneChats> load_phone_chats(const fs::path& home, std::int64_t now) {
  const fs::path path = home / kPhoneChatsFile;
  auto bytes = state::read_state_file(path);
  if (!bytes) {
    log::err("{}[claude] can't read {}: {}\n", log::log_timestamp(), log::log_safe(path.native(), log::kLogLongTextLimit),
             log::log_safe(bytes.error().message, log::kLogLongTextLimit));
    return std::nullopt;
  }
  // The outer result fails on a read error; the inner one is empty when the file is absent, which
  // starts a new list.
  if (!*bytes) return start_new_list(home, now);
  std::string error;
  if (auto list = parse_phone_chats(**bytes, &error)) return list;
  // A damaged list would leave every later phone chat unrecorded: keep it
  // aside for a look and start again.
  auto aside = state::move_aside_as_bad(path);
  log::err("{}[claude] can't read {}: {}{}\n", log::log_timestamp(), log::log_safe(path.native(), log::kLogLongTextLimit),
           log::log_safe(error, log::kLogLongTextLimit),
           aside ? "; it was moved to " + log::log_safe(aside->native(), log::kLogLongTextLimit) +
                       " and a new list started"
                 : std::string());
  // When the bad file could not be moved, it is left in place instead of being overwritten by a
  // new list.
  if (!aside) return std::nullopt;
  return start_new_list(home, now);
}

void save_phone_chats(const fs::path& home, const PhoneChats& list) {
  auto written = state::write_private_file(home / kPhoneChatsFile, phone_chats_text(list));
  if (!written) {
    log::err("{}[claude] couldn't save the phone's chats: {}\n", log::log_timestamp(),
             log::log_safe(written.error().message, log::kLogLongTextLimit));
  }
}

PhoneChats phone_chats_snapshot() {
  const fs::path home = state::home_dir();
  std::lock_guard guard(list_lock());
  if (auto list = load_phone_chats(home, core::now_ms())) return std::move(*list);
  // As a list created when this daemon started would have it.
  PhoneChats fallback;
  // This fallback is never saved, so the next successful load decides "since" anew.
  fallback.since = since_for_new_list(home, platform::process_start_time_ms(::getpid()).value_or(core::now_ms()));
  return fallback;
}

bool is_desktop_fork(std::string_view chat_id) {
  // Every call reads the file under the lock; when no list loads, the empty fallback answers
  // false.
  return phone_chats_snapshot().desktop_forks.contains(std::string(chat_id));
}

void remember_phone_chat(std::string_view chat_id, bool desktop_fork) {
  const fs::path home = state::home_dir();
  std::lock_guard guard(list_lock());
  auto list = load_phone_chats(home, core::now_ms());
  if (!list) return;
  bool added = list->ids.emplace(chat_id).second;
  // The emplace runs before the "||", so a fork id is always put in both sets; an id already in
  // ids but new to desktop_forks still counts as added.
  if (desktop_fork) added = list->desktop_forks.emplace(chat_id).second || added;
  if (added) save_phone_chats(home, *list);
}

void prune_phone_chats() {
  const fs::path home = state::home_dir();
  std::lock_guard guard(list_lock());
  const auto folders = agents::claude_config_dirs();
  // This load only checks that a list can be read (creating one if missing) before the slow walk;
  // its result is not kept.
  if (!load_phone_chats(home, core::now_ms())) return;

  IdSet present;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const fs::path projects = folders[i] / "projects";
    // Outer empty: the guarded read gave no answer in time; inner empty: the projects folder
    // exists but can't be listed.
    std::optional<std::optional<IdSet>> ids;
    if (i == 0) {
      ids = collect_transcript_ids(projects);
    } else {
      ids = read_folder_guarded<std::optional<IdSet>>(
          projects.native(), kExtraFolderWait, [projects] { return collect_transcript_ids(projects); });
    }
    // A folder that can't be listed now may still hold the chats.
    if (!ids || !*ids) return;
    present.merge(**ids);
  }

  // Read again because the first load's result was discarded; the lock is still held.
  auto list = load_phone_chats(home, core::now_ms());
  if (!list) return;
  const std::size_t before = list->ids.size() + list->desktop_forks.size();
  std::erase_if(list->ids, [&](const std::string& id) { return !present.contains(id); });
  std::erase_if(list->desktop_forks, [&](const std::string& id) { return !present.contains(id); });
  // For example 3 ids and 1 fork with two ids gone gives 2 < 4, so the list is saved.
  if (list->ids.size() + list->desktop_forks.size() < before) save_phone_chats(home, *list);
}

std::optional<IdSet> collect_transcript_ids(const fs::path& projects) {
  // Only ids are needed, so no file metadata is read.
  auto folders = list_project_folders(projects, /*with_times=*/false);
  if (!folders) {
    // A config folder without a projects folder holds no chats; only one that
    // is there but can't be read may still hold them.
    std::error_code ec;
    // Absent without an error means no chats; an error from the check itself leaves the folder
    // possibly holding chats.
    if (!fs::exists(projects, ec) && !ec) return IdSet{};
    return std::nullopt;
  }
  IdSet ids;
  for (const auto& folder : *folders) {
    // An id found in several project folders is kept once.
    for (const auto& file : folder.transcripts) ids.insert(file.id);
  }
  return ids;
}

}  // namespace tovix::claude
