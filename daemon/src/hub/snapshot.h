#pragma once
// The hub snapshot: the projects and chats of all agents as the phone's list
// shows them, built from the agents' own files.
#include <memory>
#include <vector>

#include "hub/model.h"

namespace tovix::hub {

struct HubSnapshot {
  std::vector<Project> projects;  // in display order
};

// Builds the snapshot (blocking); `include_archived` adds archived projects
// and chats. Null when no index of the agents' chats is available in time.
std::shared_ptr<const HubSnapshot> build_hub_snapshot(bool include_archived);

// An independent copy of a snapshot's projects, in the same order.
std::vector<Project> clone_projects(const std::vector<Project>& projects);

}  // namespace tovix::hub
