#include "agents/outside_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <tuple>

#include "log/log.h"
#include "log/outside_text.h"

namespace tovix::agents {
namespace {

// pread until `n` bytes are in or the file ends; the count read, or the error.
std::expected<std::size_t, platform::IoError> pread_full(int fd, char* out, std::size_t n, std::uint64_t at) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(at + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::IoError::last());
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// A line reader's buffer doubles as a line grows, up to this size; past it, it
// takes its final capacity (a line at the cap and a block) at once: lines this
// long are rare, pages never written are never resident, and a line that turns
// out too long then costs one copy on the way instead of two.
constexpr std::size_t kDoublingLimit = 8 << 20;

platform::IoError short_read() {
  return platform::IoError::other(std::errc::io_error, "failed to fill whole buffer");
}

// Logs a damaged line once per line of a file: readers of the same file (the
// head, the tail, a chat's history) meet the same line again and again.
void report_damaged_line(const OutsideFile& file, std::uint64_t offset, std::size_t max_line) {
  using Key = std::tuple<dev_t, ino_t, std::uint64_t>;
  static std::mutex mutex;
  static std::set<Key> reported;
  constexpr std::size_t kMaxRemembered = 4'096;
  {
    std::lock_guard lock(mutex);
    if (reported.size() >= kMaxRemembered) reported.clear();
    if (!reported.emplace(file.device, file.inode, offset).second) return;
  }
  log::out("{}[files] {}: skipped the line at byte {}, longer than {}\n", log::log_timestamp(),
           log::log_safe(file.path, log::kLogLongTextLimit), offset, platform::size_text(max_line));
}

}  // namespace

std::expected<OutsideFile, platform::IoError> open_outside_file(const std::filesystem::path& path, Links links) {
  return platform::open_regular_file(path, links == Links::Follow);
}

std::expected<std::optional<std::string>, platform::IoError> read_outside_file(const std::filesystem::path& path,
                                                                               std::size_t limit, Links links) {
  return platform::read_regular_file(path, limit, links == Links::Follow);
}

std::expected<std::string, platform::IoError> read_file_range(const OutsideFile& file, std::uint64_t from,
                                                             std::uint64_t to) {
  if (to < from) return std::unexpected(short_read());
  if (to - from > kMaxRangeBytes) {
    return std::unexpected(platform::IoError::other(
        std::errc::file_too_large, "a read of more than " + platform::size_text(kMaxRangeBytes)));
  }
  // The bytes are read straight into the string, without filling it first.
  // The count is our own: g++ 12's library hands the operation the new
  // capacity instead (30 for 16 to 30 bytes asked of an empty string).
  const auto n = static_cast<std::size_t>(to - from);
  std::string out;
  std::expected<std::size_t, platform::IoError> got = 0;
  out.resize_and_overwrite(n, [&](char* data, std::size_t) {
    got = pread_full(file.fd.get(), data, n, from);
    return got ? *got : 0;
  });
  if (!got) return std::unexpected(got.error());
  if (*got != static_cast<std::size_t>(to - from)) return std::unexpected(short_read());
  return out;
}

// ---- forward ----

ForwardLineReader::ForwardLineReader(const OutsideFile& file, std::uint64_t start, LineLimits limits)
    : file_(&file), limits_(limits), position_(start) {
  limits_.block_size = std::max<std::size_t>(limits_.block_size, 1);
  limits_.max_line = std::max<std::size_t>(limits_.max_line, 1);
}

std::expected<std::optional<std::string_view>, platform::IoError> ForwardLineReader::next() {
  std::size_t scanned = start_;  // buffer_[start_..scanned) holds no newline
  while (true) {
    const std::size_t newline = buffer_.find('\n', scanned);
    if (skipping_) {
      if (newline != std::string::npos) {
        skipping_ = false;
        start_ = scanned = newline + 1;
        continue;
      }
      buffer_.clear();
      start_ = 0;
    } else if (newline != std::string::npos || at_end_) {
      const std::size_t stop = newline == std::string::npos ? buffer_.size() : newline;
      if (newline == std::string::npos && start_ == stop) return std::nullopt;
      std::string_view line(buffer_.data() + start_, stop - start_);
      const std::uint64_t offset = position_ - (buffer_.size() - start_);
      start_ = scanned = newline == std::string::npos ? stop : newline + 1;
      if (line.size() > limits_.max_line) {
        ++skipped_;
        report_damaged_line(*file_, offset, limits_.max_line);
        continue;
      }
      if (line.ends_with('\r')) line.remove_suffix(1);
      line_offset_ = offset;
      return line;
    } else if (buffer_.size() - start_ > limits_.max_line) {
      // Too long already: its start is known, so it is reported now; the rest
      // of it is read only to find its end, never kept.
      ++skipped_;
      report_damaged_line(*file_, position_ - (buffer_.size() - start_), limits_.max_line);
      skipping_ = true;
      buffer_.clear();
      buffer_.shrink_to_fit();
      start_ = 0;
    }
    if (at_end_) return std::nullopt;

    // Drop what was returned, then read one more block.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    scanned = buffer_.size();
    if (taken_ >= limits_.max_read) return std::nullopt;
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(limits_.block_size, limits_.max_read - taken_));
    const std::size_t old = buffer_.size();
    if (old + want > buffer_.capacity()) {
      const std::size_t final_size = limits_.max_line + limits_.block_size;
      const std::size_t doubled = 2 * buffer_.capacity();
      buffer_.reserve(std::max(old + want, doubled > kDoublingLimit ? final_size : std::min(doubled, final_size)));
    }
    buffer_.resize(old + want);
    ssize_t got;
    do {
      got = ::pread(file_->fd.get(), buffer_.data() + old, want, static_cast<off_t>(position_));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      buffer_.resize(old);
      return std::unexpected(platform::IoError::last());
    }
    buffer_.resize(old + static_cast<std::size_t>(got));
    position_ += static_cast<std::uint64_t>(got);
    taken_ += static_cast<std::uint64_t>(got);
    if (got == 0) at_end_ = true;
  }
}

