/*
 * Spawns the command with piped standard input and output, then writes `input` whole to its
 * standard input before handing back the child and both pipes as async descriptors. Once the child
 * exists, every failure goes through `fail`, which kills the child's process group and reports the
 * run as spawned.
 */
#include "claude/one_shot.h"

#include <utility>

#include <boost/asio/this_coro.hpp>

namespace tovix::claude {

runtime::Task<std::expected<OneShotRun, OneShotFailure>> start_one_shot(platform::Command command,
                                                                        std::string input) {
  command.stdin_mode(platform::Stdio::pipe)
      .stdout_mode(platform::Stdio::pipe)
      .stderr_mode(platform::Stdio::null)
      .kill_on_drop(true)
      .new_process_group();
  auto child = platform::spawn(command);
  // The spawn itself failed: spawned is false, and the message is the spawn error's text.
  if (!child) co_return std::unexpected(OneShotFailure{false, child.error().message});
  auto fail = [&](std::string message) {
    (void)child->signal_group(SIGKILL);
    return std::expected<OneShotRun, OneShotFailure>(std::unexpected(OneShotFailure{true, std::move(message)}));
  };
  platform::UniqueFd in = child->take_stdin();
  platform::UniqueFd out = child->take_stdout();
  if (!in) co_return fail("no stdin");
  if (!out) co_return fail("no stdout");

  const auto executor = co_await boost::asio::this_coro::executor;
  transport::Descriptor stdin_pipe(executor, in.release());
  boost::system::error_code ignored;
  // The pipe is switched to non-blocking for the async write, and an error from doing so is
  // ignored.
  stdin_pipe.non_blocking(true, ignored);
  if (auto written = co_await transport::write_all_async(stdin_pipe, input); !written) {
    co_return fail(written.error().message);
  }
  co_return OneShotRun{std::move(*child), std::move(stdin_pipe), transport::Descriptor(executor, out.release())};
}

}  // namespace tovix::claude
