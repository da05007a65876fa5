#pragma once
// The `cursor-hook <EVENT>` subcommand that Cursor runs for phone turns.
#include <string_view>

namespace tovix::cursor {

// Answers one hook call; returns the process's exit status.
int cursor_hook_main(std::string_view event);

}  // namespace tovix::cursor
