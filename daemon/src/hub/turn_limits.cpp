/*
 * Keeps the turn engine's limits in one function-local SharedValue that turn_limits reads and
 * set_turn_limits replaces.
 */
#include "hub/turn_limits.h"

#include "util/shared_value.h"

namespace tovix::hub {
namespace {

util::SharedValue<TurnLimits>& slot() {
  static util::SharedValue<TurnLimits> limits;
  return limits;
}

}  // namespace

TurnLimits turn_limits() { return slot().get(); }

void set_turn_limits(const TurnLimits& limits) { slot().set(limits); }

}  // namespace tovix::hub
