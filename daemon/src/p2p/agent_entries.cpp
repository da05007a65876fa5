/*
 * Turns each agent into the phone's agent entry, reading its status once per entry. An agent that
 * is not installed is skipped unless it asks to be listed anyway. agent_entries collects the
 * remaining entries in the roster list's order.
 */
#include "p2p/agent_entries.h"

#include "agents/status.h"
#include "hub/notices.h"

namespace tovix::p2p {

std::optional<json::Value> agent_entry_json(const agents::Agent& agent) {
  const agents::AgentStatus status = agent.status();
  const bool installed = status.state != agents::AgentState::not_installed;
  // An uninstalled agent still gets an entry, with "installed" false, when listed_when_missing()
  // says so.
  if (!installed && !agent.listed_when_missing()) return std::nullopt;

  auto [state, problem] = agents::status_fields(status);
  json::Value capabilities = json::Value::array();
  for (auto& word : agent.capabilities()) capabilities.push_back(std::move(word));
  json::Value entry = json::Value::object();
  entry["appChats"] = agent.has_app_chats();
  entry["capabilities"] = std::move(capabilities);
  entry["id"] = agent.id();
  entry["installed"] = installed;
  entry["name"] = agent.name();
  entry["problem"] = std::move(problem);
  entry["readOnlyNote"] = hub::open_on_mac_note(agent).to_json();
  entry["status"] = std::move(state);
  // The key is present only when base() returns a value.
  if (auto base = agent.base()) entry["base"] = std::move(*base);
  return entry;
}

json::Value agent_entries(const std::vector<agents::AgentHandle>& list) {
  json::Value entries = json::Value::array();
  for (const auto& agent : list) {
    if (auto entry = agent_entry_json(*agent)) entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace tovix::p2p
