#include "antigravity/hook.h"

#include "log/log.h"

namespace tovix::antigravity {

int antigravity_hook_main(std::string_view event) {
  // Phone turns with Antigravity are not part of this build yet: say so rather
  // than give an answer the daemon can't stand behind.
  log::err("{}error: the Antigravity hook isn't available in this build yet (event {})\n",
           log::log_timestamp(), event);
  return 1;
}

}  // namespace tovix::antigravity
