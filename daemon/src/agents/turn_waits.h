#pragma once
// Waits that a turn runner races against each other: each completes when its
// source is ready, and never when there is none (no deadline, a closed channel).
#include <chrono>
#include <optional>
#include <string>

#include "agents/hook_socket.h"
#include "runtime/mpsc.h"
#include "runtime/runtime.h"

namespace tovix::agents {

// Far enough to stand for "never" without overflowing the timer's arithmetic.
runtime::Task<void> never();
runtime::Task<void> sleep_until_opt(std::optional<std::chrono::steady_clock::time_point> when);
runtime::Task<void> hook_ready_or_never(runtime::Receiver<HookCall>* calls, bool open);
runtime::Task<void> lines_ready_or_never(runtime::Receiver<std::string>* lines, bool open);

}  // namespace tovix::agents
