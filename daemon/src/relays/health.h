#pragma once
// How long the Mac has been without a connected home relay, and the three-valued
// health that GET /status reports from it.
#include <chrono>
#include <optional>

namespace tovix::relays {

using HealthClock = std::chrono::steady_clock;

// How long without a home relay counts as unreachable.
inline constexpr std::chrono::seconds kRelayUnreachableAfter{15};

// Records the moment the home relay was last found missing (only ever set).
void set_relay_down_since(HealthClock::time_point when);
std::optional<HealthClock::time_point> relay_down_since();

// 2: a home relay is connected; 1: none, and at least 15 s since the recorded
// moment; 0: otherwise (no moment, or less than 15 s).
int relay_health(bool connected, std::optional<HealthClock::time_point> down_since,
                 HealthClock::time_point now);
// relay_health of the published endpoint and the record, at `now`.
int home_relay_health(HealthClock::time_point now = HealthClock::now());

// Forgets the record (for tests that run several daemons' worth of state).
void reset_relay_down_since();

}  // namespace tovix::relays
