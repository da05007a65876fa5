/*
 * Serves the home folder picker. `resolve_home_path` turns a phone path into a canonical folder
 * that `is_visible_home_path` accepts. `list_home_folders` then reads its sub-folders through
 * `list_on_thread` and `read_entries`, de-duplicates, sorts and caps them, and marks projects from
 * the hub snapshot. `create_home_folder` checks a name and makes it with mkdirat under a parent
 * reached by `open_below_home`. Two pieces of process-wide state each sit behind their own mutex:
 * the set of folders whose listing thread outlived its caller, and the `FolderPickerLimits` that
 * each listing copies once at its start.
 */
#include "hub/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "hub/snapshot.h"
#include "log/log.h"
#include "log/outside_text.h"
#include "model/history.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "util/text.h"

namespace tovix::hub {
namespace {

namespace fs = std::filesystem;

// `name` is what is shown and sorted by; `path` is what duplicates are found by and what is
// matched against project paths.
struct FolderEntry {
  std::string name;  // the directory entry's own name
  std::string path;  // its canonical path
};

using Listing = std::expected<std::vector<FolderEntry>, core::PhoneError>;

// A folder is inserted when its caller stops waiting and erased when its listing thread finishes.
// While it is present, a new listing request is refused at once instead of starting another
// thread.
struct SlowListings {
  std::mutex mutex;
  std::set<std::string> folders;  // listing threads still running after their caller gave up
};

SlowListings& slow_folder_listings() {
  // A function-local static lives past any single caller, so a detached listing thread can still
  // reach it after its caller has returned.
  static SlowListings slow;
  return slow;
}

// Keys are exact strings; callers pass canonical paths, so one folder maps to one key.
void mark_slow(const std::string& folder, bool slow) {
  auto& listings = slow_folder_listings();
  std::lock_guard lock(listings.mutex);
  if (slow) {
    listings.folders.insert(folder);
  } else {
    listings.folders.erase(folder);
  }
}

bool is_slow(const std::string& folder) {
  auto& listings = slow_folder_listings();
  std::lock_guard lock(listings.mutex);
  return listings.folders.contains(folder);
}

std::mutex& picker_limits_mutex() {
  static std::mutex mutex;
  return mutex;
}

FolderPickerLimits& picker_limits_slot() {
  // Holds the defaults (5,000 ms, no before_read) until set_folder_picker_limits replaces them.
  static FolderPickerLimits limits;
  return limits;
}

FolderPickerLimits picker_limits() {
  std::lock_guard lock(picker_limits_mutex());
  // Returns a copy taken under the lock, so a listing keeps its limits even if they are replaced
  // while it runs.
  return picker_limits_slot();
}

core::PhoneError refusal(const i18n::TextEntry& entry) { return core::PhoneError{i18n::Text(entry), core::code::kUnknown}; }

core::PhoneError folder_read_error(const std::error_code& error) {
  // EACCES and EPERM both become the privacy refusal; any other error embeds error.message() as
  // {error}.
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
    return refusal(T_FOLDER_NOT_ALLOWED);
  }
  return core::PhoneError{i18n::Text(T_FOLDER_UNREADABLE, {{"error", i18n::Text::from(error.message())}}),
                          core::code::kUnknown};
}

core::PhoneError create_folder_error(const std::error_code& error) {
  // Only EEXIST gets a creation-specific message; other mkdirat errors reuse the read wording.
  if (error == std::errc::file_exists) return refusal(T_FOLDER_EXISTS);
  return folder_read_error(error);
}

// Must run directly after the failing system call, before anything else can change errno.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

std::optional<std::string> canonical_text(const fs::path& path) {
  std::error_code error;
  // fs::canonical resolves every link and ".." and fails when any component is missing. The
  // to_valid_utf8 pass means a name with invalid bytes may differ from its bytes on disk.
  auto canonical = fs::canonical(path, error);
  if (error) return std::nullopt;
  return util::to_valid_utf8(canonical.string());
}

// The canonical home folder, or none.
std::optional<std::string> canonical_home() {
  const char* home = std::getenv("HOME");
  // An unset or empty HOME yields none, and every caller then refuses or answers false.
  if (home == nullptr || *home == '\0') return std::nullopt;
  return canonical_text(home);
}

// The components of `path` below `home`, or none when it doesn't lie under it.
std::optional<std::vector<std::string_view>> components_below(std::string_view path, std::string_view home) {
  // Empty parts are dropped, so repeated and trailing slashes don't matter: "/Users/a//b/" gives
  // Users, a, b. The returned views point into `path`, so the result must not outlive it.
  const auto split = [](std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find('/', start);
      if (end == std::string_view::npos) end = text.size();
      if (end > start) parts.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return parts;
  };
  if (path.empty() || home.empty() || path.front() != '/' || home.front() != '/') return std::nullopt;
  const auto whole = split(path);
  const auto base = split(home);
  // Whole components are compared, not prefixes. With home "/Users/a", "/Users/ab" fails at its
  // second part, while "/Users/a" itself gives an empty vector, meaning home.
  if (whole.size() < base.size() || !std::equal(base.begin(), base.end(), whole.begin())) return std::nullopt;
  return std::vector<std::string_view>(whole.begin() + static_cast<std::ptrdiff_t>(base.size()), whole.end());
}

// Reads the folder's entries that are visible folders under home, in the order
// the system gives them.
Listing read_entries(const fs::path& folder, const std::string& home) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  // The unique_ptr closes the directory on every return; an opendir failure is classed through
  // errno.
  if (!dir) return std::unexpected(folder_read_error(last_error()));
  std::vector<FolderEntry> entries;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    // Hidden entries stay hidden even when they link to a visible folder.
    if (name.empty() || name.front() == '.') continue;
    const fs::path full = folder / std::string(name);
    auto canonical = canonical_text(full);
    // The test uses the canonical target, so a link leading outside home, into Library or into a
    // hidden folder is dropped, and so is a broken link.
    if (!canonical || !platform::is_folder(full) || !is_visible_home_path(*canonical, home)) continue;
    // The entry keeps its own name, so a link is shown under the link's name with its target's
    // path.
    entries.push_back(FolderEntry{util::to_valid_utf8(name), std::move(*canonical)});
  }
  return entries;
}

