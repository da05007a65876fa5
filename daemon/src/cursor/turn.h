#pragma once
// One Cursor phone turn (or the hook self-test): one run of `cursor-agent -p
// --output-format stream-json --force` in the chat's folder. `--force` lets the
// CLI act without its own prompts, so everything is gated by the plugin's hooks:
// the runner binds the turn's hook socket, answers each hook call
// (cursor/approvals.h), turns each output line into turn events
// (cursor/stream.h), watches for a terminal that opens the chat meanwhile, and
// stops the turn itself when the hooks aren't obeyed.
//
// The chat's own settings and Cursor's default model, which the run changes, are
// saved before the spawn and put back after the child is gone
// (cursor/restore.h), on every path after the spawn was tried.
//
// The child leads a process group of its own; every signal goes to the group.
// The runner is one task and resumes on the caller's executor; the shared
// agents::ChildTurn is how the session's interrupt and close reach it.
#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "cursor/turn_records.h"
#include "runtime/runtime.h"

namespace tovix::cursor {

// The time limits of the runner; tests shorten them.
struct CursorTurnLimits {
  using Duration = std::chrono::steady_clock::duration;
  Duration elsewhere_tick = std::chrono::seconds(3);  // the open-elsewhere check's interval
  Duration exit_wait = std::chrono::seconds(3);       // for the child after the loop ended
  Duration stderr_wait = std::chrono::seconds(1);
};
CursorTurnLimits& cursor_turn_limits();

// The prompt of a turn with images and nothing (or only white space) to say.
inline constexpr std::string_view kSeeAttachedImage = "See the attached image.";

// The arguments of a turn, in order; the prompt is the last one.
std::vector<std::string> cursor_turn_args(const CursorTurnRequest& request);

// Runs one turn; the start error text when it couldn't start ("Tovix couldn't
// start its Cursor hook: …", "Tovix couldn't start Cursor: …", or the settings
// step's failure).
runtime::Task<std::expected<CursorTurnOutcome, std::string>> run_cursor_turn(CursorTurnRequest request);

}  // namespace tovix::cursor
