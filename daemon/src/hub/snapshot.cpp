#include "hub/snapshot.h"

namespace tovix::hub {

// No agent lists its chats yet, so the index is ready at once and empty.
std::shared_ptr<const HubSnapshot> build_hub_snapshot(bool /*include_archived*/) {
  return std::make_shared<const HubSnapshot>();
}

std::vector<Project> clone_projects(const std::vector<Project>& projects) { return projects; }

}  // namespace tovix::hub
