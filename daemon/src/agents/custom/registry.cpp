/*
 * Every query answers an empty list or a null handle, and reset_engine_caches does nothing.
 */
#include "agents/custom/registry.h"

namespace tovix::agents {

std::vector<AgentHandle> custom_agents() { return {}; }

AgentHandle custom_agent_by_id(std::string_view) { return nullptr; }

std::vector<std::filesystem::path> custom_agent_data_folders() { return {}; }

void reset_engine_caches() {}

}  // namespace tovix::agents
