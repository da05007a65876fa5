#include "p2p/serve.h"

#include <csignal>
#include <cstdlib>
#include <system_error>
#include <variant>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include "agents/install.h"
#include "agents/sign_in.h"
#include "antigravity/env.h"
#include "antigravity/locate.h"
#include "claude/phone_chats.h"
#include "control/server.h"
#include "control/services.h"
#include "cursor/restore.h"
#include "endpoint/builder.h"
#include "hub/housekeeping.h"
#include "hub/live.h"
#include "hub/turns.h"
#include "log/log.h"
#include "log/outside_text.h"
#include "net/endpoints.h"
#include "p2p/agent_entries.h"
#include "p2p/connection.h"
#include "p2p/request.h"
#include "push/triggers.h"
#include "relays/health.h"
#include "relays/settings.h"
#include "relays/switching.h"
#include "roster/roster.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "runtime/watch.h"
#include "state/device_key.h"
#include "state/devices.h"
#include "state/mac_name.h"
#include "state/registries.h"

namespace tovix::p2p {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds kRelayWait{15};
constexpr std::chrono::seconds kEndpointCloseLimit{2};
constexpr std::chrono::milliseconds kSessionsCloseLimit{4500};


platform::IoError from_asio(const boost::system::error_code& ec) {
  return platform::IoError{std::error_code(ec.value(), std::system_category()), ec.message()};
}

platform::IoError other_error(std::string text) {
  return platform::IoError::other(std::errc::io_error, std::move(text));
}

// One "{} for phone turns: {}" line per agent; the probes may take seconds, so
// the listing runs on the blocking pool and the start goes on meanwhile.
void list_agents_at_start() { asio::post(runtime::current_blocking_pool(), [] { roster::print_agent_listing(); }); }

// Both stop signals end in one latch that stays set, so a signal is never lost to
// a race that another event won. SIGTERM is caught from the first step on: a
// SIGTERM sent while the daemon starts is kept until the relay wait instead of
// ending the process half-started. Ctrl+C keeps its default until the relay wait.
struct StopSignals {
  runtime::WatchSender<bool> tx{false};
  runtime::WatchReceiver<bool> rx = tx.subscribe();
};

runtime::Task<void> forward_signal(std::shared_ptr<asio::signal_set> set,
                                   runtime::WatchSender<bool> tx) {
  boost::system::error_code ec;
  co_await set->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) tx.send(true);
}

// Catches `signo` from now on; the latch is set when it arrives.
std::expected<void, platform::IoError> catch_signal(asio::any_io_executor executor, int signo,
                                                    StopSignals& signals) {
  auto set = std::make_shared<asio::signal_set>(executor);
  boost::system::error_code ec;
  set->add(signo, ec);
  if (ec) return std::unexpected(from_asio(ec));
  runtime::spawn(executor, forward_signal(std::move(set), signals.tx));
  return {};
}

// Completes when Ctrl+C or SIGTERM has arrived.
runtime::Task<void> wait_for_stop_signal(StopSignals& signals) {
  auto changed = signals.rx.wait_changed();
  (void)co_await std::move(changed);
}

runtime::Task<void> close_endpoint_within(endpoint::Endpoint endpoint) {
  auto closing = endpoint.close();
  auto bounded = runtime::with_timeout(std::move(closing), kEndpointCloseLimit);
  (void)co_await std::move(bounded);
}

runtime::Task<void> close_sessions_within() {
  auto closing = hub::close_all_live_sessions();
  auto bounded = runtime::with_timeout(std::move(closing), kSessionsCloseLimit);
  (void)co_await std::move(bounded);
}

// Ends the process at once: the other tasks and threads are not waited for, and
// the daemon lock goes with the process.
[[noreturn]] void exit_now() { std::_Exit(0); }

// Prints "Stopping…", removes "control.json", closes the endpoint (at most 2 s)
// while the live agent sessions close (at most 4.5 s), and ends the process.
runtime::Task<void> shutdown_daemon(endpoint::Endpoint endpoint,
                                    runtime::JoinHandle<void>* relay_watch = nullptr) {
  log::out_line("Stopping\u2026");
  // From now on the control client reports that no daemon runs.
  control::remove_control_file();
  auto executor = co_await asio::this_coro::executor;
  // Closing the endpoint drops its relays; that is no lost relay to report.
  if (relay_watch && *relay_watch) {
    relay_watch->abort();
    auto ended = relay_watch->ready();
    co_await std::move(ended);
  }
  auto endpoint_task = runtime::spawn(executor, close_endpoint_within(std::move(endpoint)));
  auto sessions_task = runtime::spawn(executor, close_sessions_within());
  auto endpoint_done = endpoint_task.join();
  (void)co_await std::move(endpoint_done);
  auto sessions_done = sessions_task.join();
  (void)co_await std::move(sessions_done);
  exit_now();
}

