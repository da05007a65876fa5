#pragma once
// The agents whose phone turns each run as a child process of its own, leading
// its own process group (the Cursor and Antigravity CLIs): how a session reaches
// the turn it runs (owned by the session, shared with the running turn, which
// outlives neither), how it stops it, and the switch that turns the agent's
// phone turns off. Any thread.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "agents/status.h"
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

// Whether such an agent's phone turns are off, and why: set by the first turn
// (or self-test) that found its hooks not obeyed, kept until the daemon exits.
// Any thread.
class PhoneTurnsSwitch {
 public:
  // None while phone turns are on.
  std::optional<TurnsOff> reason() const;
  // Turns them off for `reason` (a later call replaces it) and deletes the
  // agent's self-test record, so that the first send after a restart runs the
  // self-test again.
  void turn_off(TurnsOff reason, const std::filesystem::path& self_test_record);
  // Tests only: phone turns on again.
  void reset();

 private:
  mutable std::mutex mutex_;
  std::optional<TurnsOff> reason_;
};

}  // namespace tovix::agents
