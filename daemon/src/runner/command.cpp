#include "runner/command.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <system_error>

#include <fmt/core.h>

namespace tovix::runner {

namespace {

using Clock = std::chrono::steady_clock;
using platform::UniqueFd;

// Reads what is available on `fd` into `sink`; closes it at end of file or on a
// read error (what was read before stays).
void read_available(UniqueFd& fd, std::string& sink) {
  char buf[65536];
  for (;;) {
    ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got > 0) {
      sink.append(buf, static_cast<std::size_t>(got));
      // A short read means the pipe is empty for now; go back to poll.
      if (static_cast<std::size_t>(got) < sizeof buf) return;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    fd.reset();
    return;
  }
}

// Polls both pipes (and the child's exit descriptor, when there is one) for at most
// `timeout_ms`, reading whatever is ready. False when nothing was ready.
bool poll_once(UniqueFd (&fds)[2], std::string* (&sinks)[2], int exit_fd, int timeout_ms) {
  pollfd p[3];
  int idx[3];
  nfds_t n = 0;
  for (int i = 0; i < 2; ++i) {
    if (fds[i].valid()) {
      p[n] = pollfd{fds[i].get(), POLLIN, 0};
      idx[n++] = i;
    }
  }
  if (exit_fd >= 0) {
    p[n] = pollfd{exit_fd, POLLIN, 0};
    idx[n++] = -1;
  }
  if (n == 0) return false;
  int ready = ::poll(p, n, timeout_ms);
  if (ready <= 0) return false;
  for (nfds_t k = 0; k < n; ++k) {
    if (p[k].revents == 0 || idx[k] < 0) continue;
    read_available(fds[idx[k]], *sinks[idx[k]]);
  }
  return true;
}

int millis_until(Clock::time_point deadline, int cap) {
  auto now = Clock::now();
  if (now >= deadline) return 0;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<long long>(left, cap));
}

Clock::time_point deadline_after(std::chrono::nanoseconds limit) {
  auto now = Clock::now();
  if (limit <= std::chrono::nanoseconds::zero()) return now;
  if (limit >= std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now)) {
    return Clock::time_point::max();
  }
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

}  // namespace

std::expected<CommandOutput, platform::IoError> run_with_time_limit(platform::Command command,
                                                                    std::chrono::nanoseconds limit) {
  command.stdin_mode(platform::Stdio::null)
      .stdout_mode(platform::Stdio::pipe)
      .stderr_mode(platform::Stdio::pipe)
      .new_process_group();
  auto spawned = platform::spawn(command);
  if (!spawned) return std::unexpected(spawned.error());
  platform::Child& child = *spawned;
  const auto deadline = deadline_after(limit);

  UniqueFd fds[2] = {child.take_stdout(), child.take_stderr()};
  for (auto& fd : fds) {
    if (fd.valid()) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  }
  CommandOutput output;
  std::string* sinks[2] = {&output.stdout, &output.stderr};

  // The child is not reaped until the end, so its group id can't be taken by
  // another process while we may still signal the group.
  bool exited = false;
  for (;;) {
    if (!exited) exited = child.has_exited();
    const bool drained = !fds[0].valid() && !fds[1].valid();
    if (exited && drained) break;
    if (Clock::now() >= deadline) {
      if (!exited) {
        child.signal_group(SIGKILL);
        child.kill();
        (void)child.wait();
        long long whole_seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::max(limit, std::chrono::nanoseconds::zero()))
                .count();
        return std::unexpected(platform::IoError::other(
            std::errc::timed_out, fmt::format("no answer in {} s", whole_seconds)));
      }
      // The child ended but something it started still holds the pipes: take what
      // is already buffered (all the child wrote), then stop that group.
      for (int round = 0; round < 64 && poll_once(fds, sinks, -1, 0); ++round) {
      }
      child.signal_group(SIGKILL);
      break;
    }
    // Without an exit descriptor the child is checked every 10 ms.
    int exit_fd = exited ? -1 : child.exit_fd();
    int cap = exit_fd >= 0 ? 1000 : 10;
    if (!exited && exit_fd < 0 && drained) {
      ::usleep(static_cast<useconds_t>(millis_until(deadline, cap)) * 1000);
    } else {
      poll_once(fds, sinks, exit_fd, millis_until(deadline, cap));
    }
  }

  auto status = child.wait();
  if (!status) return std::unexpected(status.error());
  output.status = status->raw;
  return output;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      // Runs of ASCII (most program output) are copied whole.
      std::size_t end = i + 1;
      while (end < n && s[end] < 0x80) ++end;
      out.append(bytes.substr(i, end - i));
      i = end;
      continue;
    }
    // Length and the allowed range of the second byte (no overlongs, no
    // surrogates, nothing above U+10FFFF).
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // A maximal valid prefix of a sequence is replaced by one U+FFFD.
    std::size_t j = 1;
    while (j < len && i + j < n) {
      unsigned char b = s[i + j];
      unsigned char min = j == 1 ? lo : 0x80, max = j == 1 ? hi : 0xBF;
      if (b < min || b > max) break;
      ++j;
    }
    if (j == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += kReplacement;
    }
    i += j;
  }
  return out;
}

// ---- PipeChannel ----

void PipeSender::send(PipeMessage message) const {
  {
    std::lock_guard lock(state_->m);
    if (!state_->receiver_alive) return;
    state_->queue.push_back(std::move(message));
  }
  state_->cv.notify_one();
}

PipeReceiver::~PipeReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->m);
  state_->receiver_alive = false;
  state_->queue.clear();
}

std::optional<PipeMessage> PipeReceiver::recv_timeout(std::chrono::nanoseconds limit) {
  std::unique_lock lock(state_->m);
  if (!state_->cv.wait_for(lock, limit, [&] { return !state_->queue.empty(); })) {
    return std::nullopt;
  }
  PipeMessage m = std::move(state_->queue.front());
  state_->queue.pop_front();
  return m;
}

PipeChannel PipeChannel::make() {
  auto s = std::make_shared<detail::PipeChannelState>();
  return PipeChannel{PipeSender(s), PipeReceiver(s)};
}

void send_pipe_output(platform::UniqueFd pipe, PipeSender sender) {
  std::string bytes;
  if (pipe.valid()) bytes = platform::read_to_end(pipe.get()).bytes;
  sender.send(PipeMessage{1, std::move(bytes)});
  pipe.reset();
}

}  // namespace tovix::runner
