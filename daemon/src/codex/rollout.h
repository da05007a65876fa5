#pragma once
// Codex's rollout files: one per thread, JSON lines ("timestamp", "type",
// "payload"), plain (".jsonl", appended to while the thread runs) or
// compressed with zstd (".jsonl.zst", a finished thread). A forked thread
// doesn't copy its base's lines: its first line names the base thread and the
// byte offset up to which the base's lines belong to the fork.
//
// A line's byte offset (in the decompressed stream for a compressed file) is
// the daemon's stable handle on a record: message ids are built from it.
//
// The low-level readers here (a byte range, the decompressed tail of a
// compressed file, the first line), the rule that turns a window into whole
// lines, and the chain of files of a forked thread. Nothing is cached; every
// call blocks on the file system; any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/outside_files.h"
#include "codex/outside.h"

namespace tovix::codex {

inline constexpr std::uint64_t kMiB = 1'048'576;
// A compressed rollout is decompressed in steps of 1 MiB, keeping the last 64 MiB.
inline constexpr std::uint64_t kZstStep = kMiB;
inline constexpr std::uint64_t kZstKeep = 64 * kMiB;
// The first line of a rollout is read up to 16 MiB.
inline constexpr std::uint64_t kFirstLineLimit = 16 * kMiB;
inline constexpr std::uint64_t kGiB = 1024 * kMiB;
// A chain holds the thread's own file and at most 8 bases.
inline constexpr std::size_t kChainLimit = 9;
inline constexpr std::uint64_t kNoEnd = UINT64_MAX;

// The sizes the readers work with. Tests make them small.
struct RolloutReadLimits {
  // A history is read from the end in windows of `first_window`, 4 times larger
  // each time, up to `last_window`.
  std::uint64_t first_window = kMiB;
  std::uint64_t last_window = 64 * kMiB;
  // A compressed rollout is inflated up to this many bytes per read. A few MB
  // of zstd can inflate to hundreds of GiB; past the budget a read answers
  // with what it has, as one that was cut (read_zst_prefix's `cut`).
  std::uint64_t zst_budget = 2 * kGiB;
};
RolloutReadLimits rollout_read_limits();
void set_rollout_read_limits(const RolloutReadLimits& limits);

// A ".zst" path (its extension is "zst").
bool is_zst(const std::filesystem::path& path);

// What a cache of a rollout's content compares to tell how the file changed.
struct RolloutStamp {
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanos = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const RolloutStamp&) const = default;
  // The same file with the same time (the size may differ).
  bool same_time(const RolloutStamp& o) const {
    return device == o.device && inode == o.inode && modified_seconds == o.modified_seconds &&
           modified_nanos == o.modified_nanos;
  }
  // The same file, appended to since `earlier` (or only touched): at least as
  // large, and when larger, also written later. A file replaced by another, or
  // grown without a newer time, may have been rewritten and isn't trusted.
  bool grew_from(const RolloutStamp& earlier) const;
};
// The stamp of the path (links followed); the error is the system's text.
std::expected<RolloutStamp, std::string> rollout_stamp(const std::filesystem::path& path);

// The bytes [start, end) of a plain file; fewer when it ends sooner; empty
// without opening it when start >= end. The error is the system's text.
std::expected<std::string, std::string> read_file_range(const std::filesystem::path& path, std::uint64_t start,
                                                        std::uint64_t end);

// The decompressed tail of a ".zst" file: at most `limit` decompressed bytes
// (and never more than the inflation budget) are produced, of which the last
// kZstKeep are kept; `dropped` counts those before the first kept byte. The
// kept bytes, once large, hold their share of the shared read budget
// (codex/outside.h) while the result lives.
struct ZstPrefix {
  std::uint64_t dropped = 0;
  ReadBuffer bytes;
  // The budget stopped the inflation before `limit` and before the data's
  // end: the bytes aren't the end of what was asked for.
  bool cut = false;
};
std::expected<ZstPrefix, std::string> read_zst_prefix(const std::filesystem::path& path, std::uint64_t limit = kNoEnd);

// The first line of a forked thread's rollout names its base.
struct HistoryBase {
  std::string thread_id;
  std::uint64_t end_byte_offset = 0;  // the base's lines before this offset are the fork's
  bool operator==(const HistoryBase&) const = default;
};
struct FirstLine {
  enum class Kind {
    base,           // `base` is filled
    unusable_base,  // a base is named but can't be used: older history exists
    no_base,        // not a fork (or the line isn't JSON)
    unreadable,     // can't be read, or its line isn't complete yet
  } kind = Kind::unreadable;
  HistoryBase base;
};
// Reads the first line (through zstd for ".zst") up to kFirstLineLimit. A line
// that reaches the end of the file without a line feed counts when it is a
// whole JSON text (a one-line file), else it is still being written.
FirstLine read_history_base(const std::filesystem::path& path);

struct RolloutSegment {
  std::filesystem::path path;
  std::uint64_t end = 0;  // the file belongs to the chain up to this offset
  unsigned level = 0;     // 0: the thread's own file; 1: its base; ...
  bool operator==(const RolloutSegment&) const = default;
};
struct RolloutChain {
  std::vector<RolloutSegment> segments;  // by level
  bool has_older = false;  // history older than the last segment exists or may exist
  bool resolved = true;    // false: a read failed or a base file is missing; a later try may do better
};
// The chain of the thread whose rollout is `path`; `end` is its own segment's.
// A base is found through the state database's rollout path (or its ".zst"
// twin), else by a name ending "-{id}.jsonl" or "-{id}.jsonl.zst" in the fork's
// folder.
RolloutChain resolve_rollout_chain(const std::filesystem::path& path, std::uint64_t end);

// The whole lines of a window of bytes that begins at `offset`: a window past
// offset 0 loses its first (maybe partial) line, and the bytes after the last
// line feed are left out. `at_end`: the window ends at the end of a file that
// holds no line feed at all, whose one line then counts when it is whole JSON.
struct WholeLines {
  std::string_view text;
  std::uint64_t offset = 0;  // of text's first byte
};
WholeLines complete_lines(std::string_view window, std::uint64_t offset, bool at_end = false);

// Calls `each(line, offset)` for every line of whole-lines text from the first
// to the last; empty lines, and lines longer than the outside readers' limit
// (damaged), are skipped.
template <class Each>
void for_each_line(std::string_view text, std::uint64_t offset, Each&& each) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start && end - start <= agents::kMaxLineBytes) each(text.substr(start, end - start), offset + start);
    start = end + 1;
  }
}

// Visits the lines of [0, end) of a plain file from the newest to the oldest,
// reading backwards in 1 MiB pieces, until `visit(line, offset)` returns true;
// a line longer than the outside readers' limit is skipped (and logged once).
// The error is the I/O error's text.
using LineVisit = std::function<bool(std::string_view line, std::uint64_t offset)>;
std::expected<void, std::string> lines_backward(const std::filesystem::path& path, std::uint64_t end,
                                                const LineVisit& visit);

// A thread id that may name a file: ASCII letters, digits and "-", not empty.
bool is_plain_thread_id(std::string_view id);

}  // namespace tovix::codex
