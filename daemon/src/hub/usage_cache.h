#pragma once
// The usage windows that agent sessions report while a phone turn runs, kept
// per agent with the time they came in, so that the phone's usage answer can
// show them without asking the agent again. One process-wide map under its own
// mutex, held only for the copy or update; any thread.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "hub/usage.h"

namespace tovix::hub {

struct StoredUsage {
  UsageLimit window;
  std::chrono::system_clock::time_point stored_at;
};

// Keeps the window for the agent, stamped now; a window of the same name
// replaces the one stored before.
void store_turn_usage(std::string_view agent_id, UsageLimit window);
// The windows stored for the agent, in the order they first came in.
std::vector<StoredUsage> turn_usage(std::string_view agent_id);

}  // namespace tovix::hub
