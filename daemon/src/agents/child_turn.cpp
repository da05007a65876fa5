/*
 * Stops a turn that runs as a child process, first with SIGINT and then, after a wait, with
 * SIGKILL to its whole group. Also keeps the switch that records why phone turns are off.
 * ChildTurn and the switch each guard their shared field with a mutex.
 */
#include "agents/child_turn.h"

#include <csignal>
#include <system_error>

#include "platform/process.h"
#include "runtime/time.h"

namespace tovix::agents {

ChildTurn::ChildTurn() : wake(std::uint64_t{0}) {}

void ChildTurn::interrupt() {
  interrupt_requested = true;
  // Each bump changes the watched value, so a turn waiting on wake sees a change on every
  // interrupt.
  wake.send_modify([](std::uint64_t& n) { ++n; });
  signal_group(SIGINT);
}

void ChildTurn::signal_group(int sig) {
  std::lock_guard lock(mutex);
  // Group ids of 0 or below are never signalled, and a failed send is ignored.
  if (process_group && *process_group > 0) (void)platform::signal_process_group(*process_group, sig);
}

runtime::Task<void> wait_turn_stopped(std::shared_ptr<ChildTurn> turn, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls turn_running every 50 ms; a zero limit returns without sleeping.
  while (turn->turn_running.load() && std::chrono::steady_clock::now() < deadline) {
    co_await runtime::sleep_for(std::chrono::milliseconds(50));
  }
}

runtime::Task<void> stop_child_turn(std::shared_ptr<ChildTurn> turn, std::chrono::steady_clock::duration interrupt_wait,
                                    std::chrono::steady_clock::duration kill_wait) {
  turn->interrupt();
  co_await wait_turn_stopped(turn, interrupt_wait);
  // SIGKILL is sent even if the turn already stopped, but signal_group sends nothing once
  // process_group is empty.
  turn->signal_group(SIGKILL);
  co_await wait_turn_stopped(turn, kill_wait);
}

std::optional<TurnsOff> PhoneTurnsSwitch::reason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

void PhoneTurnsSwitch::turn_off(TurnsOff reason, const std::filesystem::path& self_test_record) {
  {
    std::lock_guard lock(mutex_);
    reason_ = reason;
  }
  std::error_code ignored;
  // The reason is stored first; any error from removing the record, including its absence, is
  // ignored.
  std::filesystem::remove(self_test_record, ignored);
}

void PhoneTurnsSwitch::reset() {
  std::lock_guard lock(mutex_);
  reason_.reset();
}

}  // namespace tovix::agents
