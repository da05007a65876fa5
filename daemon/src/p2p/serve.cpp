#include "p2p/serve.h"

#include <csignal>
#include <system_error>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include "control/server.h"
#include "log/log.h"
#include "state/device_key.h"
#include "state/mac_name.h"
#include "state/registries.h"

namespace tovix::p2p {

namespace asio = boost::asio;

namespace {

platform::IoError from_asio(const boost::system::error_code& ec) {
  return platform::IoError{std::error_code(ec.value(), std::system_category()), ec.message()};
}

void shutdown_daemon() {
  log::out("{}Stopping\u2026\n", log::log_timestamp());
  // From now on the control client reports that no daemon runs.
  control::remove_control_file();
}

}  // namespace

// The phone link is not part of this build yet: the daemon keeps its identity and
// its lock, serves the local control API, says that phones aren't served, and
// stops in order on request.
runtime::Task<std::expected<void, platform::IoError>> serve_daemon() {
  auto key = state::load_or_create_secret_key();
  if (!key) co_return std::unexpected(key.error());

  auto executor = co_await asio::this_coro::executor;

  // Both stop signals are caught from here on, so neither ends the process
  // before the orderly stop below.
  asio::signal_set stop(executor);
  boost::system::error_code ec;
  stop.add(SIGINT, ec);
  if (!ec) stop.add(SIGTERM, ec);
  if (ec) co_return std::unexpected(from_asio(ec));

  auto control = control::start_control_server(executor, control::standin_control_operations());
  if (!control) {
    co_return std::unexpected(platform::IoError::other(std::errc::io_error, control.error()));
  }

  auto read_name = runtime::run_blocking([] { return state::cached_mac_name(); });
  std::string name = co_await std::move(read_name);
  // With no relay to wait for, the identity is known now; pairing codes from the
  // control API need it.
  state::set_daemon_identity({key->public_key().to_hex(), name});
  log::out("{}Mac: {}\n", log::log_timestamp(), name);
  log::out("{}Phone connections aren't served by this build yet. Ctrl+C to stop.\n",
           log::log_timestamp());

  co_await stop.async_wait(asio::use_awaitable);
  shutdown_daemon();
  co_return std::expected<void, platform::IoError>{};
}

}  // namespace tovix::p2p
