#include "cli/entry.h"

#include <chrono>
#include <csignal>
#include <exception>
#include <optional>
#include <thread>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "antigravity/hook.h"
#include "cli/client_command.h"
#include "cli/daemon_commands.h"
#include "cli/daemon_lock.h"
#include "cli/local_commands.h"
#include "cursor/hook.h"
#include "log/log.h"
#include "p2p/serve.h"
#include "platform/fd.h"
#include "state/home.h"

namespace tovix::cli {

namespace asio = boost::asio;

namespace {

// Older than any write in progress in another process (a `tovix unpair`, say).
constexpr std::chrono::seconds kStaleTemporaryAge{60};

int report_failure(std::string_view text) {
  log::err("{}error: {}\n", log::log_timestamp(), text);
  return kExitFailed;
}

runtime::Task<MainOutcome> run_daemon() {
  // Every later line, the lock error included, carries the time stamp.
  log::set_timestamps(true);
  // Connections, files and child pipes all take descriptors; a failure to raise
  // the limit leaves the daemon with the one it has.
  (void)platform::raise_open_file_limit();

  auto lock = acquire_daemon_lock();
  if (!lock) {
    log::err("{}error: {}\n", log::log_timestamp(), lock.error());
    co_return kExitLockFailed;
  }

  // Writes cut short by a kill leave their temporary files; nothing else removes them.
  (void)state::remove_stale_temporary_files(state::home_dir(), kStaleTemporaryAge);
  std::thread(log::rotate_daemon_log).detach();

  auto served = co_await p2p::serve_daemon();
  lock->release();
  if (!served) co_return std::unexpected(served.error());
  co_return 0;
}

}  // namespace

std::string describe_error(const platform::IoError& error) {
  if (error.code.category() == std::system_category() && error.code.value() != 0) {
    return fmt::format("{} (os error {})", error.message, error.code.value());
  }
  return error.message;
}

runtime::Task<MainOutcome> async_main(Cli cli) {
  auto& command = cli.command;
  if (std::holds_alternative<Run>(command)) co_return co_await run_daemon();
  if (auto* list = std::get_if<List>(&command)) {
    // May end the process itself with status 1 when no chat index is available.
    print_project_list(list->all, list->json);
    co_return 0;
  }
  if (std::holds_alternative<Devices>(command)) {
    devices_command();
    co_return 0;
  }
  if (auto* hook = std::get_if<CursorHook>(&command)) co_return cursor::cursor_hook_main(hook->event);
  if (auto* hook = std::get_if<AntigravityHook>(&command)) {
    co_return antigravity::antigravity_hook_main(hook->event);
  }
  Job job;
  if (auto* pair = std::get_if<Pair>(&command)) {
    job = [simulator = pair->simulator] { return pair_command(simulator); };
  } else if (auto* unpair = std::get_if<Unpair>(&command)) {
    job = [which = unpair->which] { return unpair_command(which); };
  } else if (std::holds_alternative<Doctor>(command)) {
    job = []() -> std::expected<void, std::string> {
      doctor_command();
      return {};
    };
  } else if (auto* relay = std::get_if<Relay>(&command)) {
    job = [r = *relay] { return relay_command(r.choice, r.url, r.key); };
  } else {
    const auto& c = std::get<Client>(command);
    job = [c] { return client_command(c.cmd, c.args, c.secs); };
  }
  co_return co_await run_command_future(std::move(job));
}

runtime::Task<int> run_command_future(Job job) {
  // No temporaries inside the co_await expression: g++ 12 can destroy such a
  // temporary twice (seen with a lambda holding the job), so the work and its
  // awaitable are named locals.
  auto work = [job = std::move(job)]() mutable { return job(); };
  auto pending = runtime::run_blocking(std::move(work));
  auto result = co_await std::move(pending);
  if (!result) co_return report_failure(result.error());
  co_return 0;
}

runtime::Task<std::expected<void, platform::IoError>> wait_for_ctrl_c() {
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  if (ec) {
    co_return std::unexpected(platform::IoError{std::error_code(ec.value(), std::system_category()),
                                                ec.message()});
  }
  co_await signals.async_wait(asio::use_awaitable);
  co_return std::expected<void, platform::IoError>{};
}

int cli_main(int argc, char** argv) {
  // Help and bad command lines end here, before any thread exists.
  Cli cli = parse_cli_matches(argc, argv);

  // A client command makes one call and exits: a few threads serve it, and
  // starting one worker per core and the whole blocking pool would cost more
  // than the call.
  runtime::Runtime::Options options;
  if (std::holds_alternative<Client>(cli.command)) options = {.workers = 2, .blocking_threads = 2};

  std::optional<runtime::Runtime> rt;
  try {
    rt.emplace(options);
  } catch (const std::exception& e) {
    log::err("Failed building the Runtime: {}\n", e.what());
    return kExitFailed;
  }

  MainOutcome outcome;
  try {
    outcome = rt->block_on(async_main(std::move(cli)));
  } catch (const std::exception& e) {
    outcome = std::unexpected(platform::IoError::other(std::errc::io_error, e.what()));
  }
  if (!outcome) {
    log::err("Error: {}\n", describe_error(outcome.error()));
    return kExitFailed;
  }
  return *outcome;
}

}  // namespace tovix::cli
