/*
 * Keeps, in one process-wide PhoneTurnsSwitch, the reason Cursor phone turns were turned off;
 * turning off logs the reason and hands the switch the self-test record's path, and block_text
 * picks the phone's message.
 */
#include "cursor/phone_turns.h"

#include "agents/child_turn.h"
#include "log/log.h"
#include "state/home.h"

namespace tovix::cursor {
namespace {

agents::PhoneTurnsSwitch& phone_turns() {
  static agents::PhoneTurnsSwitch turns;
  return turns;
}

}  // namespace

std::optional<agents::TurnsOff> cursor_phone_turns_block() { return phone_turns().reason(); }

void turn_off_cursor_phone_turns(agents::TurnsOff problem) {
  log::err("{}[cursor] phone turns turned off: {}\n", log::log_timestamp(), block_text(problem).to_string());
  phone_turns().turn_off(problem, state::home_dir() / "cursor-self-test.json");
}

void clear_cursor_phone_turns_for_tests() { phone_turns().reset(); }

i18n::Text block_text(agents::TurnsOff reason) {
  // Every reason other than ran_unasked shows the hooks-not-loaded text.
  return i18n::Text(reason == agents::TurnsOff::ran_unasked ? T_CURSOR_RAN_UNASKED : T_CURSOR_HOOKS_NOT_LOADED);
}

}  // namespace tovix::cursor
