#pragma once
// Starting and controlling child processes.
//
//   platform::Command cmd("git");
//   cmd.args({"-C", folder, "status"}).stdin_mode(Stdio::null).new_process_group();
//   auto child = platform::spawn(cmd);          // expected<Child, IoError>
//   UniqueFd out = child->take_stdout();        // blocking read_to_end(), drain_pipes(),
//                                               // or hand out.release() to an
//                                               // asio::posix::stream_descriptor
//   auto status = child->wait_for(10s);         // none: still running at the deadline
//   child->signal_group(SIGKILL);
//
// Every descriptor the program opens is close-on-exec, and a child inherits only its
// three standard streams. A child starts with default signal dispositions and an empty
// signal mask, whatever the daemon ignores or blocks.
#include <sys/types.h>

#include <csignal>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "platform/io_error.h"

namespace tovix::platform {

// Where a standard stream of the child goes.
enum class Stdio {
  inherit,  // the daemon's own stream
  null,     // the null device
  pipe,     // a new pipe; the parent's end is taken from the Child
};

// A process description, prepared and then started by spawn(). Environment changes
// apply in the order they were made, on top of the daemon's environment at spawn time.
class Command {
 public:
  // `program`: a name without "/" is looked up on PATH (the child's PATH when the
  // command sets one, else the daemon's); anything else is used as a path.
  explicit Command(std::string program);

  Command& arg(std::string a);
  Command& args(std::initializer_list<std::string_view> as);
  Command& args(const std::vector<std::string>& as);
  Command& cwd(std::filesystem::path folder);

  Command& env(std::string name, std::string value);
  Command& env_remove(std::string name);
  // Removes every variable whose name matches at the time of the change.
  Command& env_remove_if(std::function<bool(std::string_view name)> matches);
  Command& env_remove_prefix(std::string prefix);
  // Starts from an empty environment instead of the daemon's.
  Command& env_clear();

  Command& stdin_mode(Stdio s);
  Command& stdout_mode(Stdio s);
  Command& stderr_mode(Stdio s);
  // The child leads a new process group of its own (group id = its pid).
  Command& new_process_group(bool on = true);
  // SIGKILL to the child (not its group) when its Child is dropped before it was reaped.
  Command& kill_on_drop(bool on = true);

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  const std::optional<std::filesystem::path>& folder() const { return cwd_; }
  // The child's environment as "NAME=value" entries: the daemon's current
  // environment (unless cleared) with the changes applied.
  std::vector<std::string> environment() const;
  // The value the child will see for `name`, or none.
  std::optional<std::string> env_value(std::string_view name) const;

 private:
  friend class Spawner;
  struct EnvOp {
    enum Kind { set, remove, remove_if, clear } kind;
    std::string name, value;
    std::function<bool(std::string_view)> matches;
  };
  std::string program_;
  std::vector<std::string> args_;
  std::optional<std::filesystem::path> cwd_;
  std::vector<EnvOp> env_ops_;
  Stdio stdin_ = Stdio::inherit, stdout_ = Stdio::inherit, stderr_ = Stdio::inherit;
  bool new_group_ = false;
  bool kill_on_drop_ = false;
};

// The raw wait status of a child that ended.
struct ExitStatus {
  int raw = 0;

  bool success() const { return raw == 0; }
  std::optional<int> code() const;    // exit code after a normal exit
  std::optional<int> signal() const;  // the signal that ended the child
  bool core_dumped() const;
  // "exit status: 3", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
  std::string describe() const;
};

// A started child process. Move-only. After the move into place, its member
// functions may be called from several threads at once (e.g. wait on one, signal on
// another): signals are never sent to a pid that has already been reaped.
class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills the child when the command asked for it; a child still running is reaped
  // in the background, so no zombie is left.
  ~Child();

  pid_t pid() const;
  // The child's own process group (its pid) when the command asked for one.
  std::optional<pid_t> process_group() const;

  // The parent's ends of piped streams; invalid when the stream was not piped or was
  // already taken.
  UniqueFd take_stdin();
  UniqueFd take_stdout();
  UniqueFd take_stderr();

  // Non-blocking: the status once the child has ended (reaping it), else none.
  std::expected<std::optional<ExitStatus>, IoError> try_wait();
  // Blocks until the child ends.
  std::expected<ExitStatus, IoError> wait();
  // Blocks until the child ends or the deadline passes (none: still running).
  std::expected<std::optional<ExitStatus>, IoError> wait_until(
      std::chrono::steady_clock::time_point deadline);
  std::expected<std::optional<ExitStatus>, IoError> wait_for(std::chrono::nanoseconds limit);
  // Whether the child has ended, without reaping it (its group id stays valid).
  bool has_exited();

  // Sends `sig` to the child alone; false when it has been reaped or the call failed.
  bool signal(int sig);
  // Sends `sig` to the child's process group (only when it has its own); false when
  // it has none, the group is gone or the call failed.
  bool signal_group(int sig);
  bool kill() { return signal(SIGKILL); }

  // A descriptor that becomes readable when the child ends (for async waiting, e.g.
  // stream_descriptor::async_wait on a dup() of it, then try_wait()); -1 when the
  // system offers none. Owned by the Child.
  int exit_fd() const;

 private:
  friend class Spawner;
  struct State;
  explicit Child(std::shared_ptr<State> s);
  std::shared_ptr<State> state_;
};

// Starts the command. Errors: the system's (ENOENT "No such file or directory" for a
// program that is not found, EACCES for one that can't be run, a missing folder, ...).
std::expected<Child, IoError> spawn(const Command& command);

// The full path of `name` on the search path `path_env` (":"-separated; the daemon's
// PATH when none), or none. A name containing "/" is returned as it is.
std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  std::optional<std::string_view> path_env = {});

// Sends `sig` to a whole process group by id; false when `pgid` < 2, the group is gone or
// the call failed.
bool signal_process_group(pid_t pgid, int sig);
// Whether any process of the group still exists (signal 0).
bool process_group_exists(pid_t pgid);

// ---- Blocking helpers over pipe ends ----

struct ReadResult {
  std::string bytes;             // everything read before end of file, the error or the limit
  std::optional<IoError> error;  // a read error that ended the reading
  bool over_limit = false;       // more than the limit was there: `bytes` holds the first `limit`
};
// Reads `fd` to end of file, or until more than `limit` bytes came (one byte past
// it is read to tell; nothing more).
ReadResult read_to_end(int fd, std::size_t limit = std::numeric_limits<std::size_t>::max());

// Writes all of `bytes` (a reader that went away gives EPIPE, not a signal).
std::expected<void, IoError> write_all(int fd, std::string_view bytes);
// One write of what the descriptor takes now (EAGAIN when a non-blocking pipe is
// full; a reader that went away gives EPIPE, not a signal). For event-loop writers.
std::expected<std::size_t, IoError> write_some(int fd, std::string_view bytes);

struct DrainedPipes {
  std::string out, err;
  bool complete = true;  // false: the deadline passed before both reached end of file
};
// Reads two pipes at once (either may be invalid) until both reach end of file or the
// deadline passes, so neither writer blocks on a full pipe. The descriptors are closed
// when it returns.
DrainedPipes drain_pipes(UniqueFd out, UniqueFd err,
                         std::optional<std::chrono::steady_clock::time_point> deadline = {});

}  // namespace tovix::platform
