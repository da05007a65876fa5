#include "hub/turn_limits.h"

#include <mutex>

namespace tovix::hub {
namespace {

struct LimitsSlot {
  std::mutex mutex;
  TurnLimits limits;
};
LimitsSlot& slot() {
  static LimitsSlot limits;
  return limits;
}

}  // namespace

TurnLimits turn_limits() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  return s.limits;
}

void set_turn_limits(const TurnLimits& limits) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  s.limits = limits;
}

}  // namespace tovix::hub
