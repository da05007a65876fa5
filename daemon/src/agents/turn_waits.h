#pragma once
// Waits that a turn runner races against each other: each completes when its
// source is ready, and never when there is none (no deadline, a closed channel).
#include <chrono>
#include <optional>
#include <random>
#include <string>

#include "runtime/mpsc.h"
#include "runtime/runtime.h"

namespace tovix::agents {

// Far enough to stand for "never" without overflowing the timer's arithmetic.
runtime::Task<void> never();
runtime::Task<void> sleep_until_opt(std::optional<std::chrono::steady_clock::time_point> when);
// The receiver's next value (left in it), or never when `open` is false.
template <class T>
runtime::Task<void> ready_or_never(runtime::Receiver<T>* receiver, bool open) {
  if (open) {
    co_await receiver->ready();
  } else {
    co_await never();
  }
}

// Which of a turn's three sources that are ready now to take first (0 the
// agent's lines, 1 the hook calls, 2 the wake-up: the runners number their
// sources the same way), checked in an order that starts at random so that
// none is favoured; none when no source is ready.
std::optional<int> pick_ready_source(std::minstd_rand& random, bool line_ready, bool hook_ready, bool wake_ready);

}  // namespace tovix::agents
