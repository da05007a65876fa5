#pragma once
// Starting a short Claude Code run of the daemon's own (the usage run, the
// relay run): the child with piped standard input and output, standard error
// discarded, in a process group of its own and killed when its handle goes;
// then its first input written whole. A start that fails half-way kills the
// child's group before the handle goes, which kills and reaps the child.
#include <expected>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "runtime/runtime.h"
#include "transport/child_io.h"

namespace tovix::claude {

struct OneShotRun {
  platform::Child child;
  transport::Descriptor in;   // non-blocking
  transport::Descriptor out;
};

struct OneShotFailure {
  bool spawned = false;  // false: the child didn't start
  std::string message;   // the system's error text, "no stdin" or "no stdout"
};

runtime::Task<std::expected<OneShotRun, OneShotFailure>> start_one_shot(platform::Command command,
                                                                        std::string input);

}  // namespace tovix::claude
