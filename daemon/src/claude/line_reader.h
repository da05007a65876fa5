#pragma once
// Reading transcript files: an open file with its identity, the backward line
// reader that most readers use (so that a reader of a chat's end never touches
// the hundreds of megabytes before it), a forward line reader for the few that
// read from the head, and exact byte ranges.
//
// All calls block; run them on the blocking pool. A reader belongs to one
// caller; nothing here is shared.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "platform/io_error.h"

namespace tovix::claude {

// Block size of the readers that walk a transcript back from its end.
inline constexpr std::size_t kTailBlockSize = 262'144;

struct TranscriptFile {
  platform::UniqueFd fd;
  std::uint64_t size = 0;  // at opening
  dev_t device = 0;
  ino_t inode = 0;
};

// Opens the file read-only and reads its metadata.
std::expected<TranscriptFile, platform::IoError> open_transcript(const std::filesystem::path& path);

// Exactly the bytes [from, to) of the file, or the I/O error (a file that ends
// before `to` is an error too).
std::expected<std::string, platform::IoError> read_file_range(int fd, std::uint64_t from, std::uint64_t to);

// Lines from the end of a file towards its start. A file that ends with a
// newline yields an empty line first; callers skip empty lines. A line longer
// than the block size is read whole: each further read is at least as large as
// what is buffered, so a long line costs a few doubling reads, not many small ones.
class ReverseLineReader {
 public:
  ReverseLineReader(int fd, std::uint64_t size, std::size_t block_size = kTailBlockSize);

  // The next line towards the start (without its newline), none at the start
  // of the file, or a read error. The view stays valid until the next call.
  std::expected<std::optional<std::string_view>, platform::IoError> next();

  // Bytes of the file not read yet (initially the size).
  std::uint64_t unread() const { return unread_; }
  // Bytes read from the file so far.
  std::uint64_t taken() const { return size_ - unread_; }
  // File offset of the start of the line last returned.
  std::uint64_t line_offset() const { return line_offset_; }

 private:
  int fd_;
  std::uint64_t size_;
  std::uint64_t unread_;
  std::size_t block_size_;
  // buffer_[start_..end_) holds the bytes read but not returned yet; they begin
  // at file offset unread_. Blocks are read into the space before start_; the
  // last line returned still lies after end_. The last clean_ held bytes are
  // known to hold no newline, so a long line is not searched again per block.
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::size_t clean_ = 0;
  std::uint64_t line_offset_ = 0;
};

// The step the backward readers name: the next line from the end.
inline std::expected<std::optional<std::string_view>, platform::IoError> reverse_lines_next(
    ReverseLineReader& reader) {
  return reader.next();
}

// Lines from a position towards the end, read in blocks of `block_size`. A line
// ends at a newline, which is dropped with a carriage return just before it.
class ForwardLineReader {
 public:
  ForwardLineReader(int fd, std::uint64_t start = 0, std::size_t block_size = 8'192);

  // The next line, none at the end, or a read error. The view stays valid until
  // the next call.
  std::expected<std::optional<std::string_view>, platform::IoError> next();

 private:
  int fd_;
  std::uint64_t position_;  // file offset of the first byte after buffer_
  std::size_t block_size_;
  std::string buffer_;
  std::size_t start_ = 0;  // unreturned bytes are buffer_[start_..]
  bool at_end_ = false;
};

}  // namespace tovix::claude
