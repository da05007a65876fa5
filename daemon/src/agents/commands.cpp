/*
 * Runs helper programs as child processes, with stdout and stderr read on detached threads and a
 * polled deadline. On a timeout the child and its group get SIGKILL. capture_command spawns and
 * waits; run_command_capture turns a normal exit into merged text converted lossily to UTF-8.
 * agent_command gives a null stdin, its own process group, HOME as the working directory and the
 * given environment. The quoting helpers build single-quoted shell text, shortening paths under
 * HOME to "~/".
 */
#include "agents/commands.h"

#include <csignal>
#include <cstdlib>
#include <thread>

#include "agents/processes.h"
#include "runner/command.h"
#include "util/text.h"

namespace tovix::agents {
namespace {

using Clock = std::chrono::steady_clock;

// Reads standard output to its end and hands it over as slot 0.
void send_stdout(platform::UniqueFd pipe, runner::PipeSender sender) {
  // Blocks until every writer has closed the pipe, then closes the read end before handing the
  // bytes over.
  std::string bytes = platform::read_to_end(pipe.get()).bytes;
  pipe.reset();
  sender.send(runner::PipeMessage{0, std::move(bytes)});
}

void kill_and_reap(platform::Child& child) {
  // Kills the group, then the child itself, then waits so no zombie is left; all results are
  // ignored.
  child.signal_group(SIGKILL);
  child.kill();
  (void)child.wait();
}

}  // namespace

CaptureRun capture_command(platform::Command command, std::chrono::nanoseconds limit,
                           std::chrono::milliseconds poll_every, bool kill_group_on_exit) {
  CaptureRun run;
  command.stdout_mode(platform::Stdio::pipe);
  auto spawned = platform::spawn(command);
  // A failed spawn returns the run as it was default-constructed.
  if (!spawned) return run;
  platform::Child child = std::move(*spawned);
  platform::UniqueFd out = child.take_stdout();
  // When stdout can't be taken, the child is killed and reaped before returning.
  if (!out.valid()) {
    kill_and_reap(child);
    return run;
  }

  auto channel = runner::PipeChannel::make();
  // The readers end when their pipes close; a process left behind that still
  // holds a pipe keeps its reader until it ends, without holding up the caller.
  std::thread(send_stdout, std::move(out), channel.sender).detach();
  // Stderr goes to the same channel, and the reads below tell the two apart by slot.
  std::thread(runner::send_pipe_output, child.take_stderr(), channel.sender).detach();

  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  std::optional<platform::ExitStatus> status;
  for (;;) {
    // With kill_group_on_exit, the group gets SIGKILL on each pass once the leader has exited,
    // cutting off descendants that still hold the pipes.
    if (kill_group_on_exit && child.has_exited()) child.signal_group(SIGKILL);
    auto waited = child.try_wait();
    // A failed try_wait leaves status empty, which is then handled as a timeout.
    if (!waited) break;
    if (*waited) {
      status = **waited;
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline) break;
    // The sleep never passes the deadline: with a 50 ms poll and 20 ms left, it sleeps 20 ms.
    std::this_thread::sleep_for(std::min<Clock::duration>(poll_every, deadline - now));
  }
  // Reached on the deadline or on a wait error, and both are reported as timed_out.
  if (!status) {
    kill_and_reap(child);
    run.kind = CaptureRun::Kind::timed_out;
    return run;
  }

  run.kind = CaptureRun::Kind::exited;
  run.success = status->success();
  // Waits for at most two messages, one per pipe, each for up to a second; a reader still held
  // open by a leftover process leaves its text empty.
  for (int i = 0; i < 2; ++i) {
    auto message = channel.receiver.recv_timeout(std::chrono::seconds(1));
    if (!message) break;
    (message->slot == 0 ? run.out : run.err) = std::move(message->bytes);
  }
  return run;
}

std::optional<CommandResult> run_command_capture(platform::Command command, std::chrono::nanoseconds limit,
                                                 bool kill_process_group) {
  auto run = capture_command(std::move(command), limit, std::chrono::milliseconds(50), kill_process_group);
  if (run.kind != CaptureRun::Kind::exited) return std::nullopt;
  // Stdout and then stderr are joined before the lossy conversion; anything but a normal exit
  // gives none.
  return CommandResult{run.success, runner::lossy_utf8(run.out + run.err)};
}

platform::Command agent_command(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                const EnvPairs& env) {
  platform::Command command(program.string());
  command.args(arguments);
  command.stdin_mode(platform::Stdio::null).new_process_group();
  // Without HOME the working directory is inherited.
  if (const char* home = std::getenv("HOME")) command.cwd(home);
  // remove_child_env runs before the given pairs are set, so it can't undo them.
  remove_child_env(command);
  for (const auto& [name, value] : env) command.env(name, value);
  return command;
}

std::optional<CommandResult> run_agent_command(const std::filesystem::path& program,
                                               const std::vector<std::string>& arguments, const EnvPairs& env,
                                               bool keep_stderr) {
  auto command = agent_command(program, arguments, env);
  command.stderr_mode(keep_stderr ? platform::Stdio::pipe : platform::Stdio::null);
  // The limit is kAgentCommandLimit, and the group is not killed when the leader exits.
  return run_command_capture(std::move(command), kAgentCommandLimit, false);
}

std::string shell_single_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\'') {
      // Each quote becomes '\'' (close, escaped quote, reopen): it's becomes it'\''s; the caller
      // adds the outer quotes.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string shell_quote_path(const std::filesystem::path& program, std::string_view arguments) {
  const std::string path = util::to_valid_utf8(program.native());
  const char* home_env = std::getenv("HOME");
  const std::string home = home_env ? home_env : "";
  std::string quoted;
  // Requires a '/' right after HOME, so /home/ab isn't treated as under /home/a; a path equal to
  // HOME isn't shortened.
  if (!home.empty() && path.size() > home.size() && path.starts_with(home) && path[home.size()] == '/') {
    // "~/" stays outside the quotes so the shell still expands the tilde.
    quoted = "~/'" + shell_single_quote(std::string_view(path).substr(home.size() + 1)) + "'";
  } else {
    quoted = "'" + shell_single_quote(path) + "'";
  }
  if (!arguments.empty()) {
    // The arguments are appended as given, without quoting.
    quoted += ' ';
    quoted += arguments;
  }
  return quoted;
}

}  // namespace tovix::agents
