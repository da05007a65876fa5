/*
 * Keeps, in one JSON file in the daemon's home folder, the set of Antigravity conversation ids the
 * phone started. load_antigravity_phone_chats parses leniently and reports an error only when the
 * file can't be read. read_antigravity_phone_chats and save_antigravity_phone_chats share one
 * process-wide mutex, so a save's load, add and write never interleave with another save or a
 * read.
 */
#include "antigravity/phone_chats.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "agents/collections.h"
#include "json/outside.h"
#include "json/value.h"
#include "log/log.h"
#include "state/home.h"

namespace tovix::antigravity {
namespace fs = std::filesystem;
namespace {

// A function-local static, built on first use by whichever thread comes first.
std::mutex& phone_chats_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

std::expected<ConversationIds, std::string> load_antigravity_phone_chats(const fs::path& folder) {
  auto bytes = state::read_state_file(folder / kPhoneChatsFile);
  if (!bytes) return std::unexpected(bytes.error().message);
  ConversationIds ids;
  // An empty inner result counts as no ids, not an error, so the first save starts from an empty
  // set.
  if (!*bytes) return ids;
  const auto value = json::parse_outside(**bytes);
  if (!value || !value->is_object()) return ids;
  if (auto list = value->find("ids"); list != value->end() && list->is_array()) {
    agents::collect_json_strings(*list, ids);
  }
  return ids;
}

ConversationIds read_antigravity_phone_chats() {
  std::lock_guard guard(phone_chats_lock());
  auto ids = load_antigravity_phone_chats(state::home_dir());
  return ids ? std::move(*ids) : ConversationIds{};
}

void save_antigravity_phone_chats(std::string_view id) {
  std::lock_guard guard(phone_chats_lock());
  auto ids = load_antigravity_phone_chats(state::home_dir());
  // Returning here keeps the ids already in the file instead of replacing them with just this one.
  if (!ids) {
    // Writing now would drop the ids the file holds.
    log::err("{}[antigravity] couldn't save the phone's chats: {}\n", log::log_timestamp(), ids.error());
    return;
  }
  // An id already present returns before any write, so repeated saves of one id cost one read.
  if (!ids->emplace(id).second) return;
  // The unordered set has no stable order; sorting makes the written file the same for the same
  // ids.
  std::vector<std::string> sorted(ids->begin(), ids->end());
  std::sort(sorted.begin(), sorted.end());
  json::Value file = json::Value::object();
  file["ids"] = sorted;
  if (auto written = state::write_home_file(kPhoneChatsFile, json::write(file)); !written) {
    log::err("{}[antigravity] couldn't save the phone's chats: {}\n", log::log_timestamp(), written.error().message);
  }
}

}  // namespace tovix::antigravity
