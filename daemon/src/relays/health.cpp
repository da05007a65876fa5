/*
 * Keeps one process-wide moment when the home relay was last found missing, guarded by a mutex,
 * and turns it into the 0/1/2 health value. home_relay_health combines that moment with whether
 * the published endpoint has a connected home relay. Until remember_relay_setup publishes an
 * endpoint, the health is never 2.
 */
#include "relays/health.h"

#include <mutex>

#include "relays/settings.h"

namespace tovix::relays {

namespace {

struct DownSince {
  std::mutex mutex;
  std::optional<HealthClock::time_point> when;
};

DownSince& down_since() {
  static DownSince d;
  return d;
}

}  // namespace

void set_relay_down_since(HealthClock::time_point when) {
  auto& d = down_since();
  std::lock_guard lock(d.mutex);
  d.when = when;
}

std::optional<HealthClock::time_point> relay_down_since() {
  auto& d = down_since();
  std::lock_guard lock(d.mutex);
  return d.when;
}

void reset_relay_down_since() {
  auto& d = down_since();
  std::lock_guard lock(d.mutex);
  d.when.reset();
}

int relay_health(bool connected, std::optional<HealthClock::time_point> since,
                 HealthClock::time_point now) {
  // A connection wins even when an old down moment is still recorded, since nothing here clears
  // it.
  if (connected) return 2;
  // Whole seconds: 14.9 s still counts as 14.
  if (since && std::chrono::duration_cast<std::chrono::seconds>(now - *since) >= kRelayUnreachableAfter) {
    return 1;
  }
  return 0;
}

int home_relay_health(HealthClock::time_point now) {
  auto endpoint = published_endpoint();
  // No published endpoint counts as not connected.
  bool connected = endpoint && connected_home_relay(*endpoint).has_value();
  return relay_health(connected, relay_down_since(), now);
}

}  // namespace tovix::relays
