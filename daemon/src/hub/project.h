#pragma once
// One project of the hub list, built from the chats of its group.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/model.h"

namespace tovix::hub {

// (project path, archive time in ms): an archive entry that no longer holds.
using StaleArchive = std::pair<std::string, std::int64_t>;

// The project of one group (`key` as group_key gives it): its chats newest first
// (a stable sort; chats without a time last), its name (the first Named group
// name, else the key's last path component, else the key; the four-language
// "Chats" for the key "chats"), and its counts and times. An archive entry of
// `archived_projects` holds while `is_archived` says so; one that no longer
// holds is appended to `stale` for the caller to remove. An archived project
// is returned only with `include_archived`. Pure apart from that test; any thread.
std::optional<model::Project> build_project(std::string key, std::vector<model::ChatSummary> chats,
                                     const std::map<std::string, std::int64_t>& archived_projects,
                                     const std::map<std::string, std::optional<std::string>>& git_remotes,
                                     std::vector<StaleArchive>& stale, bool include_archived);

}  // namespace tovix::hub
