#include "cursor/phone_turns.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "log/log.h"
#include "state/home.h"

namespace tovix::cursor {
namespace {

struct Block {
  std::mutex mutex;
  std::optional<agents::TurnsOff> reason;
};

Block& block() {
  static Block state;
  return state;
}

}  // namespace

std::optional<agents::TurnsOff> cursor_phone_turns_block() {
  std::lock_guard lock(block().mutex);
  return block().reason;
}

void turn_off_cursor_phone_turns(agents::TurnsOff problem) {
  log::err("{}[cursor] phone turns turned off: {}\n", log::log_timestamp(), block_text(problem).to_string());
  {
    std::lock_guard lock(block().mutex);
    block().reason = problem;
  }
  std::error_code ignored;
  std::filesystem::remove(state::home_dir() / "cursor-self-test.json", ignored);
}

void clear_cursor_phone_turns_for_tests() {
  std::lock_guard lock(block().mutex);
  block().reason.reset();
}

i18n::Text block_text(agents::TurnsOff reason) {
  return i18n::Text(reason == agents::TurnsOff::ran_unasked ? T_CURSOR_RAN_UNASKED : T_CURSOR_HOOKS_NOT_LOADED);
}

}  // namespace tovix::cursor
