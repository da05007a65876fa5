#pragma once
// Async reading, writing and waiting around a child process's pipes, shared by
// the agent drivers that talk to a child over its standard streams (JSON-RPC,
// Claude Code's stream-json).
//
// All of them run on the awaiting coroutine's executor and resume there; none
// blocks a runtime thread. The descriptors must be in non-blocking mode where
// noted.
#include <cstddef>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <optional>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/io_error.h"
#include "platform/process.h"
#include "runtime/mpsc.h"
#include "runtime/runtime.h"

namespace tovix::transport {

using Descriptor = boost::asio::posix::stream_descriptor;

// The longest line taken from a child or a hook: the largest request a phone
// may send (16 MiB), so anything a turn passes on fits, and nothing can grow
// the daemon's memory without end.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

// Reads a stream line by line: each line without its line end ("\n", and a
// "\r\n" as a whole); a last line without "\n" counts. One reader per stream.
class LineReader {
 public:
  // `max_line`: the most bytes a line (with its line end) may take; a longer
  // one ends the reading (too_long()).
  explicit LineReader(Descriptor& stream, std::size_t max_line = std::numeric_limits<std::size_t>::max())
      : stream_(stream), max_line_(max_line) {}
  // What happens to a line longer than the limit.
  enum class Overlong { end, cut };
  // With Overlong::cut, such a line is handed over cut to its first
  // `max_line` bytes, the rest of it is read and dropped, and reading goes on.
  LineReader(Descriptor& stream, std::size_t max_line, Overlong overlong)
      : stream_(stream), max_line_(max_line), cut_(overlong == Overlong::cut) {}
  // The next line; none at the end of the stream, on a read error, or at a
  // line longer than the limit.
  runtime::Task<std::optional<std::string>> next();
  // The reading ended at a line longer than the limit.
  bool too_long() const { return too_long_; }

 private:
  Descriptor& stream_;
  std::size_t max_line_;
  std::string buffer_;
  bool too_long_ = false;
  bool cut_ = false;
  bool skipping_ = false;  // in the rest of a line that was cut
};

// The most of one standard-error line that is kept: a child's error lines are
// only looked at and logged cut short, and a child that writes without line
// ends must not grow the daemon's memory.
inline constexpr std::size_t kMaxStderrLineBytes = 64 * 1024;

// Hands every line to `on_line` until the end of the stream or a read error;
// `on_line` returns false to stop reading. For a child's standard error: a
// longer line than kMaxStderrLineBytes comes cut, and the stream is drained.
template <class OnLine>
runtime::Task<void> read_lines(Descriptor& stream, OnLine on_line) {
  LineReader reader(stream, kMaxStderrLineBytes, LineReader::Overlong::cut);
  while (auto line = co_await reader.next()) {
    if (!on_line(std::move(*line))) co_return;
  }
}

// Whether a line of a child's standard error is an error line worth logging:
// its lower-case form contains "error".
bool mentions_error(std::string_view line);

// Writes every byte to a non-blocking pipe, waiting while it is full. Errors: the
// system's (EPIPE when the reader went away; a write that takes nothing counts
// as EPIPE).
runtime::Task<std::expected<void, platform::IoError>> write_all_async(Descriptor& pipe, std::string_view bytes);

// A task on `executor` that reads the pipe line by line (the "\n" and a "\r"
// before it cut) into the returned channel until the end of the stream, a read
// error or a line past kMaxLineBytes; the channel then ends.
runtime::Receiver<std::string> line_channel(boost::asio::any_io_executor executor, platform::UniqueFd fd);

// How much of each end of a child's standard error collect_stderr keeps.
inline constexpr std::size_t kStderrEndBytes = 64 * 1024;

// What is kept of a child's standard error: its beginning and its end. An
// error text may sit at either (Cursor's is its first meaningful line, which a
// stack trace may follow; Antigravity's is its last line, and its key phrases
// may be anywhere), and a child that writes without end must not grow the
// daemon's memory: at most about three times kStderrEndBytes is held.
class StderrKeeper {
 public:
  // The next bytes the child wrote, in any pieces.
  void append(std::string_view bytes);
  // All of it when no more than twice kStderrEndBytes came. Otherwise its
  // first kStderrEndBytes up to the last line end in them and its last
  // kStderrEndBytes from the first line start in them (never a cut character
  // at either edge where a piece holds no line end), joined by a line end.
  std::string take() &&;

 private:
  std::string head_;     // the first bytes, up to kStderrEndBytes
  std::string tail_;     // what came after them, cut back to its end as it grows
  bool dropped_ = false;  // bytes between head_ and tail_ were left out
};

// Reads a child's standard error to its end (a read error ends it) and gives
// what a StderrKeeper keeps of it.
runtime::Task<std::string> collect_stderr(Descriptor err);

// Completes when the child has exited, without reaping it: its process id (and
// the id of the group it leads) stays reserved until the caller reaps it.
runtime::Task<void> wait_child_exit(platform::Child& child);

// Ends a child for good: SIGKILL to it, waits for its exit, SIGKILL to the
// group it leads (while its id is still reserved), then reaps it.
runtime::Task<void> kill_and_reap(platform::Child& child);

}  // namespace tovix::transport
