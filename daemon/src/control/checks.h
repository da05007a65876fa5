#pragma once
// The agent check object: the agents' flat check fields and their "agents" list,
// as the daemon's status answer carries it and `doctor` shows it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/status.h"

namespace tovix::control {

using agents::AgentState;

// What the check object needs of one agent.
struct AgentCheckSource {
  std::string id;
  std::string name;
  nlohmann::json sign_in_fields;  // merged into the top level when an object
  AgentState state = AgentState::checking;
  bool listed_when_missing = false;
  std::optional<nlohmann::json> status_json;
  std::string setup_url;
};

// The agent check object of these agents: their flat sign-in fields and "agents".
nlohmann::json local_checks_of(const std::vector<AgentCheckSource>& agents);
// The check object of every agent of the registry. Blocking.
nlohmann::json local_checks();

}  // namespace tovix::control