// One listing thread's mailbox.
struct ListingSlot {
  // The caller and the thread share this slot through a shared_ptr, so whichever finishes last
  // frees it. Only the thread sets `listing`, under the mutex.
  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<Listing> listing;
};

// Lists on a thread of its own; waits at most `wait`. None: still running.
std::optional<Listing> list_on_thread(const std::string& folder, const std::string& home, const FolderPickerLimits& limits) {
  auto slot = std::make_shared<ListingSlot>();
  // folder, home and before_read are copied into the lambda, so the thread never refers to the
  // caller's strings or limits.
  auto work = [slot, folder, home, before = limits.before_read] {
    if (before) before(folder);
    Listing listing = read_entries(folder, home);
    {
      std::lock_guard lock(slot->mutex);
      slot->listing = std::move(listing);
    }
    slot->arrived.notify_all();
    // Erases the slow mark only after publishing the result; when the caller never marked the
    // folder, the erase does nothing.
    mark_slow(folder, false);
  };
  try {
    // If no thread can start, the system error comes back as a listing error, and the folder is
    // never marked slow.
    std::thread(std::move(work)).detach();
  } catch (const std::system_error& e) {
    return Listing(std::unexpected(folder_read_error(e.code())));
  }
  std::unique_lock lock(slot->mutex);
  // The predicate covers spurious wake-ups and a result that arrived before the wait began.
  if (slot->arrived.wait_for(lock, limits.wait, [&] { return slot->listing.has_value(); })) return std::move(slot->listing);
  lock.unlock();
  mark_slow(folder, true);
  // The thread may have answered between the wait and the mark.
  lock.lock();
  // None means the thread is still running, and the folder stays marked until its erase runs.
  if (!slot->listing) return std::nullopt;
  lock.unlock();
  // The thread's erase may have run before the mark above, so this erase undoes the caller's own
  // mark; without it the folder would stay refused as slow.
  mark_slow(folder, false);
  lock.lock();
  return std::move(slot->listing);
}

