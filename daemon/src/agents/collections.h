#pragma once
// Small walks over lists, sets and JSON arrays that the agents and the hub
// share: single passes in list order, no sorting. "First" always means in the
// order of the list given. None of them touches shared state; the file tests
// block.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agents/agent.h"
#include "json/value.h"
#include "model/model.h"

namespace tovix::agents {

// Adds each object's "uuid" when it is a text.
void collect_uuids(const std::vector<json::Value>& objects, ChatIdSet& out);
// For each entry whose "message"."content" is an array, adds the "id" of each
// item that has a text one.
void collect_content_ids(const std::vector<json::Value>& entries, ChatIdSet& out);
// Adds every element that is a text.
void collect_json_strings(const json::Value& array, ChatIdSet& out);
// Adds the id of every chat of every list.
void collect_chat_ids(const std::vector<const std::vector<model::ChatSummary>*>& lists, ChatIdSet& out);
// Moves each found id that is also asked into the result, with the holder byte 1
// (a terminal); the others are dropped.
void collect_open_chat_ids(ChatIdSet found, const ChatIdSet& asked, OpenChats& out);

// The first text of the list that the set doesn't hold.
std::optional<std::string> first_not_in_set(const std::vector<std::string>& list, const ChatIdSet& set);
// The first chat of the projects (in order) whose id isn't a key of the map.
template <class Map>
std::optional<model::ChatSummary> first_chat_not_in_set(const std::vector<model::Project>& projects, const Map& map) {
  for (const auto& project : projects) {
    for (const auto& chat : project.chats) {
      if (!map.contains(chat.id)) return chat;
    }
  }
  return std::nullopt;
}
// Among the desktop chats of `folder` that aren't archived and whose id isn't a
// key of the map, the one with the greatest "lastActivityAt" (none ranks
// lowest; on a tie the later one wins).
template <class Map>
std::optional<model::ChatSummary> newest_desktop_chat(const std::vector<model::ChatSummary>& chats,
                                                    std::string_view folder, const Map& map) {
  const model::ChatSummary* best = nullptr;
  for (const auto& chat : chats) {
    if (chat.source != "desktop" || chat.is_archived || chat.project_path != folder || map.contains(chat.id)) continue;
    if (!best || chat.last_activity_at >= best->last_activity_at) best = &chat;
  }
  if (!best) return std::nullopt;
  return *best;
}
// A copy of each message under its id; a later one with the same id wins.
void index_messages_by_id(const std::vector<model::Message>& messages,
                          std::unordered_map<std::string, model::Message>& out);

// A new path whose text is the path's text with `suffix` appended.
std::filesystem::path path_with_suffix(const std::filesystem::path& path, std::string_view suffix);
// The rollout file itself when it is a regular file, else "{path}.zst" when
// that is one.
std::optional<std::filesystem::path> zst_path(const std::filesystem::path& rollout);
// The path with each suffix appended in turn; the first whose metadata can be read.
std::optional<std::filesystem::path> first_existing_variant(const std::filesystem::path& path,
                                                            const std::vector<std::string>& suffixes);

// For each name, the text recorded for it as a JSON string, or null.
std::vector<std::pair<std::string, json::Value>> model_value_pairs(
    const std::vector<std::string>& names, const std::vector<std::pair<std::string, std::string>>& records);
// Each entry as "  {}: {}" (the key as a JSON string, the value already JSON text).
std::vector<std::string> format_indented_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);
// Each entry as "{}:{}" (the key as a JSON string, the value already JSON text).
std::vector<std::string> format_colon_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace tovix::agents
