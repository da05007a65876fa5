#pragma once
// Short questions to external tools (scutil, ps, lsof, git, xcrun): run one with
// its output captured and a time limit.
//
//   platform::Command cmd("ps");
//   cmd.args({"-axww", "-o", "pid=,ppid=,etime=,command="});
//   auto out = runner::run_with_time_limit(std::move(cmd), 10s);
//   if (out && out->success()) use(runner::lossy_utf8(out->stdout));
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "platform/io_error.h"
#include "platform/process.h"

namespace tovix::runner {

// What a tool that ended by itself left behind.
struct CommandOutput {
  std::int32_t status = 0;  // the raw wait status; 0 is a normal exit with code 0
  std::string stdout;       // every byte of standard output, unchanged
  std::string stderr;       // every byte of standard error, unchanged

  bool success() const { return status == 0; }
  // "exit status: 3", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
  std::string status_text() const { return platform::ExitStatus{status}.describe(); }
};

// Starts `command` with standard input on the null device and both outputs piped,
// in a process group of its own, and waits for it at most `limit`.
// - The start fails: that error, unchanged.
// - Still running at the limit: its whole process group is killed, the child is
//   reaped, and the result is the time-out error "no answer in {} s" (whole
//   seconds of the limit).
// - It ended: its status and both outputs. Output is read while the child runs, so
//   a chatty child never blocks on a full pipe. If something the child started
//   still holds the pipes open, collecting stops at the same deadline: that group
//   is killed and the output read so far (all the child itself wrote) is returned.
// Blocks the calling thread; calls share nothing and may run on any threads.
std::expected<CommandOutput, platform::IoError> run_with_time_limit(platform::Command command,
                                                                    std::chrono::nanoseconds limit);

// The bytes as text: invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// ---- The channel over which pipe readers hand their bytes to a runner ----

// One pipe's whole output, filed under its slot (0 standard output, 1 standard error).
struct PipeMessage {
  int slot = 0;
  std::string bytes;
};

namespace detail {
struct PipeChannelState {
  std::mutex m;
  std::condition_variable cv;
  std::deque<PipeMessage> queue;
  bool receiver_alive = true;
};
}  // namespace detail

// The sending end; copies share the channel. Sending after the receiver is gone
// drops the message silently.
class PipeSender {
 public:
  void send(PipeMessage message) const;

 private:
  friend struct PipeChannel;
  explicit PipeSender(std::shared_ptr<detail::PipeChannelState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::PipeChannelState> state_;
};

class PipeReceiver {
 public:
  PipeReceiver(PipeReceiver&&) noexcept = default;
  PipeReceiver& operator=(PipeReceiver&&) noexcept = default;
  ~PipeReceiver();

  // The next message, or none when none came within `limit`.
  std::optional<PipeMessage> recv_timeout(std::chrono::nanoseconds limit);

 private:
  friend struct PipeChannel;
  explicit PipeReceiver(std::shared_ptr<detail::PipeChannelState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::PipeChannelState> state_;
};

struct PipeChannel {
  PipeSender sender;
  PipeReceiver receiver;
  static PipeChannel make();
};

// The standard error reader of a capture runner, for its own thread: reads `pipe`
// (absent when standard error was not piped) to end of file, sends exactly one
// message {1, bytes} (also after a read error or with no pipe), and only then
// closes the pipe.
void send_pipe_output(platform::UniqueFd pipe, PipeSender sender);

}  // namespace tovix::runner
