/*
 * Moves data between the daemon and a child process's pipes on the asio executor. line_channel
 * hands a descriptor to a spawned pump task, which feeds LineReader's lines into a channel with
 * room for 64. collect_stderr reads standard error to its end into a StderrKeeper, which keeps
 * only the start and the end. write_all_async writes into a non-blocking pipe, and wait_child_exit
 * and kill_and_reap wait for a child to finish.
 */
#include "transport/child_io.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/task.h"
#include "runtime/time.h"
#include "util/text.h"

namespace tovix::transport {

namespace asio = boost::asio;

namespace {

runtime::Task<void> pump(Descriptor stream, runtime::Sender<std::string> lines) {
  LineReader reader(stream, kMaxLineBytes);
  while (auto line = co_await reader.next()) {
    // The task ends once the reader has no more lines or a send returns false.
    if (!(co_await lines.send(std::move(*line)))) co_return;
  }
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The length of `text` without a character cut at its end.
std::size_t whole_characters_end(std::string_view text) {
  // Walks back over at most three continuation bytes to the lead byte, then cuts before it when
  // fewer bytes follow than it announces: for a text ending in E2 82, the lead E2 announces three
  // bytes but only two are there, so the result is the index of E2.
  std::size_t lead = text.size();
  while (lead > 0 && text.size() - lead < 3 && is_continuation(text[lead - 1])) --lead;
  // Only continuation bytes within reach means no lead byte to judge by, so nothing is cut.
  if (lead == 0) return text.size();
  const auto byte = static_cast<unsigned char>(text[lead - 1]);
  const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
  return text.size() - (lead - 1) < length ? lead - 1 : text.size();
}

// Where `text` starts without a character cut at its start: past the
// continuation bytes (at most three) of one.
std::size_t whole_characters_start(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && start < 3 && is_continuation(text[start])) ++start;
  return start;
}

}  // namespace

void StderrKeeper::append(std::string_view bytes) {
  // The first kStderrEndBytes bytes ever appended fill head_ and stay there; everything after goes
  // to tail_.
  if (head_.size() < kStderrEndBytes) {
    const std::size_t room = std::min(kStderrEndBytes - head_.size(), bytes.size());
    head_.append(bytes.substr(0, room));
    bytes.remove_prefix(room);
  }
  tail_.append(bytes);
  // Cut back only once twice the end has gathered, so each byte is moved
  // about once.
  if (tail_.size() > 2 * kStderrEndBytes) {
    tail_.erase(0, tail_.size() - kStderrEndBytes);
    dropped_ = true;
  }
}

std::string StderrKeeper::take() && {
  if (tail_.size() > kStderrEndBytes) {
    tail_.erase(0, tail_.size() - kStderrEndBytes);
    dropped_ = true;
  }
  // Nothing was lost, so head and tail join back into exactly the bytes that were appended.
  if (!dropped_) return std::move(head_) + tail_;
  // Whole lines at both edges where there are line ends to cut at.
  if (const std::size_t feed = head_.rfind('\n'); feed != std::string::npos) {
    head_.resize(feed + 1);
  } else {
    head_.resize(whole_characters_end(head_));
  }
  // The tail starts after its first line end unless that is its last byte, so some text stays;
  // otherwise only the leftover bytes of a cut character go.
  if (const std::size_t feed = tail_.find('\n'); feed != std::string::npos && feed + 1 < tail_.size()) {
    tail_.erase(0, feed + 1);
  } else {
    tail_.erase(0, whole_characters_start(tail_));
  }
  // The added newline marks the gap between the kept start and the kept end.
  if (!head_.ends_with('\n')) head_.push_back('\n');
  return std::move(head_) + tail_;
}

runtime::Task<std::string> collect_stderr(Descriptor err) {
  StderrKeeper kept;
  std::array<char, 8192> buffer;
  for (;;) {
    auto [ec, n] = co_await err.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // Bytes are kept before the error check, so anything delivered together with an error or the
    // end of the stream is not lost.
    kept.append(std::string_view(buffer.data(), n));
    if (ec) break;
  }
  co_return std::move(kept).take();
}

runtime::Receiver<std::string> line_channel(boost::asio::any_io_executor executor, platform::UniqueFd fd) {
  auto [tx, rx] = runtime::mpsc_channel<std::string>(64);
  runtime::spawn(executor, pump(Descriptor(executor, fd.release()), std::move(tx)));
  return std::move(rx);
}


runtime::Task<std::optional<std::string>> LineReader::next() {
  // Once a line has overrun max_line_ without cut_, every later call returns none.
  if (too_long_) co_return std::nullopt;
  // Reads until buffer_ holds a '\n' (n then counts the bytes through it) or reaches max_line_
  // bytes without one, which gives not_found.
  auto [ec, n] = co_await asio::async_read_until(stream_, asio::dynamic_buffer(buffer_, max_line_), '\n',
                                                 asio::as_tuple(asio::use_awaitable));
  // The rest of a line that was cut: dropped up to its line end.
  while (skipping_ && (!ec || ec == asio::error::not_found)) {
    if (!ec) {
      buffer_.erase(0, n);
      skipping_ = false;
    } else {
      buffer_.clear();
    }
    std::tie(ec, n) = co_await asio::async_read_until(stream_, asio::dynamic_buffer(buffer_, max_line_), '\n',
                                                      asio::as_tuple(asio::use_awaitable));
  }
  if (skipping_) co_return std::nullopt;  // the stream ended inside the dropped rest
  std::string line;
  if (ec == asio::error::not_found) {
    // The buffer is full and holds no line end.
    if (cut_) {
      // With cut_, the first max_line_ bytes come back as a line and the next call drops the rest
      // up to its line end.
      skipping_ = true;
      line = std::move(buffer_);
      buffer_.clear();
      co_return line;
    }
    too_long_ = true;
    buffer_.clear();
    co_return std::nullopt;
  }
  if (!ec) {
    // n includes the '\n', so the line takes n - 1 bytes; bytes read past it stay in buffer_ for
    // the next call.
    line.assign(buffer_, 0, n - 1);
    buffer_.erase(0, n);
  } else if (ec == asio::error::eof && !buffer_.empty()) {
    line = std::move(buffer_);
    buffer_.clear();
  } else {
    co_return std::nullopt;
  }
  // A line ending in "\r\n" gives the same text as one ending in "\n".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  co_return line;
}

bool mentions_error(std::string_view line) {
  // Case-insensitive substring test: "Fatal ERROR:" and "errors" both match.
  return util::to_lower(line).find("error") != std::string::npos;
}

runtime::Task<std::expected<void, platform::IoError>> write_all_async(Descriptor& pipe, std::string_view bytes) {
  while (!bytes.empty()) {
    auto wrote = platform::write_some(pipe.native_handle(), bytes);
    if (wrote) {
      // A write that accepts no bytes is reported as a broken pipe instead of being retried.
      if (*wrote == 0) co_return std::unexpected(platform::IoError::from_errno(EPIPE));
      bytes.remove_prefix(*wrote);
      continue;
    }
    int err = wrote.error().code.value();
    if (err != EAGAIN && err != EWOULDBLOCK) co_return std::unexpected(wrote.error());
    // Only a full pipe is waited out: the loop resumes once the descriptor is writable.
    co_await pipe.async_wait(Descriptor::wait_write, asio::use_awaitable);
  }
  co_return std::expected<void, platform::IoError>{};
}

runtime::Task<void> wait_child_exit(platform::Child& child) {
  // With no exit descriptor or a failed dup, the child is polled every 20 ms instead.
  if (int fd = child.exit_fd(); fd >= 0) {
    // Only the duplicate is given to the Descriptor, never the child's own exit_fd.
    int copy = ::dup(fd);
    if (copy >= 0) {
      Descriptor exited(co_await asio::this_coro::executor, copy);
      co_await exited.async_wait(Descriptor::wait_read, asio::use_awaitable);
      co_return;
    }
  }
  while (!child.has_exited()) co_await runtime::sleep_for(std::chrono::milliseconds(20));
}

runtime::Task<void> kill_and_reap(platform::Child& child) {
  (void)child.kill();
  // After the kill and the wait, SIGKILL goes to the child's whole group and then try_wait runs;
  // the results of kill, signal_group and try_wait are all ignored.
  co_await wait_child_exit(child);
  (void)child.signal_group(SIGKILL);
  (void)child.try_wait();
}

}  // namespace tovix::transport
