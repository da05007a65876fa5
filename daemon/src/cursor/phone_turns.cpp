#include "cursor/phone_turns.h"

namespace tovix::cursor {

std::optional<agents::TurnsOff> cursor_phone_turns_block() { return std::nullopt; }

i18n::Text block_text(agents::TurnsOff reason) {
  return i18n::Text(reason == agents::TurnsOff::ran_unasked ? T_CURSOR_RAN_UNASKED : T_CURSOR_HOOKS_NOT_LOADED);
}

}  // namespace tovix::cursor
