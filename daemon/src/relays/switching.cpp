/*
 * Carries out changes to the running endpoint's relays, all serialised by one async lock. A user
 * switch validates the request and goes to switch_to_custom or switch_to_preset. Those rewrite the
 * endpoint's relay list with set_endpoint_relays, poll for a connected home relay with
 * wait_for_home_relay, and then save, keep or undo the choice. The serve task's start-up steps
 * take the same lock and do nothing once relays_chosen_this_run is set. Shared state is the timing
 * limits behind a plain mutex and two process-wide atomic flags; watch_relay_status runs apart and
 * only logs.
 */
#include "relays/switching.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "log/log.h"
#include "relays/health.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "state/home.h"

namespace tovix::relays {

namespace asio = boost::asio;

namespace {

// Function-local statics, so the mutex and the timings it guards exist from first use whatever the
// order of static initialisation.
std::mutex& timings_mutex() {
  static std::mutex m;
  return m;
}

RelayTimings& timings_slot() {
  static RelayTimings t;
  return t;
}


// Truncates toward zero: 1500 ms gives 1, 999 ms gives 0.
long long whole_seconds(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

bool holds(const std::vector<RelayAddress>& list, const RelayAddress& address) {
  return std::find(list.begin(), list.end(), address) != list.end();
}

// Whether the host of `address` resolves to at least one address within the limit.
asio::awaitable<bool> host_resolves(const RelayAddress& address, std::chrono::milliseconds limit) {
  std::string host = address.host();
  // getaddrinfo needs a service string, so an address without a port is looked up with "443".
  std::string port = std::to_string(address.port() ? *address.port() : std::uint16_t{443});
  // Captures host and port by value, so the lambda owns its strings whichever thread runs it.
  auto lookup = [host, port] {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    // Success needs both a zero return code and a non-null list; the list is freed before
    // returning in either case.
    bool any = rc == 0 && found != nullptr;
    if (found) ::freeaddrinfo(found);
    return any;
  };
  auto job = runtime::run_blocking(std::move(lookup));
  auto answer = co_await runtime::with_timeout(std::move(job), limit);
  // When with_timeout yields no value, the host counts as not resolving.
  co_return answer.value_or(false);
}

}  // namespace

// Returns a copy made under the mutex, so limit and poll are always read as one consistent pair.
RelayTimings relay_timings() {
  std::lock_guard lock(timings_mutex());
  return timings_slot();
}

void set_relay_timings(RelayTimings timings) {
  std::lock_guard lock(timings_mutex());
  timings_slot() = timings;
}

runtime::AsyncMutex& relay_lock() {
  static runtime::AsyncMutex m;
  return m;
}

std::atomic<bool>& relays_chosen_this_run() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& k7_relays_dropped() {
  static std::atomic<bool> flag{false};
  return flag;
}

void reset_relay_switch_state() {
  relays_chosen_this_run() = false;
  k7_relays_dropped() = false;
}

// Inserts every entry, then removes each known candidate that is not among the entries: k7's
// addresses, the own relay and the custom address. Relays outside that candidate set are never
// removed. Entries and candidates are matched by the text of the parsed address, so an entry whose
// url doesn't parse is still inserted but protects no candidate.
asio::awaitable<void> set_endpoint_relays(endpoint::Endpoint endpoint, std::vector<RelayEntry> entries,
                                          RelaySettings settings) {
  std::vector<std::string> kept;
  for (const auto& entry : entries) {
    (void)endpoint.insert_relay(entry);
    if (auto parsed = RelayAddress::parse(entry.url)) kept.push_back(parsed->text());
  }
  // An empty list returns before any removal, so the endpoint keeps every relay it had.
  if (entries.empty()) co_return;
  std::vector<RelayAddress> candidates = k7_addresses();
  if (auto own = RelayAddress::parse(settings.own_entry.url)) candidates.push_back(*own);
  if (settings.custom_address) candidates.push_back(*settings.custom_address);
  for (const auto& address : candidates) {
    // Example: entries hold only the own relay and candidates are k7's two addresses plus the own
    // relay. Both k7 addresses are removed and the own relay stays.
    if (std::find(kept.begin(), kept.end(), address.text()) == kept.end()) {
      endpoint.remove_relay(address);
    }
  }
  co_return;
}

asio::awaitable<bool> wait_for_home_relay(endpoint::Endpoint endpoint,
                                          std::vector<RelayAddress> addresses,
                                          std::chrono::milliseconds limit) {
  // The deadline and the poll interval are fixed once, so a later set_relay_timings doesn't change
  // a wait already running.
  auto deadline = runtime::Clock::now() + limit;
  const auto poll = relay_timings().poll;
  for (;;) {
    // Checked before the deadline, so a relay that is already connected gives true even with a
    // zero limit.
    if (auto home = connected_home_relay(endpoint); home && holds(addresses, *home)) co_return true;
    if (runtime::Clock::now() >= deadline) co_return false;
    co_await runtime::sleep_for(poll);
  }
}

// Takes no lock itself; the callers in this file already hold relay_lock. Records the fallback
// with the current time, inserts the plan's entry before removing the drop list, and then sets the
// dropped flag.
asio::awaitable<void> fall_back_to_own_relay(endpoint::Endpoint endpoint, FallbackPlan plan) {
  log::out_line(fmt::format("k7's relays not reached after {} s; using only {} for this run",
                       whole_seconds(relay_timings().limit), plan.entry.url));
  set_relay_fallback(RelayFallback{core::now_ms(), FallbackReason::K7Unreachable});
  (void)endpoint.insert_relay(plan.entry);
  for (const auto& address : plan.drop) endpoint.remove_relay(address);
  k7_relays_dropped() = true;
  co_return;
}

// The choice is saved first; the in-memory settings change only after the save succeeds. On
// failure they stay as before and SaveFailed carries the save error's message.
std::expected<void, RelaySwitchError> apply_relay_settings(const RelaySettings& settings) {
  auto saved = save_relay_choice(settings.choice, settings.custom_address, settings.custom_key);
  if (!saved) {
    log::out_line(fmt::format("Couldn't save the relay choice: {}; keeping the relays before",
                         saved.error().message));
    return std::unexpected(
        RelaySwitchError{RelaySwitchError::Kind::SaveFailed, saved.error().message});
  }
  set_relay_settings(settings);
  return {};
}

namespace {

using SwitchResult = std::expected<RelayChoice, RelaySwitchError>;

// The message defaults to empty for the kinds that carry none.
SwitchResult fail(RelaySwitchError::Kind kind, std::string message = {}) {
  return std::unexpected(RelaySwitchError{kind, std::move(message)});
}

void remove_relay_state_file() {
  std::error_code ignored;
  // Errors are ignored, so a missing file is not a failure.
  std::filesystem::remove(state::home_dir() / "relay.json", ignored);
}

// Puts back the relays, fallback state and flag that a failed custom switch found.
asio::awaitable<void> restore_relays(endpoint::Endpoint endpoint, std::vector<RelayEntry> relays,
                                     RelaySettings settings, std::optional<RelayFallback> fallback,
                                     bool chosen) {
  // Reinstalls the relays derived before the switch, then puts back the fallback record and the
  // chosen flag exactly as they were captured.
  auto put_back = set_endpoint_relays(endpoint, std::move(relays), std::move(settings));
  co_await std::move(put_back);
  set_relay_fallback(fallback);
  relays_chosen_this_run() = chosen;
}

asio::awaitable<SwitchResult> switch_to_custom(endpoint::Endpoint endpoint, RelaySettings copied,
                                               RelayAddress address, std::optional<std::string> key) {
  const auto limit = relay_timings().limit;
  // A changed key is not applied live. The choice is saved, the endpoint is left untouched, and
  // RestartNeeded is returned even though the save succeeded.
  if (relay_key_changed(address, key)) {
    auto applied = apply_relay_settings(RelaySettings{copied.own_entry, key, address, RelayChoice::Custom});
    if (!applied) co_return std::unexpected(applied.error());
    log::out_line(fmt::format("Custom relay {}: its key changed; it takes effect at the next start",
                         address.text()));
    co_return fail(RelaySwitchError::Kind::RestartNeeded);
  }
  // The name check comes before any state is touched, so a host that doesn't resolve leaves
  // relays, fallback and flag unchanged.
  bool resolves = co_await host_resolves(address, limit);
  if (!resolves) {
    log::out_line(fmt::format("Custom relay {}: its name doesn't resolve; keeping the relays before",
                         address.text()));
    co_return fail(RelaySwitchError::Kind::CustomUnreached);
  }

  // exchange marks the choice as made and keeps the old value for a possible restore.
  bool previous_flag = relays_chosen_this_run().exchange(true);
  auto previous_fallback = relay_fallback_state();
  set_relay_fallback(std::nullopt);
  // The previous relays are derived from the settings and the captured fallback state, not read
  // from the endpoint. previous_fallback was taken before the fallback was cleared, so the
  // derivation still sees it.
  auto previous_relays =
      relays_for_settings(copied, previous_fallback.has_value(), k7_relays_dropped().load());


  auto entry = register_relay_key(address, key);
  // Passing only the custom entry removes k7's relays and the own relay from the endpoint.
  auto change = set_endpoint_relays(endpoint, std::vector<RelayEntry>{entry}, copied);
  co_await std::move(change);
  auto waiting = wait_for_home_relay(endpoint, std::vector<RelayAddress>{address}, limit);
  bool reached = co_await std::move(waiting);
  if (!reached) {
    log::out_line(fmt::format("Custom relay {} not reached after {} s; keeping the relays before",
                         address.text(), whole_seconds(limit)));
    auto undo = restore_relays(endpoint, previous_relays, copied, previous_fallback, previous_flag);
    co_await std::move(undo);
    co_return fail(RelaySwitchError::Kind::CustomUnreached);
  }
  // The choice is saved only after the relay was reached. If saving fails, the relays are restored
  // too, so the endpoint and the saved choice agree.
  auto applied = apply_relay_settings(RelaySettings{copied.own_entry, key, address, RelayChoice::Custom});
  if (!applied) {
    auto undo = restore_relays(endpoint, previous_relays, copied, previous_fallback, previous_flag);
    co_await std::move(undo);
    co_return std::unexpected(applied.error());
  }
  log::out_line(custom_relay_label(address, key.has_value()));
  remove_relay_state_file();
  co_return RelayChoice::Custom;
}

// Saves and applies the choice, sets the flag and clears the fallback before touching the
// endpoint. A later failure to connect does not undo any of this.
asio::awaitable<SwitchResult> switch_to_preset(endpoint::Endpoint endpoint, RelaySettings copied,
                                               RelayChoice choice) {
  const auto limit = relay_timings().limit;
  auto saved = save_relay_choice(choice, copied.custom_address, copied.custom_key);
  if (!saved) co_return fail(RelaySwitchError::Kind::SaveFailed, saved.error().message);
  RelaySettings settings = copied;
  settings.choice = choice;
  set_relay_settings(settings);
  relays_chosen_this_run() = true;
  set_relay_fallback(std::nullopt);
  auto own = *RelayAddress::parse(settings.own_entry.url);

  if (choice == RelayChoice::Ours) {
    log::out_line(fmt::format("Relay chosen in the menu bar app: Tovix's relay only ({}); not using k7's",
                         own.text()));
    remove_relay_state_file();
    auto change = set_endpoint_relays(endpoint, std::vector<RelayEntry>{settings.own_entry}, settings);
    co_await std::move(change);
    auto waiting = wait_for_home_relay(endpoint, std::vector<RelayAddress>{own}, limit);
    // Not reached: the choice and the relays stay in place and only OursUnreached is reported.
    if (!co_await std::move(waiting)) {
      log::out_line(fmt::format("Tovix's relay not reached after {} s; still trying", whole_seconds(limit)));
      co_return fail(RelaySwitchError::Kind::OursUnreached);
    }
    co_return RelayChoice::Ours;
  }

  log::out_line("Relay chosen in the menu bar app: automatic (k7's first, Tovix's relay if they can't be reached)");
  auto k7 = k7_entries();
  // Without k7 entries the own relay is waited for, but the result is ignored and Automatic is
  // always returned.
  if (k7.empty()) {
    // An endpoint without preset relays leaves the own relay as the only one.
    auto change = set_endpoint_relays(endpoint, std::vector<RelayEntry>{settings.own_entry}, settings);
    co_await std::move(change);
    // Cleared because k7's relays were not removed by a fallback here.
    k7_relays_dropped() = false;
    auto waiting = wait_for_home_relay(endpoint, std::vector<RelayAddress>{own}, limit);
    (void)co_await std::move(waiting);
    co_return RelayChoice::Automatic;
  }
  auto change = set_endpoint_relays(endpoint, std::move(k7), settings);
  co_await std::move(change);
  k7_relays_dropped() = false;
  // Any of k7's addresses counts as reached.
  auto waiting = wait_for_home_relay(endpoint, k7_addresses(), limit);
  if (co_await std::move(waiting)) {
    log::out_line(fmt::format("k7's relays work; not using {}", own.text()));
    // The saved relay state is false when k7's relays carry the run. After a fallback it records
    // whether the own relay was reached.
    save_relay_state(false);
    co_return RelayChoice::Automatic;
  }
  // Drops every k7 address and keeps only the own entry.
  auto fallback = fall_back_to_own_relay(endpoint, FallbackPlan{settings.own_entry, k7_addresses()});
  co_await std::move(fallback);
  auto own_wait = wait_for_home_relay(endpoint, std::vector<RelayAddress>{own}, limit);
  bool reached = co_await std::move(own_wait);
  save_relay_state(reached);
  co_return RelayChoice::Automatic;
}

}  // namespace

// The guard is held across every awaited step below, so switches and the serve task's start-up
// steps never interleave.
asio::awaitable<SwitchResult> switch_relays(RelayChoice choice, std::optional<std::string> custom_address,
                                            std::optional<std::string> key) {
  auto locking = relay_lock().lock();
  auto guard = co_await std::move(locking);  // released on every path with the guard

  auto copied = relay_settings();
  // Without stored settings nothing is changed and ChoiceFromEnvironment is returned.
  if (!copied) co_return fail(RelaySwitchError::Kind::ChoiceFromEnvironment);
  auto endpoint = published_endpoint();
  if (!endpoint) co_return fail(RelaySwitchError::Kind::NotStarted);

  if (choice == RelayChoice::Custom) {
    // A missing custom address is checked as the empty string.
    auto address = check_relay_address(custom_address.value_or(""));
    if (!address) co_return fail(RelaySwitchError::Kind::BadAddress, address.error());
    auto checked_key = check_relay_key(key);
    if (!checked_key) co_return fail(RelaySwitchError::Kind::BadKey, checked_key.error());
    auto own = RelayAddress::parse(copied->own_entry.url);
    // A custom address naming the same server as the own relay is handled as choosing Ours, so the
    // given key is not used.
    if (own && same_relay_server(*address, *own)) {
      auto ours = switch_to_preset(*endpoint, *copied, RelayChoice::Ours);
      co_return co_await std::move(ours);
    }
    auto custom = switch_to_custom(*endpoint, *copied, *address, *checked_key);
    co_return co_await std::move(custom);
  }
  auto preset = switch_to_preset(*endpoint, *copied, choice);
  co_return co_await std::move(preset);
}

// Each error kind maps to exactly one outcome kind. The message is copied for every error and
// stays empty for kinds that carry none.
control::RelayChoiceOutcome relay_choice_outcome(const SwitchResult& result) {
  using K = control::RelayChoiceOutcome::Kind;
  control::RelayChoiceOutcome out;
  if (result) {
    out.kind = K::Applied;
    out.choice = *result;
    return out;
  }
  out.message = result.error().message;
  switch (result.error().kind) {
    case RelaySwitchError::Kind::ChoiceFromEnvironment: out.kind = K::RelaysFromEnvironment; break;
    case RelaySwitchError::Kind::NotStarted: out.kind = K::NotStarted; break;
    case RelaySwitchError::Kind::OursUnreached: out.kind = K::OursUnreached; break;
    case RelaySwitchError::Kind::BadAddress: out.kind = K::BadRelayUrl; break;
    case RelaySwitchError::Kind::CustomUnreached: out.kind = K::CustomUnreached; break;
    case RelaySwitchError::Kind::BadKey: out.kind = K::BadRelayKey; break;
    case RelaySwitchError::Kind::RestartNeeded: out.kind = K::RestartNeeded; break;
    case RelaySwitchError::Kind::SaveFailed: out.kind = K::SaveFailed; break;
  }
  return out;
}

asio::awaitable<void> start_up_fallback(endpoint::Endpoint endpoint, FallbackPlan plan) {
  auto locking = relay_lock().lock();
  auto guard = co_await std::move(locking);
  // A switch made earlier this run wins over the start-up fallback.
  if (!relays_chosen_this_run().load()) {
    auto fallback = fall_back_to_own_relay(endpoint, std::move(plan));
    co_await std::move(fallback);
  }
}

// Returns early after a switch this run, or when the start-up choice was Ours or Custom. Otherwise
// it saves the relay state before changing anything.
asio::awaitable<void> settle_relays_after_start(endpoint::Endpoint endpoint, RelaySetup setup) {
  auto locking = relay_lock().lock();
  auto guard = co_await std::move(locking);
  if (relays_chosen_this_run().load()) co_return;
  if (setup.choice == RelayChoice::Ours || setup.choice == RelayChoice::Custom) co_return;

  bool in_use = is_own_relay_in_use();
  bool dropped = k7_relays_dropped().load();
  save_relay_state(dropped || in_use);
  if (in_use && !dropped) {
    // Only when the relay in use is the one the plan keeps: a relay named in
    // TOVIX_RELAYS also counts as our own, and dropping the plan's other relays
    // would then take away the relay that carries this run.
    auto plan = fallback_plan(setup);
    auto home = connected_home_relay(endpoint);
    // Compares the connected relay's text with the plan entry's url as plain strings.
    if (plan && home && home->text() == plan->entry.url) {
      log::out_line(fmt::format("On {}; not using k7's for this run", plan->entry.url));
      for (const auto& address : plan->drop) endpoint.remove_relay(address);
      k7_relays_dropped() = true;
    }
  } else if (!in_use && !dropped && relay_fallback_state()) {
    // The last run's relay is preferred, then the fallback entry's url. If neither gives an
    // address, nothing is removed and the fallback record stays.
    std::optional<RelayAddress> drop = setup.last_run_relay;
    if (!drop && setup.fallback_entry) {
      if (auto parsed = RelayAddress::parse(setup.fallback_entry->url)) drop = *parsed;
    }
    if (drop) {
      log::out_line(fmt::format("k7's relays work; not using {}", drop->text()));
      endpoint.remove_relay(*drop);
      set_relay_fallback(std::nullopt);
    }
  }
}

asio::awaitable<void> watch_relay_status(endpoint::Endpoint endpoint) {
  auto statuses = endpoint.watch_home_relay_status();
  // Starts as connected, so a list with no connected relay at the start is logged as a loss at
  // once and sets the down-since time.
  bool was_connected = true;
  auto lost_at = HealthClock::now();
  auto list = *statuses.borrow_and_update();
  for (;;) {
    bool connected = std::any_of(list.begin(), list.end(), [](const endpoint::RelayStatus& s) {
      return s.state == endpoint::RelayState::connected;
    });
    if (connected && !was_connected) {
      // Whole seconds, truncated.
      auto gone = std::chrono::duration_cast<std::chrono::seconds>(HealthClock::now() - lost_at);
      log::out_line(fmt::format("Relay back after {} s.", gone.count()));
    } else if (!connected && was_connected) {
      lost_at = HealthClock::now();
      set_relay_down_since(lost_at);
      std::string detail;
      // Only the first failed relay that has an error supplies the detail; otherwise the log line
      // has none.
      for (const auto& s : list) {
        if (s.state == endpoint::RelayState::failed && s.error) {
          detail = fmt::format(" ({}: {})", s.url.text(), *s.error);
          break;
        }
      }
      log::out_line(fmt::format("Lost the relay{}; reconnecting.", detail));
    }
    was_connected = connected;
    auto next = statuses.changed();
    // A false result means the status stream ended, which ends the watcher.
    if (!co_await std::move(next)) co_return;
    list = *statuses.borrow_and_update();
  }
}

}  // namespace tovix::relays
