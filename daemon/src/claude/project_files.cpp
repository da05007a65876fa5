#include "claude/project_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <string_view>
#include <system_error>
#include <vector>
#include <unordered_set>

#include "platform/files.h"
#include "util/text.h"

namespace tovix::claude {
namespace {

constexpr std::string_view kExtension = ".jsonl";
constexpr std::string_view kWalSuffix = "-wal";
// Listing threads for many project folders: at most this many, each with at
// least kFoldersPerThread folders.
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

std::optional<platform::FileTime> mtime_at(int dir_fd, const char* name) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, 0) != 0) return std::nullopt;
  return platform::FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// The later of the two times (the companion's on a tie), as mtime_with_wal.
std::optional<std::int64_t> later_ms(std::optional<platform::FileTime> own, std::optional<platform::FileTime> wal) {
  std::optional<platform::FileTime> time = own;
  if (wal && (!own || *wal >= *own)) time = wal;
  return time ? time->to_ms() : std::nullopt;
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
    const auto own = mtime_at(dir.fd(), name.c_str());
    std::optional<platform::FileTime> wal;
    if (const std::string wal_name = name + std::string(kWalSuffix); wal_names.contains(wal_name)) {
      wal = mtime_at(dir.fd(), wal_name.c_str());
    }
    file.time_ms = later_ms(own, wal);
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
  // share them, so that the stats of thousands of files overlap.
  const std::size_t parts = std::clamp<std::size_t>(out.size() / kFoldersPerThread, 1, kListingThreads);
  const auto list_part = [&out, parts, with_times](std::size_t part) {
    for (std::size_t i = part; i < out.size(); i += parts) {
      if (out[i].is_dir) out[i].transcripts = list_transcripts(out[i].path, with_times);
    }
  };
  std::vector<std::future<void>> others;
  for (std::size_t part = 1; part < parts; ++part) {
    try {
      others.push_back(std::async(std::launch::async, list_part, part));
    } catch (const std::system_error&) {
      break;
    }
  }
  // Parts whose thread couldn't start are listed here.
  for (std::size_t part = others.size() + 1; part < parts; ++part) list_part(part);
  list_part(0);
  for (auto& other : others) other.get();
  return out;
}

}  // namespace tovix::claude