// ---- backward ----

ReverseLineReader::ReverseLineReader(const OutsideFile& file, LineLimits limits)
    : file_(&file), limits_(limits), size_(file.size), unread_(file.size) {
  limits_.block_size = std::max<std::size_t>(limits_.block_size, 1);
  limits_.max_line = std::max<std::size_t>(limits_.max_line, 1);
}

std::expected<std::optional<std::string_view>, platform::IoError> ReverseLineReader::next() {
  while (true) {
    // The held bytes are buffer_[start_..end_); the last clean_ of them hold no newline.
    const char* base = buffer_.get();
    const std::size_t unscanned = end_ - start_ - clean_;
    if (unscanned > 0) {
      const void* found = ::memrchr(base + start_, '\n', unscanned);
      if (found != nullptr) {
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - base);
        const std::uint64_t offset = unread_ + (at + 1 - start_);
        const std::string_view line(base + at + 1, end_ - at - 1);
        end_ = at;
        clean_ = 0;
        if (skipping_) {
          // The damaged line starts after this newline.
          skipping_ = false;
          report_damaged_line(*file_, offset, limits_.max_line);
          continue;
        }
        line_offset_ = offset;
        return line;
      }
    }
    clean_ = end_ - start_;
    if (skipping_) {
      // The passed-over bytes of a damaged line are never kept.
      start_ = end_;
      clean_ = 0;
    } else if (end_ - start_ > limits_.max_line) {
      // Too long: drop what is held (and the buffer that held it) and read on
      // only to find where the line starts.
      ++skipped_;
      skipping_ = true;
      buffer_.reset();
      capacity_ = start_ = end_ = clean_ = 0;
    }
    if (unread_ == 0) {
      if (skipping_) {
        skipping_ = false;
        report_damaged_line(*file_, 0, limits_.max_line);
        return std::nullopt;
      }
      if (start_ == end_) return std::nullopt;
      const std::string_view line(buffer_.get() + start_, end_ - start_);
      line_offset_ = 0;
      start_ = end_;
      clean_ = 0;
      return line;
    }
    auto more = read_before();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::nullopt;
  }
}

