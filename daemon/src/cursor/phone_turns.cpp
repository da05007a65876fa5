#include "cursor/phone_turns.h"

namespace tovix::cursor {

std::optional<PhoneTurnsBlock> cursor_phone_turns_block() { return std::nullopt; }

std::string_view block_key(PhoneTurnsBlock block) {
  return block == PhoneTurnsBlock::ran_unasked ? "ranUnasked" : "hooksNotLoaded";
}

i18n::Text block_text(PhoneTurnsBlock block) {
  return block == PhoneTurnsBlock::ran_unasked ? i18n::Text(T_CURSOR_RAN_UNASKED) : i18n::Text(T_CURSOR_HOOKS_NOT_LOADED);
}

}  // namespace tovix::cursor
