/*
 * Starts child processes and works with them afterwards. Command only records what to run: the
 * program, its arguments, its folder, an ordered list of environment changes and the mode of each
 * standard stream. Spawner::spawn turns that record into posix_spawn actions and attributes and
 * opens a pidfd on the new process. It then hands back a Child, whose State is shared and guarded
 * by one mutex, and which reaps the process through waitpid. The blocking helpers read a
 * descriptor to a limit, write with SIGPIPE held back, and drain a child's output and error pipes
 * together.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/core.h>

// The daemon's own environment, which Command::environment copies as its starting point.
extern char** environ;

namespace tovix::platform {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- Command ----

Command::Command(std::string program) : program_(std::move(program)) {}

// Each builder method only records its setting and returns *this so that calls can be chained;
// nothing takes effect until spawn.
Command& Command::arg(std::string a) {
  args_.push_back(std::move(a));
  return *this;
}
Command& Command::args(std::initializer_list<std::string_view> as) {
  for (auto a : as) args_.emplace_back(a);
  return *this;
}
Command& Command::args(const std::vector<std::string>& as) {
  args_.insert(args_.end(), as.begin(), as.end());
  return *this;
}
Command& Command::cwd(fs::path folder) {
  cwd_ = std::move(folder);
  return *this;
}
// Environment changes are kept in call order and replayed by environment(). So env_clear followed
// by env("A", "1") leaves only A=1, while env("A", "1") followed by env_clear leaves nothing.
Command& Command::env(std::string name, std::string value) {
  env_ops_.push_back({EnvOp::set, std::move(name), std::move(value), {}});
  return *this;
}
Command& Command::env_remove(std::string name) {
  env_ops_.push_back({EnvOp::remove, std::move(name), {}, {}});
  return *this;
}
Command& Command::env_remove_if(std::function<bool(std::string_view)> matches) {
  env_ops_.push_back({EnvOp::remove_if, {}, {}, std::move(matches)});
  return *this;
}
Command& Command::env_remove_prefix(std::string prefix) {
  // The lambda owns its copy of the prefix, so the predicate stays valid after this call returns.
  return env_remove_if(
      [prefix = std::move(prefix)](std::string_view name) { return name.starts_with(prefix); });
}
Command& Command::env_clear() {
  env_ops_.push_back({EnvOp::clear, {}, {}, {}});
  return *this;
}
Command& Command::stdin_mode(Stdio s) {
  stdin_ = s;
  return *this;
}
Command& Command::stdout_mode(Stdio s) {
  stdout_ = s;
  return *this;
}
Command& Command::stderr_mode(Stdio s) {
  stderr_ = s;
  return *this;
}
Command& Command::new_process_group(bool on) {
  new_group_ = on;
  return *this;
}
Command& Command::kill_on_drop(bool on) {
  kill_on_drop_ = on;
  return *this;
}

// Rebuilt from environ on every call, so changes the daemon makes to its own environment after the
// Command is built still show up.
std::vector<std::string> Command::environment() const {
  std::vector<std::string> vars;
  for (char** e = environ; e && *e; ++e) vars.emplace_back(*e);
  auto name_of = [](const std::string& entry) {
    // The name is the text before the first '='. An entry without '=' counts as a name in full,
    // because find gives npos and substr then takes everything.
    return std::string_view(entry).substr(0, entry.find('='));
  };
  for (const EnvOp& op : env_ops_) {
    switch (op.kind) {
      case EnvOp::clear:
        vars.clear();
        break;
      case EnvOp::remove:
        std::erase_if(vars, [&](const std::string& v) { return name_of(v) == op.name; });
        break;
      case EnvOp::remove_if:
        std::erase_if(vars, [&](const std::string& v) { return op.matches(name_of(v)); });
        break;
      case EnvOp::set: {
        // A set replaces the first entry with that name where it stood, and adds the entry at the
        // end when the name is new.
        std::string entry = op.name + "=" + op.value;
        auto it = std::find_if(vars.begin(), vars.end(),
                               [&](const std::string& v) { return name_of(v) == op.name; });
        if (it != vars.end()) {
          *it = std::move(entry);
          // A malformed environment may hold a name twice; keep only the new value.
          vars.erase(std::remove_if(std::next(it), vars.end(),
                                    [&](const std::string& v) { return name_of(v) == op.name; }),
                     vars.end());
        } else {
          vars.push_back(std::move(entry));
        }
        break;
      }
    }
  }
  return vars;
}

// Works on the full replayed environment, so it sees every recorded change. The first match wins,
// and the value is everything after the first '=': "A=b=c" gives "b=c".
std::optional<std::string> Command::env_value(std::string_view name) const {
  for (const std::string& v : environment()) {
    auto eq = v.find('=');
    if (eq != std::string::npos && std::string_view(v).substr(0, eq) == name) {
      return v.substr(eq + 1);
    }
  }
  return std::nullopt;
}

// ---- ExitStatus ----

std::optional<int> ExitStatus::code() const {
  // Set only for a normal exit; a process killed by a signal has no code.
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}
std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw)) return WTERMSIG(raw);
  return std::nullopt;
}
bool ExitStatus::core_dumped() const { return WIFSIGNALED(raw) && WCOREDUMP(raw); }

std::string ExitStatus::describe() const {
  if (auto c = code()) return fmt::format("exit status: {}", *c);
  if (auto s = signal()) {
    std::string name;
    // sigabbrev_np gives null for a number it does not know, and the name part is then left out.
    // For example, a kill by signal 9 reads "signal: 9 (SIGKILL)".
    if (const char* abbrev = sigabbrev_np(*s)) name = fmt::format(" (SIG{})", abbrev);
    return fmt::format("signal: {}{}{}", *s, name, core_dumped() ? " (core dumped)" : "");
  }
  // Stopped or continued: not a final status, shown raw.
  return fmt::format("unrecognised wait status: {}", raw);
}

// ---- Child ----

struct Child::State {
  // m guards every field that changes after the spawn: reaped, status, the stream ends, and each
  // waitpid call.
  std::mutex m;
  pid_t pid = -1;
  bool own_group = false;
  bool kill_on_drop = false;
  bool reaped = false;
  ExitStatus status;
  UniqueFd in, out, err;
  UniqueFd pidfd;

  // Reaps the child if it has ended. Caller holds m.
  std::expected<bool, IoError> poll_locked() {
    // Once the child is reaped, its pid may already belong to another process, so waitpid is never
    // called for it again.
    if (reaped) return true;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        reaped = true;
        status = ExitStatus{st};
        return true;
      }
      // A result of 0 means the child is still running.
      if (r == 0) return false;
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
  }
};

Child::Child(std::shared_ptr<State> s) : state_(std::move(s)) {}
Child::Child(Child&&) noexcept = default;
// The current state is first moved into a local Child, so the object holds its new state before
// the old state's destructor runs at the end of the block, killing or reaping as the old settings
// say.
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Child old(std::move(*this));
    state_ = std::move(o.state_);
  }
  return *this;
}

Child::~Child() {
  if (!state_) return;
  std::lock_guard lock(state_->m);
  if (state_->reaped) return;
  // With kill_on_drop set, the SIGKILL is sent before the poll, so the poll may already reap the
  // child.
  if (state_->kill_on_drop) ::kill(state_->pid, SIGKILL);
  auto done = state_->poll_locked();
  // When the poll fails or the child is already reaped, there is nothing left to wait for.
  if (!done || *done) return;
  // Still running (or not yet gone after the kill): reap it off this thread so the
  // caller never blocks here and no zombie stays behind.
  pid_t pid = state_->pid;
  try {
    // The detached thread captures only the pid, so it does not depend on the State outliving it.
    std::thread([pid] {
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread: the child is reaped when the daemon exits.
  }
}

// Read without the lock: pid is set before the Child is made and does not change afterwards.
pid_t Child::pid() const { return state_->pid; }
std::optional<pid_t> Child::process_group() const {
  // The group id equals the pid because spawn asks for process group 0, which gives the child a
  // group of its own.
  if (state_->own_group) return state_->pid;
  return std::nullopt;
}
// Hands ownership of the parent's end of the stream to the caller, under the lock.
UniqueFd Child::take_stdin() {
  std::lock_guard lock(state_->m);
  return std::move(state_->in);
}
UniqueFd Child::take_stdout() {
  std::lock_guard lock(state_->m);
  return std::move(state_->out);
}
UniqueFd Child::take_stderr() {
  std::lock_guard lock(state_->m);
  return std::move(state_->err);
}
// The pidfd, which becomes readable when the child ends. The Child keeps owning it, so the caller
// must not close it.
int Child::exit_fd() const { return state_->pidfd.get(); }

// Gives none while the child runs and its status once it has ended; reaping happens here, under
// the lock.
std::expected<std::optional<ExitStatus>, IoError> Child::try_wait() {
  std::lock_guard lock(state_->m);
  auto done = state_->poll_locked();
  if (!done) return std::unexpected(done.error());
  if (!*done) return std::optional<ExitStatus>{};
  return std::optional<ExitStatus>{state_->status};
}

// Loops on try_wait and sleeps between checks, either on the pidfd or in steps of 10 ms, until the
// child ends or the deadline passes. A deadline of time_point::max() waits forever, using a poll
// timeout of -1.
std::expected<std::optional<ExitStatus>, IoError> Child::wait_until(Clock::time_point deadline) {
  for (;;) {
    auto r = try_wait();
    if (!r || *r) return r;
    auto now = Clock::now();
    if (now >= deadline) return std::optional<ExitStatus>{};
    int timeout_ms = -1;
    if (deadline != Clock::time_point::max()) {
      // Rounded up, so a deadline 0.4 ms away gives a 1 ms timeout rather than 0, which would
      // spin. The cap of 1,000,000 ms keeps the value inside int, and the loop simply waits again.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      timeout_ms = static_cast<int>(std::min<long long>(left, 1'000'000));
    }
    int pidfd = state_->pidfd.get();
    if (pidfd >= 0) {
      // Waits without reaping, so the reaping stays under the lock above.
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, timeout_ms);
    } else {
      // Without a pidfd the wait is at most 10 ms per step: a 3 ms timeout sleeps 3 ms, and no
      // deadline sleeps 10 ms.
      int step = timeout_ms < 0 ? 10 : std::min(timeout_ms, 10);
      std::this_thread::sleep_for(std::chrono::milliseconds(step));
    }
  }
}

std::expected<std::optional<ExitStatus>, IoError> Child::wait_for(std::chrono::nanoseconds limit) {
  auto now = Clock::now();
  // Adding a very long limit to now could overflow the clock, so any limit at least as long as the
  // time left before max() means no deadline at all.
  auto deadline = limit >= Clock::time_point::max() - now
                      ? Clock::time_point::max()
                      : now + std::chrono::duration_cast<Clock::duration>(limit);
  return wait_until(deadline);
}

std::expected<ExitStatus, IoError> Child::wait() {
  auto r = wait_until(Clock::time_point::max());
  if (!r) return std::unexpected(r.error());
  // A deadline of max() is never reached, so wait_until returns only with a status or an error,
  // and **r holds a value.
  return **r;
}

// Uses WNOWAIT, so the child is seen to have ended but is not reaped; the status is still there
// for try_wait or wait. A failing waitid counts as not ended.
bool Child::has_exited() {
  std::lock_guard lock(state_->m);
  if (state_->reaped) return true;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return false;
  }
  return info.si_pid != 0;
}

bool Child::signal(int sig) {
  std::lock_guard lock(state_->m);
  // A reaped pid may already belong to another process.
  if (state_->reaped) return false;
  return ::kill(state_->pid, sig) == 0;
}

// Only a child spawned into its own group is signalled this way, since its group id is known to be
// its pid.
bool Child::signal_group(int sig) {
  if (!state_->own_group) return false;
  return signal_process_group(state_->pid, sig);
}

bool signal_process_group(pid_t pgid, int sig) {
  // Group ids 0 and 1 are refused, because kill(0) reaches the caller's own group and kill(-1)
  // reaches every process the caller may signal.
  if (pgid < 2) return false;
  return ::kill(-pgid, sig) == 0;
}

bool process_group_exists(pid_t pgid) {
  if (pgid < 2) return false;
  // EPERM means the group exists but may not be signalled, so it counts as existing.
  return ::kill(-pgid, 0) == 0 || errno == EPERM;
}

// ---- spawn ----

std::optional<fs::path> find_program(std::string_view name, std::optional<std::string_view> path_env) {
  // A name that holds '/' is returned as it is, without checking that it exists.
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) return fs::path(std::string(name));
  std::string_view search;
  if (path_env) {
    search = *path_env;
  } else if (const char* p = std::getenv("PATH")) {
    search = p;
  } else {
    search = "/usr/bin:/bin";
  }
  for (;;) {
    auto colon = search.find(':');
    std::string_view dir = search.substr(0, colon);
    // An empty entry in the search list stands for the current folder: "/bin::/usr/bin" searches
    // /bin, then ".", then /usr/bin.
    fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / std::string(name);
    struct stat st {};
    // stat follows links, so a link to an executable regular file qualifies; the file must also be
    // executable for this process.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    search.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

class Spawner {
 public:
  static std::expected<Child, IoError> spawn(const Command& cmd);
};

namespace {

// Owns posix_spawn's attribute objects for the length of one spawn.
struct SpawnSetup {
  // Both objects are initialised in the constructor and destroyed in the destructor, so every
  // return from spawn releases them.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// A pipe for one standard stream: the parent's end and the child's end.
struct StreamPipe {
  UniqueFd parent, child;
};

// child_reads is true for stdin, so the child gets the read end; for stdout and stderr it gets the
// write end.
std::expected<StreamPipe, IoError> make_pipe(bool child_reads) {
  int fds[2];
  // O_CLOEXEC keeps both ends out of any other program started at the same time; the child gets
  // its end only through the dup2 action.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::last());
  UniqueFd r(fds[0]), w(fds[1]);
  StreamPipe p;
  p.child = child_reads ? std::move(r) : std::move(w);
  p.parent = child_reads ? std::move(w) : std::move(r);
  // Keep the child's end off 0-2, so that its dup2 onto a standard stream number is a
  // real duplication (which clears close-on-exec) even when the daemon lacks a stream.
  if (p.child.get() < 3) {
    // For example, with the daemon's stdin closed, pipe2 can return descriptor 0. dup2(0, 0) would
    // then change nothing and leave close-on-exec set, so the child would lose the stream at exec.
    int moved = ::fcntl(p.child.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return std::unexpected(IoError::last());
    p.child.reset(moved);
  }
  return p;
}

}  // namespace

std::expected<Child, IoError> Spawner::spawn(const Command& cmd) {
  std::vector<std::string> env = cmd.environment();
  std::optional<std::string> child_path;
  for (const std::string& v : env) {
    // The last PATH= entry wins; after a set, environment() holds at most one.
    if (v.starts_with("PATH=")) child_path = v.substr(5);
  }
  // The program is looked up in the child's PATH when the child has one. Otherwise find_program
  // falls back to the daemon's PATH, or to "/usr/bin:/bin".
  std::optional<fs::path> program =
      child_path ? find_program(cmd.program_, std::string_view(*child_path)) : find_program(cmd.program_);
  // A program that cannot be found is reported as ENOENT.
  if (!program) return std::unexpected(IoError::from_errno(ENOENT));

  // Checked here so a missing folder is not mistaken for a missing program.
  if (cmd.cwd_) {
    struct stat st {};
    if (::stat(cmd.cwd_->c_str(), &st) != 0) return std::unexpected(IoError::last());
    if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR));
  }

  auto state = std::make_shared<Child::State>();
  state->own_group = cmd.new_group_;
  state->kill_on_drop = cmd.kill_on_drop_;

  SpawnSetup setup;
  // The child's pipe ends stay open here until posix_spawn has duplicated them, and they close
  // when spawn returns. The parent then holds only its own ends, so its reads see end of file once
  // the child closes its side.
  std::vector<UniqueFd> child_ends;
  // Each standard stream's mode, the number it takes in the child, and where the parent's end of
  // its pipe is kept.
  const struct {
    Stdio mode;
    int target;
    UniqueFd* parent_end;
  } streams[] = {{cmd.stdin_, 0, &state->in}, {cmd.stdout_, 1, &state->out}, {cmd.stderr_, 2, &state->err}};
  for (const auto& s : streams) {
    if (s.mode == Stdio::pipe) {
      auto p = make_pipe(s.target == 0);
      // On a failure partway through, the pipes already made are closed with the state and
      // child_ends.
      if (!p) return std::unexpected(p.error());
      posix_spawn_file_actions_adddup2(&setup.actions, p->child.get(), s.target);
      *s.parent_end = std::move(p->parent);
      child_ends.push_back(std::move(p->child));
    } else if (s.mode == Stdio::null) {
      posix_spawn_file_actions_addopen(&setup.actions, s.target, "/dev/null",
                                       s.target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  if (cmd.cwd_) posix_spawn_file_actions_addchdir_np(&setup.actions, cmd.cwd_->c_str());
  // Whatever else is open in the daemon (descriptors of libraries that did not ask for
  // close-on-exec included) stays out of the child.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  // Dispositions of signals 1 to 31 are reset to their defaults, except SIGKILL and SIGSTOP, which
  // cannot be changed. The mask is emptied, so signals the daemon blocks are not blocked in the
  // child.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  for (int sig = 1; sig < 32; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&defaults, sig);
  }
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setsigmask(&setup.attr, &mask);
  if (cmd.new_group_) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&setup.attr, 0);
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<char*> argv;
  // argv[0] is the program name as given, not the path that was found for it.
  argv.push_back(const_cast<char*>(cmd.program_.c_str()));
  for (const std::string& a : cmd.args_) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // envp points into env, which stays alive until posix_spawn returns.
  for (std::string& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) return std::unexpected(IoError::from_errno(rc));
  state->pid = pid;
  // Lets waiters sleep until the exit instead of polling (absent on old kernels).
  long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  // When pidfd_open fails, the pidfd stays empty and wait_until falls back to sleeping in steps of
  // 10 ms.
  if (pidfd >= 0) state->pidfd.reset(static_cast<int>(pidfd));
  return Child(std::move(state));
}

std::expected<Child, IoError> spawn(const Command& command) { return Spawner::spawn(command); }

// ---- blocking helpers ----

ReadResult read_to_end(int fd, std::size_t limit) {
  ReadResult r;
  char buf[65536];
  for (;;) {
    // One byte past the limit tells that there is more.
    const std::size_t room = limit - r.bytes.size();
    ssize_t n = ::read(fd, buf, room < sizeof buf ? room + 1 : sizeof buf);
    if (n > 0) {
      r.bytes.append(buf, static_cast<std::size_t>(n));
      if (r.bytes.size() > limit) {
        r.bytes.resize(limit);
        r.over_limit = true;
        return r;
      }
    } else if (n == 0) {
      // End of file: everything up to the limit has been read.
      return r;
    } else if (errno != EINTR) {
      // A read error keeps the bytes read so far alongside the error.
      r.error = IoError::last();
      return r;
    }
  }
}

namespace {

// Blocks SIGPIPE on this thread for a write and consumes one that the write raised,
// so a reader that went away shows as EPIPE instead of ending the daemon. A write
// that had moved some bytes when the reader went away returns their count and
// raises the signal all the same, so the signal is looked for after every write,
// not only after an EPIPE.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_);
    // Whether SIGPIPE was already pending is noted, so the destructor consumes only a signal
    // raised during this guard's write.
    was_pending_ = pending();
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  ~SigpipeGuard() {
    if (!was_pending_ && pending()) {
      timespec zero{0, 0};
      // A zero timeout takes the pending SIGPIPE without waiting for one.
      while (::sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    // The old mask is restored only after the signal is consumed, so unblocking does not deliver
    // it.
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  static bool pending() {
    sigset_t set;
    sigpending(&set);
    return sigismember(&set, SIGPIPE) == 1;
  }

  sigset_t pipe_set_, old_;
  bool was_pending_ = false;
};

}  // namespace

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  SigpipeGuard guard;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    // A short write moves past the bytes written, and the loop writes the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::size_t, IoError> write_some(int fd, std::string_view bytes) {
  SigpipeGuard guard;
  for (;;) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // A single write: the count may be less than the size of bytes, and the caller writes the
    // remainder.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(IoError::last());
  }
}

// Reads both pipes in one poll loop, so the child is never stuck on a full pipe while the other
// pipe is read. Returns when both streams have ended. When the deadline passes or poll fails, it
// returns with complete set false and keeps what was read.
DrainedPipes drain_pipes(UniqueFd out, UniqueFd err, std::optional<Clock::time_point> deadline) {
  DrainedPipes d;
  UniqueFd* fds[2] = {&out, &err};
  std::string* sinks[2] = {&d.out, &d.err};
  char buf[65536];
  for (;;) {
    pollfd p[2];
    int idx[2];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      // A stream that has ended, or an empty UniqueFd passed in, drops out of the poll, so only
      // the other stream is drained.
      if (fds[i]->valid()) {
        p[n] = pollfd{fds[i]->get(), POLLIN, 0};
        idx[n++] = i;
      }
    }
    if (n == 0) return d;
    int timeout_ms = -1;
    if (deadline) {
      auto now = Clock::now();
      if (now >= *deadline) {
        d.complete = false;
        return d;
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
      timeout_ms = static_cast<int>(std::min<long long>(left, 1'000'000));
    }
    int ready = ::poll(p, n, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Polling itself failed: what was read stays, the rest is dropped.
      d.complete = false;
      return d;
    }
    for (nfds_t k = 0; k < n; ++k) {
      // revents also reports POLLHUP and errors; the read that follows then gives 0 or -1 and
      // closes that stream.
      if (p[k].revents == 0) continue;
      int i = idx[k];
      // One read of up to 64 KiB per ready stream per round, so a busy stream cannot starve the
      // other.
      ssize_t got = ::read(fds[i]->get(), buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // End of file, or a read error that ends this stream with what it gave so far.
        fds[i]->reset();
      }
    }
  }
}

}  // namespace tovix::platform