std::set<std::string> project_paths() {
  std::set<std::string> paths;
  // When no snapshot can be built, the set is empty and no folder is marked as a project.
  if (auto snapshot = build_hub_snapshot(true)) {
    for (const auto& project : snapshot->projects) paths.insert(project.path);
  }
  return paths;
}

// Opens `folder` (canonical, under `home`) one component at a time from home,
// following no link.
std::expected<platform::UniqueFd, std::error_code> open_below_home(const std::string& folder, const std::string& home) {
  // Starts from a descriptor on home; O_CLOEXEC keeps it out of child processes.
  platform::UniqueFd current(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) return std::unexpected(last_error());
  auto parts = components_below(folder, home);
  // A folder not under home is reported as EACCES, which folder_read_error turns into
  // T_FOLDER_NOT_ALLOWED.
  if (!parts) return std::unexpected(std::make_error_code(std::errc::permission_denied));
  for (const auto& part : *parts) {
    // With O_NOFOLLOW, a component that is a link makes openat fail, so the walk can't leave the
    // checked path.
    platform::UniqueFd next(::openat(current.get(), std::string(part).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(last_error());
    // Replacing `current` closes the previous descriptor, so at most two are open during the walk.
    current = std::move(next);
  }
  return current;
}

}  // namespace

bool is_visible_home_path(std::string_view path, std::string_view home) {
  auto parts = components_below(path, home);
  if (!parts) return false;
  // Only the first component below home is checked: "~/Library" and "~/library" are refused,
  // "~/Projects/Library" is allowed. Home itself has no parts and is visible.
  if (!parts->empty() && util::to_lower(util::to_valid_utf8((*parts)[0])) == "library") return false;
  for (const auto& part : *parts) {
    // Parts are never empty, because split drops empty ones, so front() always has a character.
    if (part.front() == '.') return false;
  }
  return true;
}

std::expected<std::string, core::PhoneError> resolve_home_path(const std::optional<std::string>& path) {
  auto home = canonical_home();
  if (!home) return std::unexpected(refusal(T_NO_HOME));
  // A missing or empty path means home and needs no further check.
  if (!path || path->empty()) return *home;
  if (path->find('\0') != std::string::npos) return std::unexpected(refusal(T_FOLDER_GONE));
  // A relative path is resolved by fs::canonical against the process's working directory and must
  // still land under home.
  auto canonical = canonical_text(*path);
  if (!canonical) return std::unexpected(refusal(T_FOLDER_GONE));
  if (platform::is_folder(*canonical) && is_visible_home_path(*canonical, *home)) return *canonical;
  // A path that resolves to a file, or to a hidden or Library folder, gets T_OUTSIDE_HOME rather
  // than T_FOLDER_GONE.
  return std::unexpected(refusal(T_OUTSIDE_HOME));
}

bool is_pickable_folder(std::string_view path) {
  auto home = canonical_home();
  if (!home) return false;
  auto canonical = canonical_text(std::string(path));
  // The equality test requires the exact canonical form: a trailing slash or a path through a link
  // fails.
  return canonical && *canonical == path && platform::is_folder(*canonical) && is_visible_home_path(*canonical, *home);
}

std::expected<json::Value, core::PhoneError> list_home_folders(const std::optional<std::string>& path) {
  auto home = canonical_home();
  if (!home) return std::unexpected(refusal(T_NO_HOME));
  auto folder = resolve_home_path(path);
  if (!folder) return std::unexpected(folder.error());
  const auto projects = project_paths();
  // Checked before any thread starts, so repeated requests don't pile up threads on a blocked
  // folder.
  if (is_slow(*folder)) return std::unexpected(refusal(T_FOLDER_SLOW));

  auto listing = list_on_thread(*folder, *home, picker_limits());
  // None: the thread is still running. An error inside the listing comes from opendir or from
  // thread start.
  if (!listing) return std::unexpected(refusal(T_FOLDER_SLOW));
  if (!*listing) return std::unexpected(listing->error());
  auto entries = std::move(**listing);

  // Real folders before links to folders elsewhere, so that a folder reached
  // both ways is listed once, under its own name.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const FolderEntry& a, const FolderEntry& b) { return model::folder_entry_order(a, b); });
  // The first entry for each canonical path is kept and later ones are dropped.
  std::set<std::string_view> seen;
  std::vector<FolderEntry> unique;
  for (auto& entry : entries) {
    if (seen.insert(entry.path).second) unique.push_back(std::move(entry));
  }
  // Re-sorted by name once duplicates are gone; stable, so equal names keep their earlier order.
  std::stable_sort(unique.begin(), unique.end(),
                   [](const FolderEntry& a, const FolderEntry& b) { return model::name_order(a.name, b.name); });
  // The cap comes after de-duplication and sorting: 1,001 unique folders give the first 1,000 by
  // name, with truncated true.
  const bool truncated = unique.size() > kMaxListedFolders;
  if (truncated) unique.resize(kMaxListedFolders);

  json::Value folders = json::Value::array();
  for (const auto& entry : unique) {
    folders.push_back(json::Value{{"name", entry.name}, {"isProject", projects.contains(entry.path)}, {"path", entry.path}});
  }
  const fs::path listed(*folder);
  json::Value answer = json::Value::object();
  answer["path"] = *folder;
  const auto name = listed.filename().string();
  // The root folder has an empty filename, so its full path is shown instead.
  answer["name"] = name.empty() ? *folder : util::to_valid_utf8(name);
  const auto parent = listed.parent_path();
  // Home gets a null parent so the phone can't go above it; the other two tests cover a path with
  // no parent, such as the root.
  if (*folder == *home || parent.empty() || parent == listed) {
    answer["parent"] = nullptr;
  } else {
    answer["parent"] = util::to_valid_utf8(parent.string());
  }
  answer["isProject"] = projects.contains(*folder);
  answer["truncated"] = truncated;
  answer["folders"] = std::move(folders);
  return answer;
}

std::expected<json::Value, core::PhoneError> create_home_folder(const std::optional<std::string>& parent,
                                                                const std::optional<std::string>& name) {
  // The name is trimmed first, so " x " creates "x". The three-character view includes NUL in the
  // search. The 255 limit counts bytes, so multibyte names reach it sooner.
  const std::string wanted(util::trim(name.value_or("")));
  if (wanted.empty() || wanted.front() == '.' || wanted.find_first_of(std::string_view("/:\0", 3)) != std::string::npos ||
      wanted.size() > 255) {
    return std::unexpected(refusal(T_BAD_FOLDER_NAME));
  }
  // Runs after the shape checks, so a name failing both gets T_BAD_FOLDER_NAME.
  if (util::has_control_character(wanted)) return std::unexpected(refusal(T_FOLDER_NAME_CONTROL));
  auto folder = resolve_home_path(parent);
  if (!folder) return std::unexpected(folder.error());
  auto home = canonical_home();
  if (!home) return std::unexpected(refusal(T_NO_HOME));
  // Walks the already-canonical parent again without following links, so a link put in after
  // resolve_home_path makes the walk fail.
  auto parent_fd = open_below_home(*folder, *home);
  if (!parent_fd) return std::unexpected(folder_read_error(parent_fd.error()));
  // Mode 0777 is reduced by the process umask.
  if (::mkdirat(parent_fd->get(), wanted.c_str(), 0777) != 0) return std::unexpected(create_folder_error(last_error()));

  const std::string built = (fs::path(*folder) / wanted).string();
  log::out("{}[folders] created {}\n", log::log_timestamp(), log::log_safe(built, log::kLogLongTextLimit));
  json::Value answer = json::Value::object();
  // If canonicalising the new folder fails, the built path, made valid UTF-8, is answered instead.
  answer["path"] = canonical_text(built).value_or(util::to_valid_utf8(built));
  return answer;
}

void set_folder_picker_limits(FolderPickerLimits limits) {
  std::lock_guard lock(picker_limits_mutex());
  // Applies to later listings; a listing already running keeps the copy it took.
  picker_limits_slot() = std::move(limits);
}

}  // namespace tovix::hub
