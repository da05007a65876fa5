#include "claude/project_files.h"

#include <dirent.h>
#include <fcntl.h>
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
#include <unordered_set>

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

// An open directory stream, closed when dropped.
class Dir {
 public:
  explicit Dir(const std::filesystem::path& path) : dir_(::opendir(path.c_str())) {}
  ~Dir() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  explicit operator bool() const { return dir_ != nullptr; }
  int fd() const { return ::dirfd(dir_); }
  // The next entry other than "." and ".."; null at the end or on an error.
  const dirent* next() {
    while (const dirent* entry = ::readdir(dir_)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") return entry;
    }
    return nullptr;
  }

 private:
  DIR* dir_;
};

std::optional<platform::FileStamp> stamp_at(int dir_fd, const char* name) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, 0) != 0) return std::nullopt;
  return platform::FileStamp{platform::FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}, st.st_size};
}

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
  Dir dir(folder);
  if (!dir) return out;
  // Names of "-wal" companions seen in this folder.
  std::unordered_set<std::string> wal_names;
  std::string prefix = folder.native();
  if (!prefix.ends_with('/')) prefix += '/';
  while (const dirent* entry = dir.next()) {
    const std::string_view name = entry->d_name;
    if (name.ends_with(kWalSuffix)) wal_names.emplace(name);
    if (!name.ends_with(kExtension) || name.size() == kExtension.size()) continue;
    ListedTranscript file;
    file.id = util::to_valid_utf8(name.substr(0, name.size() - kExtension.size()));
    file.path = prefix;
    file.path += name;
    out.push_back(std::move(file));
  }
  if (!with_times) return out;
  for (auto& file : out) {
    const std::string name = file.path.substr(prefix.size());
    file.stamp = stamp_at(dir.fd(), name.c_str());
    std::optional<platform::FileStamp> wal;
    if (const std::string wal_name = name + std::string(kWalSuffix); wal_names.contains(wal_name)) {
      wal = stamp_at(dir.fd(), wal_name.c_str());
    }
    file.time = later(file.stamp, wal);
    file.time_ms = file.time ? file.time->to_ms() : std::nullopt;
  }
  return out;
}

std::optional<std::vector<ProjectFolder>> list_project_folders(const std::filesystem::path& projects,
                                                               bool with_times) {
  Dir dir(projects);
  if (!dir) return std::nullopt;
  std::vector<ProjectFolder> out;
  while (const dirent* entry = dir.next()) {
    ProjectFolder folder;
    folder.name = util::to_valid_utf8(entry->d_name);
    folder.path = projects / entry->d_name;
    if (entry->d_type == DT_LNK) {
      folder.is_symlink = true;
    } else if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      folder.is_symlink = ::fstatat(dir.fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    }
    if (entry->d_type == DT_DIR) {
      folder.is_dir = true;
    } else if (entry->d_type != DT_REG) {
      struct stat st {};
      folder.is_dir = ::fstatat(dir.fd(), entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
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
