#pragma once
// Inside the hub index: the scan itself and the process-wide sets it publishes
// (hub/index.h has the contract).
#include <set>
#include <string>
#include <unordered_set>

#include "hub/index.h"

namespace tovix::hub {

// One scan of all agents (see hub/index.h); never null. Blocking; no lock held.
HubIndexHandle scan_agents();
// The last index stored, without scanning; null before the first scan.
HubIndexHandle last_index();
// Replaces the process-wide ambiguous-chat and unanswered-agent sets.
void publish_index_sets(std::unordered_set<std::string> ambiguous, std::set<std::string> unanswered);

}  // namespace tovix::hub
