#pragma once
// "antigravity-phone-chats.json" in the daemon's home folder: the ids of the
// Antigravity conversations that the phone started, {"ids": [...]} written
// compact with the ids in ascending byte order. The chat list marks those
// conversations as the phone's; the list only grows.
//
// One process-wide lock serialises every read-modify-write of the file and the
// chat list's read, so two saves never lose each other's id. All calls block on
// the file; any thread.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>

namespace tovix::antigravity {

inline constexpr std::string_view kPhoneChatsFile = "antigravity-phone-chats.json";

using ConversationIds = std::unordered_set<std::string>;

// The ids in `folder`/antigravity-phone-chats.json. Any JSON is accepted: a
// missing file, one that isn't JSON, a missing "ids" or one that isn't a list
// give no ids; elements that aren't texts are ignored. An error only when the
// file exists but can't be read. Takes no lock.
std::expected<ConversationIds, std::string> load_antigravity_phone_chats(const std::filesystem::path& folder);
// Under the lock: the home folder's ids; none when the file can't be read.
ConversationIds read_antigravity_phone_chats();
// Under the lock: adds the id to the home folder's file, written whole
// (write_private_file); an id already there writes nothing. A file that can't
// be read isn't overwritten. Failures are logged ("[antigravity] couldn't save
// the phone's chats: {}"), never returned.
void save_antigravity_phone_chats(std::string_view id);

}  // namespace tovix::antigravity
