#include "claude/file_caches.h"

#include <sys/stat.h>

#include <functional>
#include <mutex>
#include <unordered_map>

#include "claude/tail.h"

namespace tovix::claude {
namespace {

constexpr std::size_t kMaxCached = 9'999;

// The file's modification time and size: what a cached answer was read at.
struct Stamp {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  std::int64_t size = 0;
  bool operator==(const Stamp&) const = default;
};

std::optional<Stamp> stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Stamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size};
}

template <class T>
class FileCache {
 public:
  // The cached value for the file, read with `read` when missing or stale; none
  // when the file's metadata can't be read.
  std::optional<T> get(const std::filesystem::path& path, const std::function<T(const std::filesystem::path&)>& read) {
    const auto stamp = stamp_of(path);
    if (!stamp) return std::nullopt;
    {
      std::lock_guard guard(lock_);
      if (auto it = entries_.find(path.native()); it != entries_.end() && it->second.first == *stamp) {
        return it->second.second;
      }
    }
    T value = read(path);
    std::lock_guard guard(lock_);
    if (entries_.size() > kMaxCached) entries_.clear();
    entries_.insert_or_assign(path.native(), std::pair(*stamp, value));
    return value;
  }

 private:
  std::mutex lock_;
  std::unordered_map<std::string, std::pair<Stamp, T>> entries_;
};

}  // namespace

std::optional<TranscriptHead> cached_transcript_head(const std::filesystem::path& path) {
  static FileCache<TranscriptHead> cache;
  return cache.get(path, read_transcript_head);
}

std::optional<std::string> cached_custom_title(const std::filesystem::path& path) {
  static FileCache<std::optional<std::string>> cache;
  auto title = cache.get(path, read_custom_title);
  return title ? *title : std::nullopt;
}

std::optional<std::vector<std::string>> cached_transcript_cwds(const std::filesystem::path& path) {
  static FileCache<std::vector<std::string>> cache;
  return cache.get(path, read_transcript_cwds);
}

std::optional<TurnState> cached_turn_state(const std::filesystem::path& path) {
  static FileCache<TurnState> cache;
  return cache.get(path, read_turn_state);
}

}  // namespace tovix::claude
