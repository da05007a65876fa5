/*
 * Single-pass collectors that add ids from JSON entries or chat lists to a set, plus lookups of
 * path variants and formatters of key/value lines. Each helper reads only its arguments and writes
 * only its output, skipping malformed items instead of failing.
 */
#include "agents/collections.h"

#include <algorithm>
#include <system_error>

#include "util/text.h"

namespace tovix::agents {
namespace fs = std::filesystem;

namespace {
const json::Value* text_member(const json::Value& object, const char* key) {
  // Non-objects, missing members and non-string members all yield nullptr, so callers skip them
  // alike.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &*it : nullptr;
}

bool regular_file(const fs::path& path) {
  // A missing path or an unreadable one counts as not a regular file instead of throwing.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}
}  // namespace

void collect_uuids(const std::vector<json::Value>& objects, ChatIdSet& out) {
  for (const auto& object : objects) {
    // The ids go into a set, so a repeated uuid adds nothing.
    if (const auto* uuid = text_member(object, "uuid")) out.insert(uuid->get<std::string>());
  }
}

void collect_content_ids(const std::vector<json::Value>& entries, ChatIdSet& out) {
  for (const auto& entry : entries) {
    // Each level is checked in turn: the entry must be an object, "message" an object and
    // "content" an array; any mismatch skips the whole entry.
    if (!entry.is_object()) continue;
    auto message = entry.find("message");
    if (message == entry.end() || !message->is_object()) continue;
    auto content = message->find("content");
    if (content == message->end() || !content->is_array()) continue;
    for (const auto& item : *content) {
      if (const auto* id = text_member(item, "id")) out.insert(id->get<std::string>());
    }
  }
}

void collect_json_strings(const json::Value& array, ChatIdSet& out) {
  if (!array.is_array()) return;
  for (const auto& element : array) {
    if (element.is_string()) out.insert(element.get<std::string>());
  }
}

void collect_chat_ids(const std::vector<const std::vector<model::ChatSummary>*>& lists, ChatIdSet& out) {
  for (const auto* list : lists) {
    for (const auto& chat : *list) out.insert(chat.id);
  }
}

void collect_open_chat_ids(ChatIdSet found, const ChatIdSet& asked, OpenChats& out) {
  for (auto& id : found) {
    // Only ids present in both sets are added, each with holder::kTerminal.
    if (asked.contains(id)) out.emplace(id, holder::kTerminal);
  }
}

std::optional<std::string> first_not_in_set(const std::vector<std::string>& list, const ChatIdSet& set) {
  for (const auto& text : list) {
    // Returns a copy of the first missing text; an empty list, or one whose texts are all in the
    // set, gives none.
    if (!set.contains(text)) return text;
  }
  return std::nullopt;
}

void index_messages_by_id(const std::vector<model::Message>& messages,
                          std::unordered_map<std::string, model::Message>& out) {
  // insert_or_assign lets a later message replace an earlier one: for ids a, b, a the map holds
  // two entries, and "a" maps to the third message.
  for (const auto& message : messages) out.insert_or_assign(message.id, message);
}

fs::path path_with_suffix(const fs::path& path, std::string_view suffix) {
  // Appends to the native text rather than replacing the extension, so "log.jsonl" with ".zst"
  // becomes "log.jsonl.zst", not "log.zst".
  std::string text = path.native();
  text += suffix;
  return fs::path(std::move(text));
}

std::optional<fs::path> zst_path(const fs::path& rollout) {
  // When both files exist, the uncompressed one is chosen.
  if (regular_file(rollout)) return rollout;
  fs::path compressed = path_with_suffix(rollout, ".zst");
  if (regular_file(compressed)) return compressed;
  return std::nullopt;
}

std::optional<fs::path> first_existing_variant(const fs::path& path, const std::vector<std::string>& suffixes) {
  for (const auto& suffix : suffixes) {
    fs::path candidate = path_with_suffix(path, suffix);
    std::error_code ec;
    (void)fs::status(candidate, ec);
    if (!ec) return candidate;
  }
  // An empty suffix list, or one with no readable variant, gives none.
  return std::nullopt;
}


std::vector<std::pair<std::string, json::Value>> model_value_pairs(
    const std::vector<std::string>& names, const std::vector<std::pair<std::string, std::string>>& records) {
  std::vector<std::pair<std::string, json::Value>> out;
  for (const auto& name : names) {
    // Linear search per name, where the first record with that name wins; the output keeps one
    // pair per name, in the order of names.
    auto it = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.first == name; });
    out.emplace_back(name, it == records.end() ? json::Value(nullptr) : json::Value(it->second));
  }
  return out;
}

std::vector<std::string> format_indented_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> lines;
  // The value goes in raw and must already be JSON text: key model with value "\"x\"" gives `
  // "model": "x"`.
  for (const auto& [key, value] : pairs) lines.push_back("  " + json::quote(key) + ": " + value);
  return lines;
}

std::vector<std::string> format_colon_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> lines;
  // Same as above but with no indent and no space after the colon: `"model":"x"`.
  for (const auto& [key, value] : pairs) lines.push_back(json::quote(key) + ":" + value);
  return lines;
}

}  // namespace tovix::agents
