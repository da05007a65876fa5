#include "cursor/hook.h"

#include "log/log.h"

namespace tovix::cursor {

int cursor_hook_main(std::string_view event) {
  // Phone turns with Cursor are not part of this build yet: say so rather than
  // give an answer the daemon can't stand behind.
  log::err("{}error: the Cursor hook isn't available in this build yet (event {})\n",
           log::log_timestamp(), event);
  return 1;
}

}  // namespace tovix::cursor