// The control API's relay hooks and getters, now backed by the real relay state.
control::ControlState control_operations() {
  control::ControlState ops = control::standin_control_operations();
  ops.recheck_agents = [](bool user) { roster::recheck_agents(user); };
  ops.relay_status = [] {
    switch (relays::home_relay_health()) {
      case 2: return control::RelayStatus::Online;
      case 1: return control::RelayStatus::Unreachable;
      default: return control::RelayStatus::Connecting;
    }
  };
  ops.apply_relay_choice = [](control::RelayChoice choice, std::optional<std::string> url,
                              std::optional<std::string> key)
      -> asio::awaitable<control::RelayChoiceOutcome> {
    auto switching = relays::switch_relays(choice, std::move(url), std::move(key));
    auto result = co_await std::move(switching);
    co_return relays::relay_choice_outcome(result);
  };
  return ops;
}

// The phone link's entries of the control routes' table: connected phones and
// the relay getters.
void install_phone_link_services() {
  auto services = control::control_services();
  services.connected_phone_keys = [] { return connected_phone_keys(); };
  services.connected_phone_count = [] { return connected_phone_count(); };
  services.current_relay_text = [] { return relays::current_relay_text(); };
  services.is_own_relay_in_use = [] { return relays::is_own_relay_in_use(); };
  services.relay_fallback_state = []() -> std::optional<control::RelayFallbackView> {
    auto fallback = relays::relay_fallback_state();
    if (!fallback) return std::nullopt;
    return control::RelayFallbackView{fallback->since,
                                      std::string(relays::fallback_reason_name(fallback->reason))};
  };
  services.relay_choice = [] { return relays::relay_choice(); };
  services.custom_relay_url = [] { return relays::custom_relay_url(); };
  services.custom_relay_key = [] { return relays::custom_relay_key(); };
  services.relay_key_for = [](const std::optional<std::string>& relay) {
    return relays::relay_key_for(relay);
  };
  // The turn engine's entries: chat states and the retirement of sessions whose
  // agent's start command changed.
  services.any_chat_busy = [] { return !hub::chat_states().empty(); };
  services.retire_agent_sessions = [](std::string agent_id) { return hub::retire_agent_sessions(std::move(agent_id)); };
  // Watching phones learn of a changed agent list; the entries are built on the
  // blocking pool, since the agents look for their programs.
  services.refresh_agent_entries = [] {
    asio::post(runtime::current_blocking_pool(), [] { hub::publish_agents(agent_entries(roster::all_agents())); });
  };
  // The watch_list streams' periodic refresh builds the same entries.
  hub::set_agent_entries_source([] { return agent_entries(roster::all_agents()); });
  control::set_control_services(std::move(services));
}

long long seconds_since(runtime::Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::seconds>(runtime::Clock::now() - start).count();
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// The first wait for a home relay: 15 s, then the fallback to the own relay (once)
// or a warning, and on until a relay answers. A stop signal ends the daemon.
runtime::Task<void> wait_for_first_relay(endpoint::Endpoint endpoint, StopSignals& signals,
                                         std::optional<relays::FallbackPlan> plan) {
  auto start = runtime::Clock::now();
  log::out_line("Connecting to the relay...");
  auto deadline = start + kRelayWait;
  bool warned = false;
  bool fell_back = false;
  auto statuses = endpoint.watch_home_relay_status();
  for (;;) {
    (void)statuses.borrow_and_update();
    if (relays::connected_home_relay(endpoint)) {
      if (warned || fell_back) log::out_line(fmt::format("Reached the relay after {} s.", seconds_since(start)));
      co_return;
    }
    auto changed = statuses.wait_changed();
    auto stop = wait_for_stop_signal(signals);
    if (warned) {
      auto event = runtime::race(std::move(changed), std::move(stop));
      auto which = co_await std::move(event);
      if (which.index() == 1) {
        auto stopping = shutdown_daemon(endpoint);
        co_await std::move(stopping);
      }
      continue;
    }
    auto timer = runtime::sleep_until(deadline);
    auto event = runtime::race(std::move(changed), std::move(timer), std::move(stop));
    auto which = co_await std::move(event);
    if (which.index() == 2) {
      auto stopping = shutdown_daemon(endpoint);
      co_await std::move(stopping);
    }
    if (which.index() != 1) continue;
    if (relays::connected_home_relay(endpoint)) continue;  // answered as the timer fired
    if (plan) {
      auto taken = std::move(*plan);
      plan.reset();
      auto fallback = relays::start_up_fallback(endpoint, std::move(taken));
      co_await std::move(fallback);
      fell_back = true;
      relays::set_relay_down_since(relays::HealthClock::now());
      deadline = runtime::Clock::now() + kRelayWait;
    } else {
      warned = true;
      log::out_line(fmt::format("Can't reach the relay after {} s; still trying.", seconds_since(start)));
    }
  }
}

runtime::Task<void> accept_loop(endpoint::Endpoint endpoint, StopSignals& signals,
                                runtime::JoinHandle<void>& relay_watch) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto accepting = endpoint.accept();
    auto stop = wait_for_stop_signal(signals);
    auto event = runtime::race(std::move(accepting), std::move(stop));
    auto which = co_await std::move(event);
    if (which.index() == 0 && std::get<0>(which)) {
      runtime::spawn(executor, serve_phone_connection(std::move(*std::get<0>(which))));
      continue;
    }
    auto stopping = shutdown_daemon(endpoint, &relay_watch);
    co_await std::move(stopping);
  }
}

}  // namespace