std::expected<bool, platform::IoError> ReverseLineReader::read_before() {
  if (taken() >= limits_.max_read) return false;
  // While a line is held, each read is at least as large as the held part (so a
  // long line costs a few doubling reads) and stops one byte past max_line. A
  // damaged line is passed over one block at a time.
  const std::size_t held = end_ - start_;
  std::uint64_t want = skipping_ ? limits_.block_size : std::max(limits_.block_size, held);
  if (!skipping_) want = std::min<std::uint64_t>(want, limits_.max_line + 1 - held);
  want = std::min({want, unread_, limits_.max_read - taken()});
  const auto wanted = static_cast<std::size_t>(want);

  // Read into the space in front of the held bytes, making room only when there
  // is too little: by moving them to the buffer's end, or by a larger buffer
  // (never filled with zeros first).
  if (start_ < wanted) {
    if (capacity_ < wanted + held) {
      // Held bytes and a read never pass max_line + 1 together, nor a block alone.
      const std::size_t final_size = std::max(limits_.max_line + 1, limits_.block_size);
      const std::size_t doubled = capacity_ * 2;
      const std::size_t grown_size =
          std::max(doubled > kDoublingLimit ? final_size : std::min(doubled, final_size), wanted + held);
      std::unique_ptr<char[]> grown(new char[grown_size]);
      if (held > 0) std::memcpy(grown.get() + grown_size - held, buffer_.get() + start_, held);
      buffer_ = std::move(grown);
      capacity_ = grown_size;
    } else if (held > 0) {
      std::memmove(buffer_.get() + capacity_ - held, buffer_.get() + start_, held);
    }
    end_ = capacity_;
    start_ = end_ - held;
  }
  auto got = pread_full(file_->fd.get(), buffer_.get() + start_ - wanted, wanted, unread_ - want);
  if (!got) return std::unexpected(got.error());
  if (*got != wanted) return std::unexpected(short_read());
  start_ -= wanted;
  unread_ -= want;
  return true;
}

// ---- folders ----

std::optional<std::vector<FolderEntry>> list_outside_folder(const std::filesystem::path& folder, Links links,
                                                            bool with_stamps) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (links == Links::Follow ? 0 : O_NOFOLLOW);
  if (folder.native().find('\0') != std::string::npos) return std::nullopt;
  const int fd = ::open(folder.c_str(), flags);
  if (fd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<FolderEntry> out;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    FolderEntry listed;
    listed.name = std::string(name);
    switch (entry->d_type) {
      case DT_REG: listed.kind = FolderEntry::Kind::File; break;
      case DT_DIR: listed.kind = FolderEntry::Kind::Folder; break;
      case DT_LNK: listed.kind = FolderEntry::Kind::Link; break;
      case DT_UNKNOWN: break;  // told by the status below
      default: listed.kind = FolderEntry::Kind::Other; break;
    }
    if (with_stamps || entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISREG(st.st_mode)) listed.kind = FolderEntry::Kind::File;
        else if (S_ISDIR(st.st_mode)) listed.kind = FolderEntry::Kind::Folder;
        else if (S_ISLNK(st.st_mode)) listed.kind = FolderEntry::Kind::Link;
        else listed.kind = FolderEntry::Kind::Other;
        if (with_stamps) {
          listed.stamp = platform::FileStamp{platform::FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}, st.st_size};
        }
      }
    }
    out.push_back(std::move(listed));
  }
  ::closedir(dir);
  return out;
}

}  // namespace tovix::agents
