#pragma once
// The chat wire records: how every agent's history reader, the hub index, the
// turn engine and the watch streams describe chats to the phone.
//
// Each record has two serialised forms with the same presence rules:
// - `to_json`: a generic JSON value (json::Value), so its keys go out in
//   ascending byte order (json::Value); `i18n::Text` values stay in their translatable form
//   until the phone line writer renders them.
// - `digest_into`: the compact JSON text with the keys in declaration order,
//   streamed into a SHA-256 state that the caller owns; it is only ever hashed
//   (change tags of the hub list and of message pages), never sent. No text or
//   JSON value is built for it.
//
// Presence: "always" fields are plain members; "null" fields are optionals
// written as null when absent; "omitted" fields are optionals left out when
// absent (`Message::queued` is left out when false). The records are plain
// values: copy them freely; nothing here locks or blocks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "i18n/text.h"
#include "platform/files.h"

namespace tovix::util {
class Sha256Hasher;
}  // namespace tovix::util

namespace tovix::model {

// Under which project of the hub list a chat is shown.
struct GroupFolder {  // under its "projectPath" (the usual case)
  bool operator==(const GroupFolder&) const = default;
};
struct GroupChats {  // in the project "chats": chats without a folder of their own
  bool operator==(const GroupChats&) const = default;
};
struct GroupNamed {     // under the project `key`, whose display name is `name`
  std::string key;
  std::string name;
  bool operator==(const GroupNamed&) const = default;
};
using ProjectGroup = std::variant<GroupFolder, GroupChats, GroupNamed>;

// The group key of the project list for the chats "without a folder".
inline constexpr std::string_view kChatsGroupKey = "chats";

inline constexpr i18n::TextEntry T_CHATS{"Chats", "对话", "チャット", "채팅"};

struct ChatSummary {
  std::string id;     // the chat's id in its agent
  std::string agent;  // the agent's id
  std::string project_path;  // empty when the chat has no folder yet
  std::string title;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::int64_t> created_at;        // ms since the Unix epoch
  std::optional<std::int64_t> last_activity_at;  // ms since the Unix epoch
  bool is_archived = false;      // archived on the phone's list
  bool archived_on_mac = false;  // archived in the agent's own app
  std::string state = "idle";    // "needsYou", "running", "idle" or "inUseOnMac"
  bool in_use_on_mac = false;
  std::optional<std::string> read_only;  // "terminal" or "app": where it is open on the Mac
  bool send_to_holder = false;
  bool waiting_on_mac = false;
  std::string source = "desktop";  // "phone" for chats the phone started

  // Never serialised. The chat's store file (a Claude chat's transcript), whose
  // modification time tells that the chat changed; empty when there is none.
  std::string store_path;
  // Never serialised. The store's time (platform::mtime_with_wal) as the
  // listing read it, so that the project list built from the same scan needn't
  // read it again; none when the listing didn't read it.
  std::optional<platform::FileTime> store_time;
  // Never serialised: where the hub list groups the chat.
  ProjectGroup project_group;

  nlohmann::json to_json() const;
  void digest_into(util::Sha256Hasher& hash) const;
  bool operator==(const ChatSummary&) const = default;
};

// The group key of a chat: its folder, "chats", or the named group's key.
std::string_view group_key(const ChatSummary& chat);

// A button under a message; tapping it sends `message`.
struct Action {
  std::string label;
  std::string message;

  nlohmann::json to_json() const;
  void digest_into(util::Sha256Hasher& hash) const;
  bool operator==(const Action&) const = default;
};

// A tool call inside a message.
struct Tool {
  std::string name;
  std::string kind;    // the reader's classification
  std::string status;  // "running", "completed", "failed", "stopped", or a reader's word
  std::string input;   // the call's input as shown
  std::optional<std::string> output;

  nlohmann::json to_json() const;
  void digest_into(util::Sha256Hasher& hash) const;
  bool operator==(const Tool&) const = default;
};

// One entry of a chat's history.
struct Message {
  std::string id;    // unique within the chat; pages and forks search by it
  std::string kind;  // "user", "assistant", "tool", "wake", "error", ...
  std::string text;
  std::optional<Tool> tool;
  std::optional<std::string> at;       // the time as the agent's history gives it
  std::optional<std::uint64_t> images;  // how many images came with the entry
  std::optional<std::vector<Action>> actions;  // a present empty list is written as []
  std::optional<std::string> delivery_id;
  std::optional<std::string> from;  // the sender, when not the chat's own user
  bool queued = false;              // written only when true

  nlohmann::json to_json() const;
  void digest_into(util::Sha256Hasher& hash) const;
  bool operator==(const Message&) const = default;
};

// A background task still running in a chat.
struct Task {
  std::string id;
  std::string kind;
  std::string description;
  std::optional<std::string> command;
  std::optional<std::int64_t> started_at;  // ms; written as null when unknown
  // Never serialised: from this time (ms) on the task counts as ended.
  std::optional<std::int64_t> ends_at;

  nlohmann::json to_json() const;
  bool operator==(const Task&) const = default;
};

struct BackgroundTasks {
  bool estimated = false;  // false: from the live session; true: derived from the history
  std::vector<Task> tasks;

  nlohmann::json to_json() const;
};

// One folder of the hub list with its chats.
struct Project {
  std::string path;  // the group key: a folder's path, or "chats"
  i18n::Text name;
  std::optional<std::string> kind;  // "chats" for the project of chats without a folder
  std::optional<std::string> git_remote;
  std::optional<std::int64_t> last_activity_at;
  std::uint64_t chat_count = 0;
  std::uint64_t running_count = 0;  // chats in "needsYou" or "running"
  bool is_archived = false;
  std::vector<ChatSummary> chats;  // newest first

  nlohmann::json to_json() const;
  void digest_into(util::Sha256Hasher& hash) const;
};

// An independent copy of a history (pages and watch streams hand out copies
// while the history itself stays shared).
std::vector<Message> clone_messages(const std::vector<Message>& messages);

// Writes the digest form of a list of messages: "[" + each digest form joined
// by "," + "]".
void digest_messages_into(const Message* first, std::size_t count, util::Sha256Hasher& hash);

}  // namespace tovix::model
