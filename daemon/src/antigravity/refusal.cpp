#include "antigravity/refusal.h"

namespace tovix::antigravity {

std::optional<Refusal> current_antigravity_refusal() { return std::nullopt; }

std::string_view refusal_key(Refusal refusal) {
  return refusal == Refusal::ran_unasked ? "ranUnasked" : "hooksNotLoaded";
}

i18n::Text refusal_text(Refusal refusal) {
  return refusal == Refusal::ran_unasked ? i18n::Text(T_AGY_RAN_UNASKED) : i18n::Text(T_AGY_HOOKS_NOT_LOADED);
}

}  // namespace tovix::antigravity
