/*
 * Exercises the process launcher end to end with real shell commands. A Command is described,
 * spawned, and the Child's pipe ends are taken out of it, then waited on or signalled, alone or as
 * a group, and its pipes are read or written through the module's helpers. run is the common path:
 * it pipes both outputs and drains them together with drain_pipes before waiting. It turns a spawn
 * failure into a test failure plus an empty result. The other tests check exit status text, large
 * output, stdin, broken pipes, environment edits, the working folder and PATH lookup, start
 * errors, deadlines, inherited signal handling, descriptor leaks and kill on drop.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "support/files.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tovix::platform::Child;
using tovix::platform::Command;
using tovix::platform::drain_pipes;
using tovix::platform::read_to_end;
using tovix::platform::spawn;
using tovix::platform::Stdio;
using tovix::platform::write_all;

namespace {

// Wraps a script as `sh -c script`.
Command sh(std::string script) {
  Command c("sh");
  c.args({"-c", script});
  return c;
}

// Runs the command with both outputs piped; returns (status, stdout, stderr).
struct Ran {
  tovix::platform::ExitStatus status;
  std::string out, err;
};
// Output is drained before waiting, because waiting first could stall a child that is blocked on a
// full pipe. A failed spawn yields a default ExitStatus and empty strings.
Ran run(Command c) {
  c.stdin_mode(Stdio::null).stdout_mode(Stdio::pipe).stderr_mode(Stdio::pipe);
  auto child = spawn(c);
  EXPECT_TRUE(child) << (child ? "" : child.error().message);
  if (!child) return {};
  auto pipes = drain_pipes(child->take_stdout(), child->take_stderr());
  auto st = child->wait();
  EXPECT_TRUE(st);
  return {st ? *st : tovix::platform::ExitStatus{}, pipes.out, pipes.err};
}

TEST(Process, ExitStatusesAndTheirText) {
  struct Case {
    std::string script;
    std::optional<int> code, signal;
    std::string text;
  };
  // kill on $$ makes the shell signal itself, so the status carries a signal and no code.
  const Case cases[] = {
      {"exit 0", 0, std::nullopt, "exit status: 0"},
      {"exit 3", 3, std::nullopt, "exit status: 3"},
      {"kill -9 $$", std::nullopt, 9, "signal: 9 (SIGKILL)"},
      {"kill -TERM $$", std::nullopt, 15, "signal: 15 (SIGTERM)"},
  };
  for (const auto& c : cases) {
    Ran r = run(sh(c.script));
    EXPECT_EQ(r.status.code(), c.code) << c.script;
    EXPECT_EQ(r.status.signal(), c.signal) << c.script;
    // A signalled case has no code, so `c.code == 0` compares nullopt with 0 and expects false.
    EXPECT_EQ(r.status.success(), c.code == 0) << c.script;
    EXPECT_EQ(r.status.describe(), c.text);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  // This is a raw wait status. The low seven bits of 0x8b are 11, the signal, and bit 0x80 is the
  // core-dump flag that describe appends.
  EXPECT_EQ(tovix::platform::ExitStatus{0x8b}.describe(), "signal: 11 (SIGSEGV) (core dumped)");
}

TEST(Process, CapturesOutputLargerThanAPipeBufferFromBothStreams) {
  // Interleaved writes to both pipes: a reader that drained one stream at a time
  // would deadlock here.
  Ran r = run(sh("s=$(head -c 20000 /dev/zero | tr '\\0' o); i=0; while [ $i -lt 200 ]; do "
                 "printf %s \"$s\"; printf 'e%03d\\n' $i >&2; i=$((i+1)); done; printf '\\377\\000end'"));
  EXPECT_TRUE(r.status.success());
  // 200 rounds of 20000 'o' bytes plus five trailing bytes. Those include 0xff and a NUL, showing
  // that output is kept as raw bytes.
  ASSERT_EQ(r.out.size(), 200u * 20000 + 5);
  EXPECT_EQ(r.out.substr(r.out.size() - 5), std::string("\xff\0end", 5));
  EXPECT_EQ(r.out.find_first_not_of('o'), 200u * 20000);
  // Each stderr line is "e", three digits and a newline: five bytes.
  ASSERT_EQ(r.err.size(), 200u * 5);
  EXPECT_EQ(r.err.substr(0, 10), "e000\ne001\n");
  EXPECT_EQ(r.err.substr(r.err.size() - 5), "e199\n");
}

TEST(Process, PipedStdinReachesTheChild) {
  Command c("cat");
  c.stdin_mode(Stdio::pipe).stdout_mode(Stdio::pipe);
  auto child = spawn(c);
  ASSERT_TRUE(child);
  std::string payload;
  // 30000 lines of eight bytes, 240000 bytes in all, more than a pipe holds, so feeding and
  // reading need separate threads.
  for (int i = 0; i < 30000; ++i) payload += fmt::format("{:07}\n", i);
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  ASSERT_TRUE(in && out);
  EXPECT_FALSE(child->take_stdin());  // taken once
  // The write end moves into the thread. Resetting it closes the pipe, so cat sees end of input
  // and exits.
  std::thread feeder([&, fd = std::move(in)]() mutable {
    EXPECT_TRUE(write_all(fd.get(), payload));
    fd.reset();  // end of input
  });
  auto got = read_to_end(out.get());
  feeder.join();
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.bytes, payload);
  EXPECT_TRUE(child->wait()->success());
}

TEST(Process, WritingToAChildThatClosedItsInputIsAnErrorNotASignal) {
  Command c("true");
  c.stdin_mode(Stdio::pipe);
  auto child = spawn(c);
  ASSERT_TRUE(child);
  auto in = child->take_stdin();
  // Waiting first ensures the reader has gone before the write, and 1 MiB more than fills the pipe
  // buffer.
  ASSERT_TRUE(child->wait()->success());
  auto r = write_all(in.get(), std::string(1 << 20, 'x'));
  ASSERT_FALSE(r);
  // Reaching this check means SIGPIPE did not end the test process; the write reported EPIPE
  // instead.
  EXPECT_EQ(r.error().code, std::error_code(EPIPE, std::system_category()));
}

// A write blocked on a full pipe whose reader then goes away returns the bytes it
// moved, and the system raises SIGPIPE all the same: that one must not end us either.
TEST(Process, ReaderGoneDuringABlockedWriteIsNoSignal) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  tovix::platform::UniqueFd read_end(fds[0]), write_end(fds[1]);
  // F_GETPIPE_SZ gives the pipe's capacity. Writing four times that guarantees the writer blocks.
  const int capacity = ::fcntl(write_end.get(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  std::optional<std::expected<std::size_t, tovix::platform::IoError>> written;
  std::thread writer([&] { written = tovix::platform::write_some(write_end.get(), std::string(4 * capacity, 'x')); });
  // Wait (with a deadline) until the pipe is full: the writer is then blocked in its write.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int queued = 0;
  // FIONREAD stores the queued byte count in `queued`, and the comma expression then compares it.
  while ((::ioctl(read_end.get(), FIONREAD, &queued), queued) < capacity &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(queued, capacity) << "the pipe never filled";
  // Closes the only read end while the writer is blocked.
  read_end.reset();
  writer.join();
  ASSERT_TRUE(written.has_value());
  ASSERT_TRUE(*written) << written->error().message;
  // Exactly one capacity's worth moved before the reader left, and it is reported as a count, not
  // an error.
  EXPECT_EQ(**written, static_cast<std::size_t>(capacity));
}

TEST(Process, EnvironmentChangesApplyInOrder) {
  struct Var {
    const char* name;
    const char* value;
  };
  // These are set in this process so the child inherits them, and each is unset again right after
  // the run. The lowercase entry shows that name matching is case sensitive.
  const Var inherited[] = {{"TVX_KEEP", "1"},           {"TVX_DROP", "2"},
                           {"CLAUDECODE", "1"},         {"CLAUDE_CODE_ENTRYPOINT", "cli"},
                           {"CLAUDE_CONFIG_DIR", "/c"}, {"CODEX_SANDBOX", "seatbelt"},
                           {"CODEX_HOME", "/h"},        {"claudecode", "lower"}};
  for (const auto& v : inherited) ::setenv(v.name, v.value, 1);

  Command c("env");
  // Edits apply in call order: removal by exact name, by prefix and by predicate, then sets. A set
  // that comes after a prefix removal brings back that one name.
  c.env_remove("CLAUDECODE")
      .env_remove_prefix("CLAUDE_CODE_")
      .env_remove_if([](std::string_view n) { return n.starts_with("CODEX_") && n != "CODEX_HOME"; })
      .env_remove("TVX_DROP")
      .env("TVX_NEW", "a=b c")
      .env("TVX_KEEP", "replaced")
      .env("CLAUDE_CODE_ENTRYPOINT", "sdk-ts");
  Ran r = run(c);
  for (const auto& v : inherited) ::unsetenv(v.name);

  std::map<std::string, std::string> env;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    // Splits at the first '=', so a value that contains '=', such as "a=b c", stays whole.
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  const std::map<std::string, std::optional<std::string>> expected = {
      {"TVX_KEEP", "replaced"},   {"TVX_DROP", std::nullopt},
      {"TVX_NEW", "a=b c"},       {"CLAUDECODE", std::nullopt},
      {"CLAUDE_CODE_ENTRYPOINT", "sdk-ts"},  // set after the removal
      {"CLAUDE_CONFIG_DIR", "/c"}, {"CODEX_SANDBOX", std::nullopt},
      {"CODEX_HOME", "/h"},       {"claudecode", "lower"},
  };
  for (const auto& [name, value] : expected) {
    auto it = env.find(name);
    EXPECT_EQ(it == env.end() ? std::nullopt : std::optional(it->second), value) << name;
  }
  // A variable no edit names, PATH here, passes through untouched.
  EXPECT_TRUE(env.contains("PATH"));
  // env_value reads back what the Command holds, not what the child saw.
  EXPECT_EQ(c.env_value("TVX_NEW"), "a=b c");

  Command empty("env");
  empty.env_clear().env("ONLY", "1");
  // After env_clear only the variables set later remain, as NAME=value strings.
  EXPECT_EQ(empty.environment(), std::vector<std::string>{"ONLY=1"});
}

TEST(Process, RunsInTheGivenFolderAndFindsProgramsOnTheChildsPath) {
  tovix::test::TempDir tmp("tovix-proc");
  ASSERT_FALSE(tmp.path().empty());
  // canonical makes the printed working folder match even if the temporary path passes through a
  // link.
  fs::path dir = fs::canonical(tmp.path());
  fs::path tool = dir / "bin" / "tvx-tool";
  fs::create_directories(tool.parent_path());
  tovix::test::write_script(tool, "pwd");

  Command c("tvx-tool");
  // PATH is set on the Command, and tvx-tool exists only in dir/bin, so finding it proves the
  // lookup used the child's PATH.
  c.cwd(dir).env("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  Ran r = run(c);
  EXPECT_TRUE(r.status.success());
  EXPECT_EQ(r.out, dir.string() + "\n");

  // A missing working folder makes spawn itself fail with ENOENT, rather than giving back a child
  // that then fails.
  auto missing_folder = spawn(Command("true").cwd(dir / "nope"));
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error().code, std::error_code(ENOENT, std::system_category()));
}

TEST(Process, StartFailuresAreClearErrors) {
  tovix::test::TempDir tmp("tovix-proc");
  ASSERT_FALSE(tmp.path().empty());
  fs::path not_exec = tmp.path() / "data.txt";
  tovix::test::write_file(not_exec, "x");
  struct Case {
    std::string program;
    int err;
  };
  // An empty program name reads as not found, and a file without execute permission gives EACCES.
  const Case cases[] = {
      {"tovix-no-such-program-xyz", ENOENT},
      {"/nonexistent/tool", ENOENT},
      {not_exec.string(), EACCES},
      {"", ENOENT},
  };
  for (const auto& c : cases) {
    auto child = spawn(Command(c.program).stdout_mode(Stdio::pipe));
    ASSERT_FALSE(child) << c.program;
    EXPECT_EQ(child.error().code, std::error_code(c.err, std::system_category())) << c.program;
    // The message is the system's text for that errno.
    EXPECT_EQ(child.error().message, std::strerror(c.err));
  }
}

TEST(Process, DeadlineThenGroupKillEndsAGrandchildHoldingThePipe) {
  // The shell's background child inherits the pipes and outlives the shell.
  Command c = sh("sleep 30 & echo started; wait");
  // new_process_group makes the shell lead its own group, so process_group equals its pid.
  c.stdout_mode(Stdio::pipe).stderr_mode(Stdio::pipe).stdin_mode(Stdio::null).new_process_group();
  auto child = spawn(c);
  ASSERT_TRUE(child);
  ASSERT_EQ(child->process_group(), child->pid());
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  std::string line;
  char ch;
  while (line.size() < 8 && ::read(out.get(), &ch, 1) == 1) line += ch;
  ASSERT_EQ(line, "started\n");

  // The 50 ms wait times out: the call succeeds with an empty optional while `wait` keeps the
  // shell alive.
  auto r = child->wait_for(50ms);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_FALSE(child->has_exited());

  // Killing the child alone leaves the grandchild holding the pipes.
  ASSERT_TRUE(child->kill());
  auto st = child->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal(), SIGKILL);
  EXPECT_FALSE(child->signal(SIGTERM));  // reaped: never signalled again
  // Drains a dup, so `out` stays open for the later full drain.
  int out_fd = ::dup(out.get());
  auto partial = drain_pipes(tovix::platform::UniqueFd(out_fd), {},
                             std::chrono::steady_clock::now() + 100ms);
  // The grandchild still holds the write end, so the 100 ms drain hits its deadline incomplete.
  EXPECT_FALSE(partial.complete);
  EXPECT_EQ(partial.out, "");

  // The group kill reaches it, and the pipes end.
  EXPECT_TRUE(child->signal_group(SIGKILL));
  // The drain completes only once every holder of the write ends is gone.
  auto rest = drain_pipes(std::move(out), std::move(err), std::chrono::steady_clock::now() + 30s);
  EXPECT_TRUE(rest.complete);
}

TEST(Process, SignalsWhileAnotherThreadWaitsAndDefaultsRestored) {
  // The daemon may ignore SIGINT and SIGPIPE; its children must not inherit that.
  struct sigaction ignore {}, old_int{}, old_pipe{};
  // Ignored dispositions survive exec unless spawn resets them. The parent's own handlers are
  // restored right after spawning.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, &old_int);
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  auto child = spawn(Command("sleep").arg("30"));
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(child);
  // Without new_process_group there is no group to report, and signal_group refuses.
  EXPECT_FALSE(child->process_group());
  EXPECT_FALSE(child->signal_group(SIGINT));

  std::optional<tovix::platform::ExitStatus> seen;
  std::thread waiter([&] {
    auto st = child->wait();
    if (st) seen = *st;
  });
  // signal works while another thread is blocked in wait on the same child.
  EXPECT_TRUE(child->signal(SIGINT));
  waiter.join();
  ASSERT_TRUE(seen);
  // SIGINT ends sleep only because its default disposition was restored in the child.
  EXPECT_EQ(seen->signal(), SIGINT);
}

TEST(Process, OnlyTheStandardStreamsAreInherited) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaked, 3);
  // The shell checks whether that descriptor number is open in itself. Seeing "leaked" would mean
  // a non-standard descriptor reached the child.
  Ran r = run(sh(fmt::format("[ -e /proc/self/fd/{} ] && echo leaked; echo done", leaked)));
  ::close(leaked);
  EXPECT_EQ(r.out, "done\n");
}

TEST(Process, DroppedChildIsKilledAndReaped) {
  pid_t pid = 0;
  int pidfd = -1;
  {
    // kill_on_drop means leaving this scope must kill the child.
    auto child = spawn(Command("sleep").arg("30").kill_on_drop());
    ASSERT_TRUE(child);
    pid = child->pid();
    // The pidfd is opened while the Child still exists, to watch for the end independently of the
    // Child.
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(pidfd, 0);
  }
  pollfd p{pidfd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1);  // readable once the child has ended
  ::close(pidfd);
  // Reaped in the background: the pid disappears (no zombie stays).
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(Process, FindProgramSearchesThePathInOrder) {
  // A name containing a slash is returned as given, with no search.
  EXPECT_EQ(tovix::platform::find_program("./x/y"), fs::path("./x/y"));
  EXPECT_FALSE(tovix::platform::find_program("tovix-no-such-program-xyz"));
  // The second argument stands in for PATH. Missing folders are skipped and the first match wins.
  auto sh_path = tovix::platform::find_program("sh", std::string_view("/nonexistent:/usr/bin:/bin"));
  ASSERT_TRUE(sh_path);
  EXPECT_TRUE(*sh_path == "/usr/bin/sh" || *sh_path == "/bin/sh") << *sh_path;
  // Not executable, or a folder, is skipped.
  EXPECT_FALSE(tovix::platform::find_program("passwd", std::string_view("/etc")));
  EXPECT_FALSE(tovix::platform::find_program("bin", std::string_view("/usr")));
}

}  // namespace
