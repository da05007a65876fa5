#pragma once
// The Cursor CLI's chats as the phone's chat list, read from the CLI's own
// folders (never written):
//
//   {config}/chats/{md5 of the working folder}/{chat id}/meta.json   the chat's facts
//   {config}/chats/{md5 of the working folder}/{chat id}/store.db    its SQLite store
//
// and the list of chats that the phone started, "cursor-phone-chats.json" in
// the program's home folder ({"ids": [...]}, compact, ids in byte order; it
// only grows).
//
// Caches: the facts of each store (name, model, first query) keyed by its path
// and stamp (the later modification time of "store.db" and its "-wal"), kept
// for the life of the process and replaced when the stamp changes, so a
// listing opens only the stores that changed. Its mutex is never held while a
// store is read. The phone-chats lock serialises the file's read-add-write.
//
// Everything blocks (file system, SQLite); any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent.h"
#include "json/value.h"
#include "model/model.h"

namespace tovix::cursor {

inline constexpr std::string_view kCursorPhoneChatsFile = "cursor-phone-chats.json";
// A workspace folder contributes at most this many chats, the latest first.
inline constexpr std::size_t kChatsPerWorkspace = 30;

// CURSOR_CONFIG_DIR as it is (also when empty), else $XDG_CONFIG_HOME/cursor,
// else $HOME/.cursor (".cursor" without HOME).
std::filesystem::path cursor_config_dir();
// {config}/chats/{md5 hex of the folder text, byte for byte}/{chat id}/store.db.
std::filesystem::path cursor_store_path(std::string_view folder, std::string_view chat_id);
// The working folder recorded in the chat's meta.json, when the chat folder is
// named `chat_id`, the folder hashes to the store's workspace folder and it is
// an existing folder; none otherwise.
std::optional<std::string> read_cursor_chat_meta(const std::filesystem::path& store, std::string_view chat_id);

// The ids in {home}/cursor-phone-chats.json; empty when it can't be read.
agents::ChatIdSet load_cursor_phone_chats(const std::filesystem::path& home);
// Adds the id to the file in the program's home folder (not rewritten when it
// is there already); a failed save is logged, not returned.
void remember_cursor_phone_chat(std::string_view chat_id);

// What a chat's store tells the listing.
struct CursorStoreFacts {
  std::optional<std::string> name;         // the meta's "name"
  std::optional<std::string> model;        // the meta's "lastUsedModel" ("default" shown as "auto")
  std::optional<std::string> first_query;  // read only when the name is missing or "New Agent"
  bool operator==(const CursorStoreFacts&) const = default;
};
// The store's facts, from the cache when its stamp is unchanged; none (and
// nothing cached) when the store or its meta can't be read.
std::optional<CursorStoreFacts> cursor_store_facts(const std::filesystem::path& store);

// The title rule: none for a text that is blank, or exactly "New Agent" before
// trimming; else the trimmed text.
std::optional<std::string> usable_cursor_title(std::string_view text);
// meta.json's "title", else the store's name, else the first line of its
// first query (each when usable).
std::optional<std::string> cursor_chat_title(const json::Value& meta, const std::filesystem::path& store);

// Every listed chat, grouped by workspace folder in directory order, the
// latest first within a group, at most kChatsPerWorkspace each. Chats without
// a conversation, of sub-agents, without a store, or whose folder is gone,
// temporary or inside the program's home folder are left out. Never fails.
std::vector<model::ChatSummary> list_cursor_chats();

}  // namespace tovix::cursor
