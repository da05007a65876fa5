#pragma once
// The wire records of the hub list: one chat (ChatSummary) and one project
// folder with its chats (Project). Their JSON form is built as a generic value,
// so its keys come out in ascending byte order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "i18n/text.h"

namespace tovix::hub {

struct ChatSummary {
  std::string id;
  std::string agent;  // the agent's id
  std::string project_path;
  std::string title;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> last_activity_at;
  bool is_archived = false;
  bool archived_on_mac = false;
  std::string state = "idle";  // "needsYou", "running", "idle" or "inUseOnMac"
  bool in_use_on_mac = false;
  std::optional<std::string> read_only;  // "terminal" or "app": where it is open on the Mac
  bool send_to_holder = false;
  bool waiting_on_mac = false;
  std::string source = "desktop";  // "phone" for chats the phone started

  nlohmann::json to_json() const;
};

// One entry of a chat's history (the fields the agent framework passes on).
struct Message {
  std::string id;
  std::string kind;  // "user", "assistant", ...
  std::string text;
  std::optional<std::string> at;  // the time as the agent's history gives it
  bool operator==(const Message&) const = default;
};

// A background task still running in a chat.
struct Task {
  std::string id;
  std::string kind;
  std::string description;
  std::optional<std::string> command;
  std::optional<std::int64_t> started_at;  // ms
  bool operator==(const Task&) const = default;
};

struct Project {
  std::string path;
  i18n::Text name;
  std::optional<std::string> kind;
  std::optional<std::string> git_remote;
  std::optional<std::int64_t> last_activity_at;
  std::uint64_t chat_count = 0;
  std::uint64_t running_count = 0;
  bool is_archived = false;
  std::vector<ChatSummary> chats;

  nlohmann::json to_json() const;
};

}  // namespace tovix::hub
