// Short agent runs: output, time limits and what is left behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "agents/commands.h"
#include "support/files.h"
#include "support/process_ends.h"

namespace tovix::agents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

platform::Command shell(const std::string& script, bool with_stderr = true) {
  // The process gets a group of its own so that a time limit can end its children too. Standard
  // error is either piped into the captured output or discarded.
  platform::Command cmd("/bin/sh");
  cmd.args({"-c", script});
  cmd.stdin_mode(platform::Stdio::null).new_process_group();
  cmd.stderr_mode(with_stderr ? platform::Stdio::pipe : platform::Stdio::null);
  return cmd;
}

// The pid a script wrote, once it is there.
pid_t read_pid(const fs::path& file) {
  // Up to 200 tries of 10 ms, about 2 s in all. It waits for the line feed so a partly written pid
  // is never parsed, and gives -1 if none appears.
  for (int i = 0; i < 200; ++i) {
    auto text = test::read_file(file);
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

TEST(CaptureRunner, OutputThenErrorsAndStatus) {
  auto result = run_command_capture(shell("echo out; echo err >&2; exit 3"), 5s, false);
  ASSERT_TRUE(result.has_value());
  // Standard output comes first, then standard error. Exit 3 gives `false`.
  EXPECT_EQ(*result, (CommandResult{false, "out\nerr\n"}));

  result = run_command_capture(shell("printf 'ok\\377'; echo gone >&2", false), 5s, false);
  ASSERT_TRUE(result.has_value());
  // The invalid byte \377 becomes U+FFFD (EF BF BD), and the discarded standard error is absent.
  EXPECT_EQ(*result, (CommandResult{true, "ok\xEF\xBF\xBD"}));

  // Standard input is closed: a reader ends at once.
  result = run_command_capture(shell("cat; echo done"), 5s, false);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->output, "done\n");

  // A program that can't start gives no result, the same as a time-out.
  EXPECT_FALSE(run_command_capture(platform::Command("/no/such/program"), 5s, false).has_value());
}

TEST(CaptureRunner, TheLimitKillsTheWholeGroup) {
  test::TempDir dir("tovix-capture");
  const fs::path pid_file = dir.path() / "pid";
  const auto start = std::chrono::steady_clock::now();
  // The shell waits on its background sleep, so only the 300 ms limit ends the run.
  auto result = run_command_capture(shell("sleep 30 & echo $! > '" + pid_file.string() + "'; wait"), 300ms, false);
  EXPECT_FALSE(result.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const pid_t helper = read_pid(pid_file);
  ASSERT_GT(helper, 1);
  // The background sleep ends too, which shows the whole group was killed.
  EXPECT_TRUE(test::ends_soon(helper));
}

TEST(CaptureRunner, KillingTheGroupOnExitEndsLeftovers) {
  test::TempDir dir("tovix-capture");
  const fs::path pid_file = dir.path() / "pid";
  // The helper keeps the output pipes open after the shell has exited.
  const auto start = std::chrono::steady_clock::now();
  // With the last argument true, the group is killed once the shell exits. Reading therefore ends
  // without waiting 30 s for the sleep that holds the pipes.
  auto result = run_command_capture(shell("sleep 30 & echo $! > '" + pid_file.string() + "'; echo hi"), 10s, true);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->output, "hi\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(test::ends_soon(read_pid(pid_file)));
}

TEST(AgentCommand, RunsInHomeWithoutSessionVariables) {
  test::TempDir dir("tovix-agent-cmd");
  test::EnvGuard home("HOME", dir.path().string());
  test::EnvGuard a("CLAUDECODE", "1"), b("CODEX_THREAD_ID", "t"), c("CODEX_HOME", "/codex");
  const fs::path program = dir.path() / "show";
  test::write_script(program, "pwd; echo \"[$CLAUDECODE][$CODEX_THREAD_ID][$CODEX_HOME][$EXTRA]\"; echo e >&2");
  auto result = run_agent_command(program, {}, {{"EXTRA", "x"}}, false);
  ASSERT_TRUE(result.has_value());
  // The working folder is HOME. CLAUDECODE and CODEX_THREAD_ID are cleared, CODEX_HOME is kept and
  // EXTRA is added. Standard error is left out.
  EXPECT_EQ(result->output, dir.path().string() + "\n[][][/codex][x]\n");
  result = run_agent_command(program, {}, {}, true);
  ASSERT_TRUE(result.has_value());
  // Passing true adds the program's standard error, the final "e".
  EXPECT_EQ(result->output, dir.path().string() + "\n[][][/codex][]\ne\n");
}

}  // namespace
}  // namespace tovix::agents
