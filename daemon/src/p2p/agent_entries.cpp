#include "p2p/agent_entries.h"

#include <string_view>

#include "hub/notices.h"

namespace tovix::p2p {
namespace {

// What the agent modules will report; until they land every agent counts as not
// installed. Claude Code and Codex stay on the phone's list when missing.
struct Facts {
  std::string_view id;
  bool listed_when_missing;
  std::vector<std::string_view> capabilities;
};

const Facts* facts_of(std::string_view id) {
  static const std::vector<Facts> facts{
      {"claude", true, {"images", "usage", "openInApp", "openTerminalInApp", "fork", "sendToHolder"}},
      {"codex", true, {"images", "usage", "openInApp", "continueInApp", "fork"}},
      {"cursor", false, {"images"}},
      {"antigravity", false, {}},
  };
  for (const auto& f : facts) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

}  // namespace

std::optional<json::Value> agent_entry_json(const agents::Agent& agent) {
  const Facts* facts = facts_of(agent.id());
  const bool installed = false;
  const bool listed_when_missing = facts ? facts->listed_when_missing : true;
  if (!installed && !listed_when_missing) return std::nullopt;

  json::Value capabilities = json::Value::array();
  if (facts) {
    for (auto word : facts->capabilities) capabilities.push_back(word);
  }
  json::Value entry = json::Value::object();
  entry["appChats"] = agent.has_app_chats();
  entry["capabilities"] = std::move(capabilities);
  entry["id"] = agent.id();
  entry["installed"] = installed;
  entry["name"] = agent.name();
  entry["problem"] = nullptr;
  entry["readOnlyNote"] = hub::open_on_mac_note(agent).to_json();
  entry["status"] = "notInstalled";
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
