#pragma once
// The program's spine: build the runtime, parse the command line, run the one
// chosen subcommand where it belongs and turn its outcome into the exit status.
#include <expected>
#include <functional>
#include <string>

#include "cli/cli.h"
#include "platform/io_error.h"
#include "runtime/runtime.h"

namespace tovix::cli {

// Exit statuses besides 0 and the parser's 2.
inline constexpr int kExitFailed = 1;
inline constexpr int kExitLockFailed = 75;

// The process entry: returns the exit status.
int cli_main(int argc, char** argv);

// What async_main ends with: the exit status to end the process with, or the error
// of a failed serve task (printed as "Error: ..." with status 1).
using MainOutcome = std::expected<int, platform::IoError>;

// Runs the parsed command line on the current runtime.
runtime::Task<MainOutcome> async_main(Cli cli);

// A subcommand packaged as one job: success, or the error text for the user.
using Job = std::function<std::expected<void, std::string>()>;

// Runs `job` on the runtime's blocking pool. On an error text it writes
// "{stamp}error: {text}\n" on standard error and yields status 1; else 0.
runtime::Task<int> run_command_future(Job job);

// Completes at the first SIGINT delivered after this wait was set up, or at once
// with the error when the handler can't be installed. While it waits, an
// interrupt doesn't end the process.
runtime::Task<std::expected<void, platform::IoError>> wait_for_ctrl_c();

// The diagnostic form of a failed serve task's error, after "Error: ".
std::string describe_error(const platform::IoError& error);

}  // namespace tovix::cli
