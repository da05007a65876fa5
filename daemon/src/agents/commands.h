#pragma once
// Short-lived runs of agent programs (sign-in probes, version probes, model
// lists) and the quoting of a program path in a command shown to the user.
//
// Every run here has standard input on the null device, leads a process group
// of its own, and at its time limit the whole group is killed, so a probe that
// started helpers leaves nothing behind. All functions block the calling
// thread and may run on any thread; they share no state.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace tovix::agents {

// Environment variables set for one run.
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct CommandResult {
  bool success = false;  // the raw wait status was 0
  std::string output;    // standard output, then standard error; invalid UTF-8 replaced
  bool operator==(const CommandResult&) const = default;
};

// How a capture run ended, for callers that need to tell a time-out from a
// program that couldn't start.
struct CaptureRun {
  enum class Kind { not_started, timed_out, exited } kind = Kind::not_started;
  bool success = false;
  std::string out;  // raw bytes
  std::string err;  // raw bytes; empty when standard error wasn't piped
};

// Runs a prepared command whose standard output the runner pipes (standard
// error as the command says: piped or not). Output is read on two threads; the
// child is checked at once and then every `poll_every`. With `kill_group_on_exit`
// the child's process group is killed as soon as the child is seen to have
// exited, so processes it left behind end too. At the limit (or when waiting
// fails) the group and the child are killed and reaped. After the exit each
// output is waited for at most 1 s.
CaptureRun capture_command(platform::Command command, std::chrono::nanoseconds limit,
                           std::chrono::milliseconds poll_every, bool kill_group_on_exit);

// capture_command polled every 50 ms; none when the child couldn't start or ran
// past the limit.
std::optional<CommandResult> run_command_capture(platform::Command command, std::chrono::nanoseconds limit,
                                                 bool kill_process_group);

// The command of a short agent run: the program with the arguments, the
// inherited variables that agents must not see removed, then `env` set; the
// working folder is $HOME when it is set.
platform::Command agent_command(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                const EnvPairs& env);

// Runs `program` with `arguments` (standard error captured only with
// `keep_stderr`), at most 20 s. None when it couldn't start or ran past the limit.
std::optional<CommandResult> run_agent_command(const std::filesystem::path& program,
                                               const std::vector<std::string>& arguments, const EnvPairs& env,
                                               bool keep_stderr);

inline constexpr std::chrono::seconds kAgentCommandLimit{20};

// The text with every "'" written as '\'' (no quotes added around it).
std::string shell_single_quote(std::string_view text);

// A program path as the user would type it: ~/'rest' under $HOME, else
// 'path'; then a blank and `arguments` when they aren't empty.
std::string shell_quote_path(const std::filesystem::path& program, std::string_view arguments);

}  // namespace tovix::agents
