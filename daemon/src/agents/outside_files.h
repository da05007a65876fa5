#pragma once
// The one way the daemon reads files that other programs write: agents'
// transcripts, rollouts, chat stores' side files, session records and settings.
// Whoever can write to an agent's folders can put anything there: a pipe, a link
// to /dev/zero, a file of one 100 GiB line. None of it may stop a scan, fill
// the daemon's memory or freeze the chat list, so every read here holds to this
// contract:
//
//   - Opening never blocks: a pipe or a device in a file's place is refused at
//     once (the open is non-blocking and only regular files are read).
//   - A file found by listing a folder is opened with Links::Refuse: a link in
//     its place is refused, whatever it points to. A file the caller named
//     (a settings file, a path built from a known id) may be a link the user made:
//     Links::Follow.
//   - Every read is bounded: a whole-file read by its limit, a byte range by
//     kMaxRangeBytes, a line reader by its LineLimits. A line longer than
//     `max_line` is skipped as damaged (the file's other lines still count) and
//     logged once per line and file: "[files] {path}: skipped the line at byte
//     {offset}, longer than {max_line}".
//   - Folders are listed one level at a time (list_outside_folder), links never
//     followed; callers that walk deeper keep their own queue and depth limit.
//   - JSON from these files is parsed with json::parse_outside (json/outside.h),
//     and walked with json::walk where every value must be looked at.
//
// Everything blocks: run it on the blocking pool (`run_blocking`) or a thread of
// its own, never on a runtime thread. Any thread may call; readers and open files
// belong to one caller at a time and share nothing but the damaged-line log's
// memory (under its own mutex). Nothing throws.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/io_error.h"

namespace tovix::agents {

// Whether a link in the file's place is followed (see above).
enum class Links { Follow, Refuse };

// The longest line any line reader returns. An agent's line holds one message,
// images included, and the model's request limit keeps a message below this.
inline constexpr std::size_t kMaxLineBytes = 32 * 1024 * 1024;
// The longest byte range read_file_range reads.
inline constexpr std::uint64_t kMaxRangeBytes = kMaxLineBytes;

// An open regular file, read-only: its descriptor, path (named in log lines),
// size at opening (readers don't read past it), device and inode.
using OutsideFile = platform::RegularFile;

// Opens the file under the contract above. Errors: the system's (ENOENT, EACCES,
// ELOOP for a refused link, ...); "{path} is not a regular file" (kind
// invalid_argument) for anything else, and for a path holding a NUL byte.
std::expected<OutsideFile, platform::IoError> open_outside_file(const std::filesystem::path& path, Links links);

// The whole file when it holds at most `limit` bytes; none when it doesn't exist.
// Errors: those of open_outside_file, read errors, "{path} is larger than {limit}"
// (kind file_too_large) when it is, or grows past it while it is read.
std::expected<std::optional<std::string>, platform::IoError> read_outside_file(const std::filesystem::path& path,
                                                                               std::size_t limit, Links links);

// Exactly the bytes [from, to) of the file. Errors: read errors, "failed to fill
// whole buffer" when the file ends before `to` (or to < from), and a range longer
// than kMaxRangeBytes (kind file_too_large).
std::expected<std::string, platform::IoError> read_file_range(const OutsideFile& file, std::uint64_t from,
                                                             std::uint64_t to);

// What a line reader may read.
struct LineLimits {
  // Bytes asked of one read. The backward reader reads at least this much and,
  // for a long line, as much as it holds already (doubling), up to max_line.
  std::size_t block_size = 8'192;
  // Longer lines are skipped as damaged (see above). At least 1.
  std::size_t max_line = kMaxLineBytes;
  // The reader ends (as at the file's edge) once it has read this many bytes; a
  // line it couldn't finish within them is not returned.
  std::uint64_t max_read = std::numeric_limits<std::uint64_t>::max();
};

// Block size of the backward readers of transcripts: a chat's end is usually
// in one block.
inline constexpr std::size_t kReverseBlockSize = 262'144;

// Lines from a position towards the end of the file. A line ends at a newline,
// which is dropped, with a carriage return just before it. A last line without
// a newline is returned too.
class ForwardLineReader {
 public:
  // `file` must outlive the reader. `start` is a file offset (a line's start).
  explicit ForwardLineReader(const OutsideFile& file, std::uint64_t start = 0, LineLimits limits = {});

  // The next line, none at the end (or at max_read), or a read error. The view
  // stays valid until the next call.
  std::expected<std::optional<std::string_view>, platform::IoError> next();

  // File offset of the start of the line last returned.
  std::uint64_t line_offset() const { return line_offset_; }
  // Bytes read from the file so far.
  std::uint64_t taken() const { return taken_; }
  // Damaged lines skipped so far.
  std::size_t skipped() const { return skipped_; }

 private:
  const OutsideFile* file_;
  LineLimits limits_;
  std::uint64_t position_;  // file offset of the first byte after buffer_
  std::uint64_t taken_ = 0;
  std::string buffer_;
  std::size_t start_ = 0;  // unreturned bytes are buffer_[start_..]
  bool at_end_ = false;
  bool skipping_ = false;  // inside a damaged line: its bytes are dropped up to its newline
  std::uint64_t line_offset_ = 0;
  std::size_t skipped_ = 0;
};

// Lines from the end of the file towards its start. A file that ends with a
// newline yields an empty line first; callers skip empty lines. A long line
// costs a few doubling reads, not many small ones.
class ReverseLineReader {
 public:
  // `file` must outlive the reader; its size at opening is where reading starts.
  explicit ReverseLineReader(const OutsideFile& file, LineLimits limits = {kReverseBlockSize});

  // The next line towards the start (without its newline), none at the start of
  // the file (or at max_read), or a read error. The view stays valid until the
  // next call.
  std::expected<std::optional<std::string_view>, platform::IoError> next();

  // Bytes of the file not read yet (initially the size): 0 once the start is reached.
  std::uint64_t unread() const { return unread_; }
  // Bytes read from the file so far.
  std::uint64_t taken() const { return size_ - unread_; }
  // File offset of the start of the line last returned.
  std::uint64_t line_offset() const { return line_offset_; }
  // Damaged lines skipped so far.
  std::size_t skipped() const { return skipped_; }

 private:
  // Reads the block before the held bytes in front of them; false at max_read.
  std::expected<bool, platform::IoError> read_before();

  const OutsideFile* file_;
  LineLimits limits_;
  std::uint64_t size_;
  std::uint64_t unread_;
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
  std::size_t skipped_ = 0;
  // Inside a damaged line: its bytes are dropped until its start is found.
  bool skipping_ = false;
};

// One entry of a folder. A link is Kind::Link whatever it points to: listing
// never follows one.
struct FolderEntry {
  enum class Kind { File, Folder, Link, Other };
  std::string name;  // the entry's own name, as the system gives it (any bytes but "/" and NUL)
  Kind kind = Kind::Other;
  // The entry's own modification time and size; only when asked for and readable.
  std::optional<platform::FileStamp> stamp;
};

// The entries of one folder (not "." and ".."), in the system's order; none when
// the folder can't be opened (a link in its place included when `links` is
// Links::Refuse). With `with_stamps`, each entry's stamp is read too (one status
// call each, through the open folder). A read error ends the listing with what
// was listed before it.
std::optional<std::vector<FolderEntry>> list_outside_folder(const std::filesystem::path& folder, Links links,
                                                            bool with_stamps = false);

}  // namespace tovix::agents
