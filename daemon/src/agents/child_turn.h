#pragma once
// How a session reaches the turn it runs as a child process of its own (the
// Cursor and Antigravity CLIs: one process per phone turn, leading its own
// process group): owned by the session, shared with the running turn, which
// outlives neither. Any thread.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/runtime.h"
#include "runtime/watch.h"

namespace tovix::agents {

struct ChildTurn {
  ChildTurn();
  // Interrupt and close bump it; the running turn signals its group on each change.
  runtime::WatchSender<std::uint64_t> wake;
  std::mutex mutex;                    // guards process_group
  std::optional<pid_t> process_group;  // the child's (it leads it), from just after the spawn until it is reaped
  std::atomic<bool> turn_running{false};
  std::atomic<bool> interrupt_requested{false};

  // Sets interrupt_requested, wakes the turn and sends SIGINT to the group when
  // a child runs.
  void interrupt();
  // `sig` to the child's group when a child runs.
  void signal_group(int sig);
};

// Waits until no turn runs, at most `limit` (checked every 50 ms).
runtime::Task<void> wait_turn_stopped(std::shared_ptr<ChildTurn> turn, std::chrono::steady_clock::duration limit);

// A session's close of its running turn: interrupt it, give it `interrupt_wait`
// to end, then SIGKILL its group and wait at most `kill_wait`.
runtime::Task<void> stop_child_turn(std::shared_ptr<ChildTurn> turn, std::chrono::steady_clock::duration interrupt_wait,
                                    std::chrono::steady_clock::duration kill_wait);

}  // namespace tovix::agents
