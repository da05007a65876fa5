/*
 * Reads Codex rollout files without caching. Plain files are read by byte range through the
 * outside-file helpers, compressed ones through ZstStream, a pull decoder that refills its input
 * from the file on demand. read_first_line serves both readers for read_history_base, whose line
 * base_of_line classifies. resolve_rollout_chain repeats that for each file, following each named
 * base through locate_base until a file names none or a limit stops it. read_zst_prefix keeps only
 * the newest kZstKeep decompressed bytes within the shared inflation budget, and complete_lines
 * and lines_backward cut windows and files into whole lines.
 */
#include "codex/rollout.h"

#include <sys/stat.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <memory>

#include "agents/collections.h"
#include "codex/index.h"
#include "codex/outside.h"
#include "codex/records.h"
#include "util/shared_value.h"

namespace tovix::codex {
namespace fs = std::filesystem;
namespace {

// A zstd stream over an open file, producing decompressed bytes on demand.
class ZstStream {
 public:
  // A failed ZSTD_createDStream leaves stream_ null; the failure is reported by read, not here.
  explicit ZstStream(OutsideFile file) : file_(std::move(file)), stream_(ZSTD_createDStream(), ZSTD_freeDStream) {
    input_.resize(ZSTD_DStreamInSize());
  }

  // Up to `max` decompressed bytes into `out`; 0 at the end of the data.
  std::expected<std::size_t, std::string> read(char* out, std::size_t max) {
    if (!stream_) return std::unexpected(std::string("zstd: out of memory"));
    ZSTD_outBuffer output{out, max, 0};
    while (output.pos < output.size) {
      // Refills only once the previous chunk is fully consumed; in_ points into input_, so input_
      // must keep its size and storage for the stream's life.
      if (in_.pos == in_.size && !eof_) {
        auto chunk = read_outside_range(file_, read_at_, read_at_ + input_.size());
        if (!chunk) return std::unexpected(std::move(chunk.error()));
        // An empty chunk is taken as the end of the file; no further reads are made.
        if (chunk->empty()) {
          eof_ = true;
        } else {
          std::copy(chunk->begin(), chunk->end(), input_.begin());
          // in_ covers only the bytes actually read, which near the end of the file may be fewer
          // than input_ holds.
          in_ = ZSTD_inBuffer{input_.data(), chunk->size(), 0};
          read_at_ += chunk->size();
        }
      }
      const std::size_t before = output.pos;
      const std::size_t consumed_before = in_.pos;
      const std::size_t hint = ZSTD_decompressStream(stream_.get(), &output, &in_);
      if (ZSTD_isError(hint)) return std::unexpected(std::string("zstd: ") + ZSTD_getErrorName(hint));
      // The decoder can still flush buffered output with no new input, so the loop keeps going
      // after eof as long as something moves.
      const bool progressed = output.pos != before || in_.pos != consumed_before;
      // 0: a frame ended; between frames the decoder asks for the next header.
      if (progressed) frame_open_ = hint != 0;
      if (!progressed && eof_ && in_.pos == in_.size) {
        // No input left and nothing more comes out: the data ends here.
        if (frame_open_) return std::unexpected(std::string("zstd: the compressed data ends early"));
        break;
      }
    }
    // Fewer than `max` bytes only when the data has ended, and 0 on every call after that.
    return output.pos;
  }

