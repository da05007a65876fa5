#pragma once
// Opening a chat in an agent's desktop app: the app's link goes to the Mac's
// `open -g` (found on PATH, so tests stand one in; at most 10 s, then it is
// killed with its process group), then the caller's test of whether the app
// has taken the chat runs on the blocking pool, 20 times at most, each check
// followed by a 500 ms wait: the app is given 10 s in all. Runs on the
// caller's task.
#include <chrono>
#include <functional>
#include <string>

#include "runtime/runtime.h"
#include "runtime/time.h"

namespace tovix::agents {

struct OpenInAppLimits {
  std::chrono::steady_clock::duration open_wait = std::chrono::seconds(10);
  int checks = 20;
  std::chrono::steady_clock::duration check_interval = std::chrono::milliseconds(500);
  // Makes the wait after a check; tests put a clock of their own here.
  std::function<runtime::Task<void>(std::chrono::steady_clock::duration)> wait = runtime::sleep_for;
};

// `open -g {link}` exited with status 0 within the limit.
runtime::Task<bool> open_link_in_background(std::string link, std::chrono::steady_clock::duration limit);

// Opens the link, then asks `taken` (blocking; an exception counts as not
// taken) until it answers true. False when `open` failed or no check found
// the chat taken.
runtime::Task<bool> open_in_app_and_wait(std::string link, std::function<bool()> taken, OpenInAppLimits limits);

}  // namespace tovix::agents
