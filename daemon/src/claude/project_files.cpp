#include "claude/project_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>
#include <unordered_map>

#include "agents/outside_files.h"
#include "platform/files.h"
#include "util/text.h"

namespace tovix::claude {
namespace {

constexpr std::string_view kExtension = ".jsonl";
constexpr std::string_view kWalSuffix = "-wal";
// Listing threads for many project folders: at most this many (the caller's
// included), each for at least kFoldersPerThread folders.
constexpr std::size_t kListingThreads = 3;
constexpr std::size_t kFoldersPerThread = 16;

// The later of the two times (the companion's on a tie), as mtime_with_wal.
std::optional<platform::FileTime> later(const std::optional<platform::FileStamp>& own,
                                        const std::optional<platform::FileStamp>& wal) {
  if (wal && (!own || wal->modified >= own->modified)) return wal->modified;
  if (own) return own->modified;
  return std::nullopt;
}

}  // namespace

std::vector<ListedTranscript> list_transcripts(const std::filesystem::path& folder, bool with_times) {
  std::vector<ListedTranscript> out;
  const auto entries = agents::list_outside_folder(folder, agents::Links::Follow, with_times);
  if (!entries) return out;
  // The stamps of "-wal" companions, by name.
  std::unordered_map<std::string_view, const std::optional<platform::FileStamp>*> wal_stamps;
  if (with_times) {
    for (const auto& entry : *entries) {
      if (entry.name.ends_with(kWalSuffix)) wal_stamps.emplace(entry.name, &entry.stamp);
    }
  }
  std::string prefix = folder.native();
  if (!prefix.ends_with('/')) prefix += '/';
  for (const auto& entry : *entries) {
    const std::string_view name = entry.name;
    if (!name.ends_with(kExtension) || name.size() == kExtension.size()) continue;
    // Only a regular file is a transcript: a link, a pipe or a device named
    // like one is left out.
    if (entry.kind != agents::FolderEntry::Kind::File) continue;
    ListedTranscript file;
    file.id = util::to_valid_utf8(name.substr(0, name.size() - kExtension.size()));
    file.path = prefix;
    file.path += name;
    if (with_times) {
      file.stamp = entry.stamp;
      const auto wal = wal_stamps.find(entry.name + std::string(kWalSuffix));
      file.time = later(file.stamp, wal == wal_stamps.end() ? std::nullopt : *wal->second);
      file.time_ms = file.time ? file.time->to_ms() : std::nullopt;
    }
    out.push_back(std::move(file));
  }
  return out;
}

std::optional<std::vector<ProjectFolder>> list_project_folders(const std::filesystem::path& projects,
                                                               bool with_times) {
  const auto entries = agents::list_outside_folder(projects, agents::Links::Follow);
  if (!entries) return std::nullopt;
  std::vector<ProjectFolder> out;
  for (const auto& entry : *entries) {
    ProjectFolder folder;
    folder.name = util::to_valid_utf8(entry.name);
    folder.path = projects / entry.name;
    folder.is_symlink = entry.kind == agents::FolderEntry::Kind::Link;
    if (folder.is_symlink) {
      struct stat st {};
      folder.is_dir = ::stat(folder.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    } else {
      folder.is_dir = entry.kind == agents::FolderEntry::Kind::Folder;
    }
    out.push_back(std::move(folder));
  }
  // The folders' listings are independent: with many folders a few threads
  // share them, each taking the next folder nobody took yet, so that the stats
  // of thousands of files overlap. The caller lists too and waits only for the
  // folders others took: a thread that starts late finds none left.
  const std::size_t helpers = std::clamp<std::size_t>(out.size() / kFoldersPerThread, 1, kListingThreads) - 1;
  if (helpers == 0) {
    for (auto& folder : out) {
      if (folder.is_dir) folder.transcripts = list_transcripts(folder.path, with_times);
    }
    return out;
  }
  struct Shared {
    std::vector<ProjectFolder> folders;
    const std::size_t total;
    const bool with_times;
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable all_listed;
    std::size_t listed = 0;  // under mutex
  };
  const std::size_t total = out.size();
  auto shared = std::make_shared<Shared>(std::move(out), total, with_times);
  const auto list_some = [](Shared& s) {
    for (std::size_t i; (i = s.next.fetch_add(1)) < s.total;) {
      if (s.folders[i].is_dir) s.folders[i].transcripts = list_transcripts(s.folders[i].path, s.with_times);
      std::lock_guard lock(s.mutex);
      if (++s.listed == s.total) s.all_listed.notify_all();
    }
  };
  for (std::size_t i = 0; i < helpers; ++i) {
    try {
      std::thread([shared, list_some] { list_some(*shared); }).detach();
    } catch (const std::system_error&) {
      break;
    }
  }
  list_some(*shared);
  std::unique_lock lock(shared->mutex);
  shared->all_listed.wait(lock, [&] { return shared->listed == shared->total; });
  return std::move(shared->folders);
}

}  // namespace tovix::claude