 private:
  OutsideFile file_;
  std::unique_ptr<ZSTD_DStream, std::size_t (*)(ZSTD_DStream*)> stream_;
  std::string input_;
  ZSTD_inBuffer in_{nullptr, 0, 0};
  // The file offset of the next compressed chunk.
  std::uint64_t read_at_ = 0;
  bool eof_ = false;
  // Remembers whether the last progress left a frame unfinished, so that data ending mid-frame is
  // an error rather than a quiet end.
  bool frame_open_ = false;
};

// The text up to and including the first line feed, read in pieces of at
// most `limit` bytes in all; `ended` when the data ended before a line feed.
struct FirstLineBytes {
  std::string text;
  bool ended = false;
};
// False when a read failed.
template <class Read>
bool read_first_line(Read&& read, std::uint64_t limit, FirstLineBytes& line) {
  constexpr std::size_t kPiece = 8192;
  // Stopping at `limit` returns true with `limit` bytes and no line feed; read_history_base has to
  // tell that case apart.
  while (line.text.size() < limit) {
    const std::size_t start = line.text.size();
    // With limit 16 MiB the pieces are 8192 bytes, and the last one shrinks so the text never
    // grows past the limit.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, limit - start));
    line.text.resize(start + want);
    // The third argument is the file offset for the plain reader; the zstd reader is sequential
    // and ignores it.
    auto n = read(line.text.data() + start, want, start);
    if (!n) return false;
    line.text.resize(start + *n);
    if (*n == 0) {
      line.ended = true;
      return true;
    }
    // Only the new bytes are searched; the earlier pieces held no line feed.
    const std::size_t feed = line.text.find('\n', start);
    if (feed != std::string::npos) {
      // Bytes after the feed are discarded, so reading past the line is harmless.
      line.text.resize(feed + 1);
      return true;
    }
  }
  return true;
}

FirstLine base_of_line(std::string_view line) {
  FirstLine first;
  // Starts as no_base, so a line that isn't JSON or isn't "session_meta" counts as not a fork.
  first.kind = FirstLine::Kind::no_base;
  auto record = parse_outside_json(line);
  if (!record) return first;
  const json::Value* type = json_member(&*record, "type");
  if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() != "session_meta") return first;
  const json::Value* payload = json_member(&*record, "payload");
  const json::Value* base = payload != nullptr ? json_member(payload, "history_base") : nullptr;
  // An explicit null "history_base" is also not a fork.
  if (base == nullptr || base->is_null()) return first;
  // From here on any defect leaves unusable_base: a base is named, so older history exists.
  first.kind = FirstLine::Kind::unusable_base;
  const json::Value* id = json_member(base, "thread_id");
  const json::Value* end = json_member(base, "end_byte_offset");
  if (id == nullptr || !id->is_string() || end == nullptr || !end->is_number_integer()) return first;
  // A JSON integer may be held signed or unsigned; a negative one such as -1 leaves the base
  // unusable.
  if (end->is_number_unsigned()) {
    first.base.end_byte_offset = end->get<std::uint64_t>();
  } else {
    const auto signed_end = end->get<std::int64_t>();
    if (signed_end < 0) return first;
    first.base.end_byte_offset = static_cast<std::uint64_t>(signed_end);
  }
  first.base.thread_id = id->get<std::string>();
  first.kind = FirstLine::Kind::base;
  return first;
}

bool regular_file(const fs::path& path) {
  std::error_code ec;
  // The error_code overload makes a failing check answer false instead of throwing.
  return fs::is_regular_file(path, ec);
}

// The base's file through the state database, else by its name in `folder`.
std::optional<fs::path> locate_base(const std::string& id, const fs::path& folder) {
  // Both the lookup and the recorded path must be present; otherwise the folder search below is
  // used.
  if (auto recorded = codex_rollout_path(id); recorded && *recorded) {
    const fs::path path(**recorded);
    if (regular_file(path)) return path;
    // The recorded plain file may since have been compressed, so its ".zst" twin is tried.
    fs::path compressed = agents::path_with_suffix(path, ".zst");
    if (regular_file(compressed)) return compressed;
  }
  const std::string plain = "-" + id + ".jsonl", compressed = plain + ".zst";
  // Found by listing: a link is not followed.
  const auto entries = agents::list_outside_folder(folder, Links::Refuse);
  if (!entries) return std::nullopt;
  // The first match in listing order wins; folders, links and other non-files never match.
  for (const auto& entry : *entries) {
    if (entry.kind != agents::FolderEntry::Kind::File) continue;
    if (entry.name.ends_with(plain) || entry.name.ends_with(compressed)) return folder / entry.name;
  }
  return std::nullopt;
}

}  // namespace

namespace {
util::SharedValue<RolloutReadLimits>& shared_limits() {
  // A function-local static, built on first use.
  static util::SharedValue<RolloutReadLimits> shared;
  return shared;
}
}  // namespace

RolloutReadLimits rollout_read_limits() { return shared_limits().get(); }

void set_rollout_read_limits(const RolloutReadLimits& limits) { shared_limits().set(limits); }

bool RolloutStamp::grew_from(const RolloutStamp& earlier) const {
  // Another device or inode means the file was replaced, and a smaller size means it was cut;
  // neither counts as growth.
  if (device != earlier.device || inode != earlier.inode || size < earlier.size) return false;
  // An unchanged size counts as grown whatever the time: there is nothing new to read.
  if (size == earlier.size) return true;
  // Seconds are compared first, then nanoseconds: (10, 5) is later than (10, 3).
  return std::pair(modified_seconds, modified_nanos) > std::pair(earlier.modified_seconds, earlier.modified_nanos);
}

std::expected<RolloutStamp, std::string> rollout_stamp(const fs::path& path) {
  struct stat st {};
  // stat follows links; errno is read right after the failing call, before anything can change it.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return RolloutStamp{static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                      static_cast<std::int64_t>(st.st_mtim.tv_nsec), static_cast<std::uint64_t>(st.st_dev),
                      static_cast<std::uint64_t>(st.st_ino)};
}

