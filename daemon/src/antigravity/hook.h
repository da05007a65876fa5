#pragma once
// The `antigravity-hook <EVENT>` subcommand that the Antigravity CLI runs for phone
// turns.
#include <string_view>

namespace tovix::antigravity {

// Answers one hook call; returns the process's exit status.
int antigravity_hook_main(std::string_view event);

}  // namespace tovix::antigravity
