#pragma once
// Waits that a turn runner races against each other: each completes when its
// source is ready, and never when there is none (no deadline, a closed channel).
#include <chrono>
#include <optional>
#include <random>
#include <span>
#include <string>

#include "runtime/mpsc.h"
#include "runtime/runtime.h"
#include "runtime/time.h"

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

// Whether a timed source is ready at `now`: the interval's next tick has come
// (its tick() then completes at once and takes it), or the deadline has passed
// (never without one).
bool is_due(const runtime::Interval& interval, std::chrono::steady_clock::time_point now);
bool is_due(std::optional<std::chrono::steady_clock::time_point> deadline, std::chrono::steady_clock::time_point now);

// Which of a turn's sources that are ready now to take first (`ready` is
// indexed by the runner's own source numbers), checked in an order that starts
// at random so that none is favoured: a child that floods its output can't hold
// off the timers, nor a timer the output. None when no source is ready (the
// runner then races them all).
std::optional<int> pick_ready_source(std::minstd_rand& random, std::span<const bool> ready);

}  // namespace tovix::agents
