/*
 * Serialises the hub list's records into JSON. In a chat, each absent optional becomes null. A
 * project leaves out its absent kind and git remote, and nests the JSON of each of its chats in
 * list order.
 */
#include "hub/model.h"

#include <nlohmann/json.hpp>

namespace tovix::hub {
namespace {

template <typename T>
nlohmann::json or_null(const std::optional<T>& value) {
  // The value is converted through nlohmann's usual conversion for its type.
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json ChatSummary::to_json() const {
  return nlohmann::json{
      {"id", id},
      {"agent", agent},
      {"projectPath", project_path},
      {"title", title},
      {"model", or_null(model)},
      {"effort", or_null(effort)},
      {"createdAt", or_null(created_at)},
      {"lastActivityAt", or_null(last_activity_at)},
      {"isArchived", is_archived},
      {"archivedOnMac", archived_on_mac},
      {"state", state},
      {"inUseOnMac", in_use_on_mac},
      {"readOnly", or_null(read_only)},
      {"sendToHolder", send_to_holder},
      {"waitingOnMac", waiting_on_mac},
      {"source", source},
  };
}

nlohmann::json Project::to_json() const {
  nlohmann::json out{
      {"path", path},
      {"name", name.to_json()},
      {"lastActivityAt", or_null(last_activity_at)},
      {"chatCount", chat_count},
      {"runningCount", running_count},
      {"isArchived", is_archived},
  };
  // These keys are omitted when absent, unlike `lastActivityAt`, which becomes null.
  if (kind) out["kind"] = *kind;
  if (git_remote) out["gitRemote"] = *git_remote;
  // The list starts as an empty array, so a project with no chats still sends "chats": [].
  nlohmann::json list = nlohmann::json::array();
  for (const auto& chat : chats) list.push_back(chat.to_json());
  out["chats"] = std::move(list);
  return out;
}

}  // namespace tovix::hub
