#include "antigravity/refusal.h"

namespace tovix::antigravity {

std::optional<agents::TurnsOff> current_antigravity_refusal() { return std::nullopt; }

i18n::Text refusal_text(agents::TurnsOff reason) {
  return i18n::Text(reason == agents::TurnsOff::ran_unasked ? T_AGY_RAN_UNASKED : T_AGY_HOOKS_NOT_LOADED);
}

}  // namespace tovix::antigravity
