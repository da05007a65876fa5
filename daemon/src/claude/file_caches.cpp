#include "claude/file_caches.h"

#include <functional>
#include <mutex>
#include <unordered_map>

#include "claude/tail.h"
#include "platform/files.h"

namespace tovix::claude {
namespace {

constexpr std::size_t kMaxCached = 9'999;

template <class T>
class FileCache {
 public:
  // The cached value for the file, read with `read` when missing or stale; none
  // when the file's metadata can't be read.
  std::optional<T> get(const std::filesystem::path& path, const std::function<T(const std::filesystem::path&)>& read) {
    const auto stamp = platform::file_stamp(path);
    if (!stamp) return std::nullopt;
    return get(path, *stamp, read);
  }
  // The same with the file's stamp read already by the caller: an answer read
  // now is kept under that stamp, so a change since is read again next time.
  T get(const std::filesystem::path& path, const platform::FileStamp& stamp,
        const std::function<T(const std::filesystem::path&)>& read) {
    {
      std::lock_guard guard(lock_);
      if (auto it = entries_.find(path.native()); it != entries_.end() && it->second.first == stamp) {
        return it->second.second;
      }
    }
    T value = read(path);
    std::lock_guard guard(lock_);
    if (entries_.size() > kMaxCached) entries_.clear();
    entries_.insert_or_assign(path.native(), std::pair(stamp, value));
    return value;
  }

 private:
  std::mutex lock_;
  std::unordered_map<std::string, std::pair<platform::FileStamp, T>> entries_;
};

FileCache<TranscriptHead>& head_cache() {
  static FileCache<TranscriptHead> cache;
  return cache;
}

FileCache<std::optional<std::string>>& title_cache() {
  static FileCache<std::optional<std::string>> cache;
  return cache;
}

}  // namespace

std::optional<TranscriptHead> cached_transcript_head(const std::filesystem::path& path) {
  return head_cache().get(path, read_transcript_head);
}

TranscriptHead cached_transcript_head(const std::filesystem::path& path, const platform::FileStamp& stamp) {
  return head_cache().get(path, stamp, read_transcript_head);
}

std::optional<std::string> cached_custom_title(const std::filesystem::path& path) {
  auto title = title_cache().get(path, read_custom_title);
  return title ? *title : std::nullopt;
}

std::optional<std::string> cached_custom_title(const std::filesystem::path& path, const platform::FileStamp& stamp) {
  return title_cache().get(path, stamp, read_custom_title);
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