runtime::Task<std::expected<void, platform::IoError>> serve_daemon() {
  auto executor = co_await asio::this_coro::executor;
  StopSignals signals;
  if (auto caught = catch_signal(executor, SIGTERM, signals); !caught) {
    co_return std::unexpected(caught.error());
  }

  auto key = state::load_or_create_secret_key();
  if (!key) co_return std::unexpected(key.error());

  claude::prune_phone_chats();
  {
    auto restore = runtime::run_blocking([] { cursor::restore_pending_at_start(); });
    try {
      co_await std::move(restore);
    } catch (const std::exception&) {
      // Its outcome doesn't matter to the start.
    }
  }
  // Reads Antigravity's settings file: on the blocking pool, not awaited.
  asio::post(runtime::current_blocking_pool(),
             [] { antigravity::warm_login_environment_at_start(antigravity::uses_gemini_provider()); });

  auto setup = relays::choose_relays();
  if (!setup) co_return std::unexpected(other_error(setup.error()));
  {
    std::vector<std::string> names;
    for (const auto& address : setup->relay_map.addresses()) names.push_back(address.text());
    log::out_line(fmt::format("Relays: {}", join(names)));
    if (setup->fallback_entry) log::out_line(fmt::format("Fallback relay: {}", setup->fallback_entry->url));
  }

  auto builder = net::mac_endpoint();
  builder.relay_mode(endpoint::RelayMode::custom(setup->relay_map.entries()))
      .secret_key(key->seed())
      .alpns({"tovix/2"})
      .incoming_limits(kUnpairedLimits);
  auto bound = builder.bind(executor);
  if (!bound) co_return std::unexpected(other_error(bound.error().text));
  endpoint::Endpoint endpoint = *bound;

  relays::remember_relay_setup(endpoint, *setup);
  auto plan = relays::fallback_plan(*setup);
  relays::set_relay_down_since(relays::HealthClock::now());

  install_phone_link_services();
  // The sign-in checks repeat sooner while a phone is connected.
  agents::set_phone_connected_check([] { return connected_phone_count() > 0; });
  auto control = control::start_control_server(executor, control_operations());
  if (!control) co_return std::unexpected(other_error(control.error()));

  push::start_push_tasks(executor, [] { return connected_phone_count() > 0; });
  runtime::spawn(executor, hub::sweep_live_sessions());
  runtime::spawn(executor, hub::watch_opened_elsewhere_turns());

  // Ctrl+C is heeded from the relay wait on.
  if (auto caught = catch_signal(executor, SIGINT, signals); !caught) {
    co_return std::unexpected(caught.error());
  }
  auto waiting = wait_for_first_relay(endpoint, signals, std::move(plan));
  co_await std::move(waiting);

  auto settling = relays::settle_relays_after_start(endpoint, *setup);
  co_await std::move(settling);
  auto relay_watch = runtime::spawn(executor, relays::watch_relay_status(endpoint));

  auto relay_text = relays::current_relay_text();
  auto read_name = runtime::run_blocking([] { return state::cached_mac_name(); });
  std::string name = co_await std::move(read_name);
  std::string id = endpoint.id();
  state::set_daemon_identity({id, name});

  log::out_line(fmt::format("Mac: {}", name));
  log::out_line(fmt::format("Endpoint id: {}", id));
  log::out_line(fmt::format("Relay: {}", relay_text.value_or("none")));

  list_agents_at_start();

  auto read_devices = runtime::run_blocking([] { return state::load_devices_or_empty(); });
  auto devices = co_await std::move(read_devices);
  std::vector<std::string> phones;
  // Names come from the phones: escaped, so a name can't forge log lines.
  for (const auto& device : devices) phones.push_back(log::log_safe(device.name));
  log::out_line(fmt::format("Paired phones: {}", phones.empty() ? "none (run `tovix pair`)" : join(phones)));
  log::out_line("Waiting for connections. Ctrl+C to stop.");

  auto accepting = accept_loop(endpoint, signals, relay_watch);
  co_await std::move(accepting);
  co_return std::expected<void, platform::IoError>{};
}

}  // namespace tovix::p2p
