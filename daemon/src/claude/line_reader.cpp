#include "claude/line_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tovix::claude {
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

platform::IoError short_read() {
  return platform::IoError::other(std::errc::io_error, "failed to fill whole buffer");
}

}  // namespace

std::expected<TranscriptFile, platform::IoError> open_transcript(const std::filesystem::path& path) {
  TranscriptFile file;
  file.fd = platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.fd) return std::unexpected(platform::IoError::last());
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0) return std::unexpected(platform::IoError::last());
  file.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  file.device = st.st_dev;
  file.inode = st.st_ino;
  return file;
}

std::expected<std::string, platform::IoError> read_file_range(int fd, std::uint64_t from, std::uint64_t to) {
  if (to < from) return std::unexpected(short_read());
  std::string out(static_cast<std::size_t>(to - from), '\0');
  auto got = pread_full(fd, out.data(), out.size(), from);
  if (!got) return std::unexpected(got.error());
  if (*got != out.size()) return std::unexpected(short_read());
  return out;
}

ReverseLineReader::ReverseLineReader(int fd, std::uint64_t size, std::size_t block_size)
    : fd_(fd), size_(size), unread_(size), block_size_(std::max<std::size_t>(block_size, 1)) {}

std::expected<std::optional<std::string_view>, platform::IoError> ReverseLineReader::next() {
  while (true) {
    // The held bytes are buffer_[start_..end_); the last clean_ of them hold no newline.
    const char* base = buffer_.get();
    const std::size_t unscanned = end_ - start_ - clean_;
    if (unscanned > 0) {
      const void* nl = ::memrchr(base + start_, '\n', unscanned);
      if (nl != nullptr) {
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
        const std::string_view line(base + at + 1, end_ - at - 1);
        line_offset_ = unread_ + (at + 1 - start_);
        end_ = at;
        clean_ = 0;
        return line;
      }
    }
    clean_ = end_ - start_;
    if (unread_ == 0) {
      if (start_ == end_) return std::nullopt;
      const std::string_view line(base + start_, end_ - start_);
      line_offset_ = 0;
      start_ = end_;
      clean_ = 0;
      return line;
    }

    // Read the block before the held bytes into the space in front of them,
    // making room only when there is too little: by moving the held bytes to
    // the buffer's end, or by a larger buffer (never filled with zeros first).
    const std::size_t held = end_ - start_;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(std::max(block_size_, held), unread_));
    if (start_ < want) {
      if (capacity_ < want + held) {
        const std::size_t grown_size = std::max(capacity_ * 2, want + held);
        std::unique_ptr<char[]> grown(new char[grown_size]);
        if (held > 0) std::memcpy(grown.get() + grown_size - held, buffer_.get() + start_, held);
        buffer_ = std::move(grown);
        capacity_ = grown_size;
      } else {
        if (held > 0) std::memmove(buffer_.get() + capacity_ - held, buffer_.get() + start_, held);
      }
      end_ = capacity_;
      start_ = end_ - held;
    }
    auto got = pread_full(fd_, buffer_.get() + start_ - want, want, unread_ - want);
    if (!got) return std::unexpected(got.error());
    if (*got != want) return std::unexpected(short_read());
    start_ -= want;
    unread_ -= want;
  }
}

ForwardLineReader::ForwardLineReader(int fd, std::uint64_t start, std::size_t block_size)
    : fd_(fd), position_(start), block_size_(std::max<std::size_t>(block_size, 1)) {}

std::expected<std::optional<std::string_view>, platform::IoError> ForwardLineReader::next() {
  std::size_t scanned = start_;
  while (true) {
    const std::size_t nl = buffer_.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string_view line(buffer_.data() + start_, nl - start_);
      if (line.ends_with('\r')) line.remove_suffix(1);
      start_ = nl + 1;
      return line;
    }
    if (at_end_) {
      if (start_ == buffer_.size()) return std::nullopt;
      std::string_view line(buffer_.data() + start_, buffer_.size() - start_);
      if (line.ends_with('\r')) line.remove_suffix(1);
      start_ = buffer_.size();
      return line;
    }
    // Drop what was returned, then read one more block.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    scanned = buffer_.size();
    const std::size_t old = buffer_.size();
    buffer_.resize(old + block_size_);
    ssize_t got;
    do {
      got = ::pread(fd_, buffer_.data() + old, block_size_, static_cast<off_t>(position_));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      buffer_.resize(old);
      return std::unexpected(platform::IoError::last());
    }
    buffer_.resize(old + static_cast<std::size_t>(got));
    position_ += static_cast<std::uint64_t>(got);
    if (got == 0) at_end_ = true;
  }
}

}  // namespace tovix::claude
