#include "control/checks.h"

#include "agents/agent.h"

namespace tovix::control {

using nlohmann::json;

namespace {

// What the check object knows of an agent of the registry. The agents' install and
// sign-in checks are not part of the registry yet, so every agent reads as still
// being checked, with no flat fields and no setup page.
AgentCheckSource check_source_of(const agents::Agent& agent) {
  AgentCheckSource source;
  source.id = agent.id();
  source.name = agent.name();
  source.sign_in_fields = json::object();
  source.state = AgentState::Checking;
  return source;
}

}  // namespace

std::string_view agent_state_name(AgentState state) {
  switch (state) {
    case AgentState::Ready: return "ready";
    case AgentState::Checking: return "checking";
    case AgentState::NotInstalled: return "notInstalled";
    case AgentState::SignedOut: return "signedOut";
    case AgentState::Unsure: return "unsure";
    case AgentState::Problem: return "problem";
  }
  return "checking";
}

json local_checks_of(const std::vector<AgentCheckSource>& agents) {
  json result = json::object();
  json entries = json::array();
  for (const auto& agent : agents) {
    if (agent.sign_in_fields.is_object()) {
      for (auto it = agent.sign_in_fields.begin(); it != agent.sign_in_fields.end(); ++it) {
        result[it.key()] = it.value();
      }
    }
    if (agent.state == AgentState::NotInstalled && !agent.listed_when_missing) continue;
    json entry;
    if (agent.status_json && agent.status_json->is_object()) {
      entry = *agent.status_json;
    } else {
      entry = json{{"id", agent.id}, {"name", agent.name}};
    }
    entry["status"] = agent_state_name(agent.state);
    entry["install"] = agent.setup_url;
    entries.push_back(std::move(entry));
  }
  result["agents"] = std::move(entries);
  return result;
}

json local_checks() {
  std::vector<AgentCheckSource> sources;
  for (const auto& agent : agents::all_agents()) {
    if (agent) sources.push_back(check_source_of(*agent));
  }
  return local_checks_of(sources);
}

}  // namespace tovix::control