bool is_zst(const fs::path& path) { return path.extension() == ".zst"; }

bool is_plain_thread_id(std::string_view id) {
  // Guards locate_base, which splices the id into a file name: no "/" or "." can appear, so the
  // name can't reach outside the folder.
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::expected<std::string, std::string> read_file_range(const fs::path& path, std::uint64_t start, std::uint64_t end) {
  if (start >= end) return std::string();
  auto file = open_outside(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return read_outside_range(*file, start, end);
}

std::expected<ZstPrefix, std::string> read_zst_prefix(const fs::path& path, std::uint64_t limit) {
  auto file = open_outside(path);
  if (!file) return std::unexpected(std::move(file.error()));
  ZstStream stream(std::move(*file));
  // The budget is read once, so a later change doesn't affect a read in progress.
  const std::uint64_t budget = rollout_read_limits().zst_budget;
  const std::uint64_t stop = std::min(limit, budget);
  ZstPrefix prefix;
  // A ring of at most kZstKeep bytes: it grows while the data is shorter, then
  // each step overwrites the oldest bytes, and the ring is turned at the end.
  // Past a small size it takes its whole room (and its share of the read
  // budget) at once, so that it is copied at most once more.
  ReadBuffer& ring = prefix.bytes;
  std::uint64_t total = 0;
  while (total < stop) {
    std::size_t want = static_cast<std::size_t>(std::min(kZstStep, stop - total));
    const bool growing = ring.size() < kZstKeep;
    // Once the ring is full, writing goes to total % kZstKeep, where the oldest byte sits.
    const std::size_t at = growing ? ring.size() : static_cast<std::size_t>(total % kZstKeep);
    // Clamping keeps a write from running past the ring's end; the next step then starts at 0.
    want = std::min<std::size_t>(want, kZstKeep - at);
    if (growing && at + want > ring.capacity()) {
      // Small rings double up to kSmallReadBuffer; past that the ring jumps straight to
      // min(kZstKeep, stop), so its bytes are copied only once more.
      const std::size_t room =
          at + want <= kSmallReadBuffer
              ? static_cast<std::size_t>(std::min<std::uint64_t>(std::max(2 * ring.capacity(), at + want), kSmallReadBuffer))
              : static_cast<std::size_t>(std::min(kZstKeep, stop));
      // A buffer that can't be made ends the read with its error rather than a shorter result.
      auto larger = ReadBuffer::make(room);
      if (!larger) return std::unexpected(std::move(larger.error()));
      std::copy_n(ring.data(), ring.size(), larger->data());
      larger->resize(ring.size());
      ring = std::move(*larger);
    }
    // The size is raised before the read so that it may write there, then cut back to the bytes
    // actually produced.
    if (growing) ring.resize(at + want);
    auto n = stream.read(ring.data() + at, want);
    if (!n) return std::unexpected(std::move(n.error()));
    if (growing) ring.resize(at + *n);
    total += *n;
    // A 0-byte read means the data ended before `stop`.
    if (*n == 0) break;
  }
  // Equal to the budget only when the budget, not `limit`, set `stop`; one more byte is probed to
  // tell a cut from a true end.
  if (total == budget && budget < limit) {
    // Stopped by the budget: cut unless the data ends right here.
    char next = 0;
    auto more = stream.read(&next, 1);
    if (!more) return std::unexpected(std::move(more.error()));
    // The probed byte is thrown away; only `cut` records that it existed.
    prefix.cut = *more > 0;
  }
  if (total > kZstKeep) {
    // Brings the oldest byte to the front: with 64 MiB kept and 65 MiB produced, the oldest byte
    // is at 1 MiB and `dropped` is 1 MiB.
    std::rotate(ring.data(), ring.data() + total % kZstKeep, ring.data() + ring.size());
    prefix.dropped = total - kZstKeep;
  }
  return prefix;
}

FirstLine read_history_base(const fs::path& path) {
  // Its kind defaults to unreadable, so every early return below means unreadable.
  FirstLine unreadable;
  auto file = open_outside(path);
  if (!file) return unreadable;
  FirstLineBytes line;
  bool read = false;
  if (is_zst(path)) {
    ZstStream stream(std::move(*file));
    // The stream is sequential, so the offset argument is ignored.
    read = read_first_line([&](char* out, std::size_t max, std::size_t) { return stream.read(out, max); },
                           kFirstLineLimit, line);
  } else {
    const OutsideFile& plain = *file;
    read = read_first_line(
        [&plain](char* out, std::size_t max, std::size_t at) -> std::expected<std::size_t, std::string> {
          // Each piece is read at its own offset, so this reader keeps no position between calls.
          auto bytes = read_outside_range(plain, at, at + max);
          if (!bytes) return std::unexpected(std::move(bytes.error()));
          std::copy(bytes->begin(), bytes->end(), out);
          return bytes->size();
        },
        kFirstLineLimit, line);
  }
  // An empty file is unreadable, not a file without a base.
  if (!read || line.text.empty()) return unreadable;
  // A line that hit kFirstLineLimit without a feed goes on to base_of_line, where a cut JSON text
  // fails to parse and gives no_base.
  if (!line.text.ends_with('\n') && line.text.size() < kFirstLineLimit) {
    // A line still being written, unless the file ends with one whole record.
    if (!line.ended || !parse_outside_json(line.text)) return unreadable;
  }
  return base_of_line(line.text);
}

RolloutChain resolve_rollout_chain(const fs::path& path, std::uint64_t end) {
  RolloutChain chain;
  // The thread's own file is level 0 and uses the caller's end.
  chain.segments.push_back(RolloutSegment{path, end, 0});
  while (true) {
    // Each pass reads the first line of the segment added last.
    const FirstLine first = read_history_base(chain.segments.back().path);
    switch (first.kind) {
      case FirstLine::Kind::no_base:
        chain.has_older = false;
        chain.resolved = true;
        return chain;
      case FirstLine::Kind::unreadable:
        chain.resolved = false;
        // If the thread's own file is unreadable nothing is known of older history; a base that is
        // unreadable shows that older history exists.
        chain.has_older = chain.segments.size() > 1;
        return chain;
      case FirstLine::Kind::unusable_base:
        chain.has_older = true;
        chain.resolved = true;
        return chain;
      case FirstLine::Kind::base:
        break;
    }
    // Stops at 9 segments; an id that isn't plain is never spliced into a file name.
    if (chain.segments.size() >= kChainLimit || !is_plain_thread_id(first.base.thread_id)) {
      chain.has_older = true;
      chain.resolved = true;
      return chain;
    }
    // The base is looked for in the folder of the file that names it.
    auto found = locate_base(first.base.thread_id, chain.segments.back().path.parent_path());
    std::error_code ec;
    // fs::file_size is called only for a found path; ec reports a file that vanished or can't be
    // sized.
    const auto size = found ? fs::file_size(*found, ec) : 0;
    if (!found || ec) {
      chain.has_older = true;
      chain.resolved = false;
      return chain;
    }
    std::uint64_t base_end = first.base.end_byte_offset;
    // A plain base's end is clamped to its current size; a ".zst" offset counts decompressed
    // bytes, so the file's size doesn't bound it.
    if (!is_zst(*found)) base_end = std::min<std::uint64_t>(base_end, size);
    // A segment's level always equals its index in `segments`.
    chain.segments.push_back(RolloutSegment{*found, base_end, static_cast<unsigned>(chain.segments.size())});
  }
}

std::expected<void, std::string> lines_backward(const fs::path& path, std::uint64_t end, const LineVisit& visit) {
  auto file = open_outside(path);
  if (!file) return std::unexpected(std::move(file.error()));
  file->size = std::min(end, file->size);  // the reader starts at the size
  agents::ReverseLineReader reader(*file, agents::LineLimits{static_cast<std::size_t>(kMiB)});
  while (true) {
    auto line = reader.next();
    // A null line means the start of the file was reached.
    if (!line) return std::unexpected(std::move(line.error().message));
    if (!*line) return {};
    // Empty lines never reach `visit`; a true answer stops the walk early.
    if (!(*line)->empty() && visit(**line, reader.line_offset())) return {};
  }
}

WholeLines complete_lines(std::string_view window, std::uint64_t offset, bool at_end) {
  // A file of one JSON record with no line feed at all is taken whole.
  if (offset == 0 && at_end && !window.empty() && window.find('\n') == std::string_view::npos &&
      parse_outside_json(window)) {
    return WholeLines{window, offset};
  }
  std::size_t drop = 0;
  if (offset > 0) {
    const std::size_t feed = window.find('\n');
    // A window past 0 with no feed lies entirely inside a line that began earlier, so nothing is
    // whole and the offset moves to the window's end.
    if (feed == std::string_view::npos) return WholeLines{{}, offset + window.size()};
    drop = feed + 1;
  }
  const std::size_t last = window.rfind('\n');
  // E.g. offset 100 and window "ab\ncd\nef": drop is 3 and last is 5, giving "cd\n" at offset 103;
  // with only one feed, last < drop and the text is empty.
  if (last == std::string_view::npos || last < drop) return WholeLines{{}, offset + drop};
  return WholeLines{window.substr(drop, last + 1 - drop), offset + drop};
}

}  // namespace tovix::codex
