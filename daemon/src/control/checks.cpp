/*
 * Builds the agent check object: local_checks takes an AgentCheckSource from each non-null agent
 * of the roster, and local_checks_of folds a list of sources into one object that holds every
 * agent's sign-in fields at the top level and an "agents" array of per-agent entries.
 */
#include "control/checks.h"

#include "agents/agent.h"
#include "roster/roster.h"

namespace tovix::control {

using Json = nlohmann::json;

namespace {

// What the check object needs of an agent of the registry. Blocking: the agent
// looks for its program and reads its cached checks.
AgentCheckSource check_source_of(const agents::Agent& agent) {
  AgentCheckSource source;
  source.id = agent.id();
  source.name = agent.name();
  source.sign_in_fields = agent.sign_in_fields();
  source.state = agent.status().state;
  source.listed_when_missing = agent.listed_when_missing();
  source.status_json = agent.status_json();
  source.setup_url = agent.setup_url();
  return source;
}

}  // namespace

Json local_checks_of(const std::vector<AgentCheckSource>& agents) {
  Json result = Json::object();
  Json entries = Json::array();
  for (const auto& agent : agents) {
    if (agent.sign_in_fields.is_object()) {
      // Fields merge in list order, so a key that two agents share keeps the later agent's value;
      // this runs before the skip below, so a not-installed agent that isn't listed still adds its
      // fields.
      for (auto it = agent.sign_in_fields.begin(); it != agent.sign_in_fields.end(); ++it) {
        result[it.key()] = it.value();
      }
    }
    if (agent.state == AgentState::not_installed && !agent.listed_when_missing) continue;
    Json entry;
    if (agent.status_json && agent.status_json->is_object()) {
      entry = *agent.status_json;
    } else {
      entry = Json{{"id", agent.id}, {"name", agent.name}};
    }
    // These two keys always overwrite any "status" or "install" that status_json carried.
    entry["status"] = agents::state_name(agent.state);
    entry["install"] = agent.setup_url;
    entries.push_back(std::move(entry));
  }
  // Assigned after every merge, so it replaces any sign-in field that is itself named "agents".
  result["agents"] = std::move(entries);
  return result;
}

Json local_checks() {
  std::vector<AgentCheckSource> sources;
  for (const auto& agent : roster::all_agents()) {
    if (agent) sources.push_back(check_source_of(*agent));
  }
  return local_checks_of(sources);
}

}  // namespace tovix::control
