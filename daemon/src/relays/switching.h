#pragma once
// Changing the running endpoint's relays: the user's switch through the control
// API, the fallback to the own relay when k7's relays can't be reached, the
// start-up steps of the serve task, and the watcher that logs a lost home relay.
#include <atomic>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "control/state.h"
#include "relays/settings.h"
#include "runtime/mutex.h"

namespace tovix::relays {

// Time limits of the relay steps; tests shorten them.
struct RelayTimings {
  // Every name resolution and wait for a home relay.
  std::chrono::milliseconds limit{15'000};
  // Between two looks at the home relay.
  std::chrono::milliseconds poll{200};
};
RelayTimings relay_timings();
void set_relay_timings(RelayTimings timings);

struct RelaySwitchError {
  enum class Kind {
    ChoiceFromEnvironment,
    NotStarted,
    OursUnreached,
    BadAddress,
    CustomUnreached,
    BadKey,
    RestartNeeded,
    SaveFailed,
  };
  Kind kind = Kind::NotStarted;
  std::string message;  // BadAddress, BadKey, SaveFailed
  bool operator==(const RelaySwitchError&) const = default;
};

// Held by switches and by the serve task's start-up relay steps.
runtime::AsyncMutex& relay_lock();
// Set once a switch applied a choice; the start-up relay steps then do nothing.
// Read and written under relay_lock.
std::atomic<bool>& relays_chosen_this_run();
// True while k7's relays were removed and only the own relay is left.
std::atomic<bool>& k7_relays_dropped();

boost::asio::awaitable<std::expected<RelayChoice, RelaySwitchError>> switch_relays(
    RelayChoice choice, std::optional<std::string> custom_address, std::optional<std::string> key);
// The control API's form of a switch's result.
control::RelayChoiceOutcome relay_choice_outcome(
    const std::expected<RelayChoice, RelaySwitchError>& result);

boost::asio::awaitable<void> fall_back_to_own_relay(endpoint::Endpoint endpoint, FallbackPlan plan);
boost::asio::awaitable<bool> wait_for_home_relay(endpoint::Endpoint endpoint,
                                                 std::vector<RelayAddress> addresses,
                                                 std::chrono::milliseconds limit);
boost::asio::awaitable<void> set_endpoint_relays(endpoint::Endpoint endpoint,
                                                 std::vector<RelayEntry> entries,
                                                 RelaySettings settings);
std::expected<void, RelaySwitchError> apply_relay_settings(const RelaySettings& settings);

// The serve task's fallback when its first wait found no home relay: under the
// lock, falls back unless a switch already chose the relays.
boost::asio::awaitable<void> start_up_fallback(endpoint::Endpoint endpoint, FallbackPlan plan);
boost::asio::awaitable<void> settle_relays_after_start(endpoint::Endpoint endpoint, RelaySetup setup);
// Logs when the home relay is lost and when it comes back; ends with the
// endpoint's status stream.
boost::asio::awaitable<void> watch_relay_status(endpoint::Endpoint endpoint);

// Clears both flags (for tests that run several daemons' worth of state).
void reset_relay_switch_state();

}  // namespace tovix::relays
