/*
 * Tests three runner helpers. run_with_time_limit starts a command, returns both outputs whole and
 * kills the child's process group once the limit passes. lossy_utf8 swaps bad byte sequences for
 * replacement characters. send_pipe_output reads a pipe to its end and sends one slot-1 message on
 * a PipeChannel. sh wraps a script in /bin/sh -c, and read_pid reads back pids that scripts write
 * to files, so tests can check processes the runner never returns.
 */
#include "runner/command.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "support/files.h"
#include "support/process_ends.h"

namespace tovix::runner {
namespace {

using namespace std::chrono_literals;
using tovix::test::read_file;
using tovix::test::TempDir;

platform::Command sh(const std::string& script) {
  platform::Command c("/bin/sh");
  c.args({"-c", script});
  return c;
}

// std::stol throws on an empty or non-numeric file, so a script that never wrote its pid fails the
// test instead of checking pid 0.
pid_t read_pid(const std::filesystem::path& p) {
  return static_cast<pid_t>(std::stol(read_file(p)));
}

TEST(RunWithTimeLimit, ReturnsStatusAndBothOutputsUnchanged) {
  struct Case {
    std::string script;
    // status is the raw wait status: exit 3 puts 3 in the high byte (3 << 8 = 768), while death by
    // SIGKILL leaves 9 in the low bits; status_text turns each into its own wording.
    std::int32_t status;
    std::string out, err, status_text;
  };
  const std::vector<Case> cases = {
      {"exit 0", 0, "", "", "exit status: 0"},
      {"printf 'a\\nb'; printf 'oops\\n' >&2; exit 3", 3 << 8, "a\nb", "oops\n", "exit status: 3"},
      // Bytes that are not UTF-8 come back as they were.
      {"printf '\\377\\376x'", 0, "\xff\xfex", "", "exit status: 0"},
      {"kill -9 $$", 9, "", "", "signal: 9 (SIGKILL)"},
      // Standard input is the null device, so a reader sees its end at once.
      {"cat; echo end", 0, "end\n", "", "exit status: 0"},
  };
  for (const auto& c : cases) {
    auto out = run_with_time_limit(sh(c.script), 10s);
    ASSERT_TRUE(out) << c.script << ": " << out.error().message;
    EXPECT_EQ(out->status, c.status) << c.script;
    EXPECT_EQ(out->success(), c.status == 0) << c.script;
    EXPECT_EQ(out->stdout, c.out) << c.script;
    EXPECT_EQ(out->stderr, c.err) << c.script;
    EXPECT_EQ(out->status_text(), c.status_text) << c.script;
  }
}

// Stdout gets 5,000,000 bytes while a background loop writes 2000 stderr lines, so both pipes must
// be drained together for the child to finish inside 60 s.
TEST(RunWithTimeLimit, LargeOutputOnBothStreamsArrivesWhole) {
  // Far more than a pipe holds, on both streams at once.
  auto out = run_with_time_limit(
      sh("i=0; while [ $i -lt 2000 ]; do echo \"err line $i\" >&2; i=$((i+1)); done & "
         "yes 0123456789abcdef | head -c 5000000; wait"),
      60s);
  ASSERT_TRUE(out) << out.error().message;
  // The expected text repeats the 17-byte line that yes prints and is cut to the 5,000,000 bytes
  // head -c keeps, so the last line is partial.
  std::string expected;
  while (expected.size() < 5000000) expected += "0123456789abcdef\n";
  expected.resize(5000000);
  EXPECT_TRUE(out->stdout == expected);
  EXPECT_TRUE(out->stderr.starts_with("err line 0\nerr line 1\n"));
  EXPECT_TRUE(out->stderr.ends_with("err line 1999\n"));
}

// The shell saves its own pid and a background sleep's pid, prints a line, then sleeps past 1 s;
// the run must fail with timed_out and return none of that output.
TEST(RunWithTimeLimit, ChildStillRunningAtTheLimitIsKilledWithItsGroup) {
  TempDir dir;
  const auto child_pid = dir.path() / "child";
  const auto grandchild_pid = dir.path() / "grandchild";
  const auto start = std::chrono::steady_clock::now();
  auto out = run_with_time_limit(
      sh("echo $$ > " + child_pid.string() + "; sleep 30 & echo $! > " + grandchild_pid.string() +
         "; echo partial; sleep 30"),
      1s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "no answer in 1 s");
  EXPECT_TRUE(out.error().is(std::errc::timed_out));
  EXPECT_LT(took, 10s);
  // The child was reaped by the runner: no zombie stays behind.
  EXPECT_TRUE(read_file("/proc/" + std::to_string(read_pid(child_pid)) + "/stat").empty());
  // The run has returned, so the group's kill was sent: the grandchild is killed by now.
  EXPECT_TRUE(test::killed_now(read_pid(grandchild_pid))) << "the grandchild wasn't sent SIGKILL with its group";
}

// A 0 s limit still gives the same message form, with the limit in whole seconds.
TEST(RunWithTimeLimit, ZeroLimitKillsARunningChildAtOnce) {
  auto out = run_with_time_limit(sh("sleep 30"), 0s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "no answer in 0 s");
}

// The shell exits at once, but its background sleep keeps both pipes open for 30 s; the run must
// still succeed quickly with the shell's own output.
TEST(RunWithTimeLimit, OutputOfAnEndedChildIsKeptWhenItsOwnChildHoldsThePipes) {
  TempDir dir;
  const auto grandchild_pid = dir.path() / "grandchild";
  const auto start = std::chrono::steady_clock::now();
  auto out = run_with_time_limit(
      sh("sleep 30 & echo $! > " + grandchild_pid.string() + "; echo answer; echo note >&2"), 1s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->success());
  EXPECT_EQ(out->stdout, "answer\n");
  EXPECT_EQ(out->stderr, "note\n");
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(test::killed_now(read_pid(grandchild_pid))) << "the grandchild wasn't sent SIGKILL with its group";
}

// A program that can't be found is a start error carrying ENOENT, not a nonzero exit status.
TEST(RunWithTimeLimit, MissingProgramIsTheStartError) {
  auto out = run_with_time_limit(platform::Command("tovix-no-such-tool-here"), 10s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, std::error_code(ENOENT, std::system_category()));
}

// The expected counts show the overlong pair, the surrogate and the above-range sequence giving
// one replacement per byte, while a sequence cut short gives one for its whole prefix.
TEST(LossyUtf8, InvalidSequencesBecomeReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC0\xAF", r + r},                    // overlong
      {"\xED\xA0\x80", r + r + r},            // surrogate
      {"\xE2\x80", r},                        // cut short at the end
      {"\xE2\x80x", r + "x"},                 // cut short in the middle
      {"\xF4\x90\x80\x80", r + r + r + r},    // above U+10FFFF
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(lossy_utf8(in), want) << in;
}

// Ignoring SIGPIPE keeps a write with no reader from ending the test process.
TEST(SendPipeOutput, SendsSlotOneOnceWithOrWithoutAPipe) {
  ::signal(SIGPIPE, SIG_IGN);
  {
    auto ch = PipeChannel::make();
    // With no pipe at all, exactly one empty slot-1 message must still arrive, and a second
    // receive finds nothing.
    send_pipe_output(platform::UniqueFd(), ch.sender);
    auto m = ch.receiver.recv_timeout(0s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->slot, 1);
    EXPECT_EQ(m->bytes, "");
    EXPECT_FALSE(ch.receiver.recv_timeout(0s));
  }
  {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    auto ch = PipeChannel::make();
    std::thread reader(send_pipe_output, platform::UniqueFd(p[0]), ch.sender);
    ASSERT_EQ(::write(p[1], "hello", 5), 5);
    ::close(p[1]);
    auto m = ch.receiver.recv_timeout(30s);
    reader.join();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->slot, 1);
    EXPECT_EQ(m->bytes, "hello");
  }
  {
    // The receiver is gone: the pipe is still read to its end, then closed.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    auto ch = PipeChannel::make();
    PipeSender sender = ch.sender;
    { PipeReceiver drop = std::move(ch.receiver); }
    std::thread reader(send_pipe_output, platform::UniqueFd(p[0]), sender);
    ASSERT_EQ(::write(p[1], "bytes", 5), 5);
    ::close(p[1]);
    reader.join();
    // F_GETFD returns -1 on a closed descriptor, so this shows send_pipe_output closed p[0] itself
    // even though no one received.
    EXPECT_EQ(::fcntl(p[0], F_GETFD), -1);  // closed by the reader
  }
}

}  // namespace
}  // namespace tovix::runner
