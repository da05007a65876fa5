/*
 * Finds which background tasks a transcript entry shows as ended, and classifies task types.
 * Entries that are not from the assistant are searched in every string for <task-notification>
 * blocks, whose fields are read with tag_text. Assistant entries are searched for stop calls
 * instead. Found ids go into a set the caller owns, so one set can gather ids across many entries.
 */
#include "claude/tasks.h"

#include "json/outside.h"
#include "util/text.h"

namespace tovix::claude {
namespace {

constexpr std::string_view kNotificationOpen = "<task-notification>";
constexpr std::string_view kNotificationClose = "</task-notification>";

// Each block starts after an opening tag and ends at its closing tag, at the next opening tag, or
// at the end of the text.
void notifications_in(std::string_view text, std::unordered_set<std::string>& ended) {
  std::size_t open = text.find(kNotificationOpen);
  while (open != std::string_view::npos) {
    const std::size_t from = open + kNotificationOpen.size();
    // The next opening tag both bounds this block and becomes the next position, so an unclosed
    // block can't swallow later ones.
    const std::size_t next = text.find(kNotificationOpen, from);
    std::string_view block = text.substr(from, next == std::string_view::npos ? std::string_view::npos : next - from);
    // A block without its closing tag runs to the next block or the end.
    if (const std::size_t close = block.find(kNotificationClose); close != std::string_view::npos) {
      block = block.substr(0, close);
    }
    open = next;
    // Only "running" adds nothing; a block with any other status, or none, adds both of its ids.
    if (tag_text(block, "status") == "running") continue;
    for (std::string_view name : {"task-id", "tool-use-id"}) {
      if (auto id = tag_text(block, name)) ended.emplace(*id);
    }
  }
}

// Every string anywhere inside the value.
void notifications_in_strings(const json::Value& value, std::unordered_set<std::string>& ended) {
  json::walk(value, [&](const json::Value& inner) {
    if (!inner.is_string()) return;
    const auto& text = inner.get_ref<const std::string&>();
    // The plain find spares the block parse for strings without a notification.
    if (text.find(kNotificationOpen) != std::string::npos) notifications_in(text, ended);
  });
}

}  // namespace

std::optional<std::string_view> tag_text(std::string_view text, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  const std::size_t start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t from = start + open.size();
  // The close is searched for after the open tag, so only the first pair is read.
  const std::size_t end = text.find(close, from);
  if (end == std::string_view::npos) return std::nullopt;
  // The content is trimmed, so "<x> 7 </x>" gives "7" and "<x> </x>" gives none.
  const std::string_view inner = util::trim(text.substr(from, end - from));
  if (inner.empty()) return std::nullopt;
  return inner;
}

std::string_view task_kind(std::string_view type) {
  // The type is lower-cased first, so "Bash" and "BASH" both give "command".
  const std::string name = util::to_lower(type);
  if (name == "bash" || name == "powershell" || name == "local_bash") return "command";
  if (name == "task" || name == "agent" || name == "local_agent" || name == "remote_agent") return "subagent";
  if (name == "monitor" || name == "monitor_ws" || name == "monitor_mcp") return "monitor";
  return "other";
}

void collect_ended_task_ids(const TranscriptEntry& entry, std::unordered_set<std::string>& ended) {
  // Tool calls are read only from assistant entries; every other entry is searched for
  // notifications only.
  if (string_member(entry, "type") != "assistant") {
    notifications_in_strings(entry, ended);
    return;
  }
  const json::Value* content = message_content(entry);
  if (content == nullptr || !content->is_array()) return;
  for (const auto& block : *content) {
    if (string_member(block, "type") != "tool_use") continue;
    const auto name = string_member(block, "name");
    if (name != "KillShell" && name != "TaskStop" && name != "KillBash") continue;
    const json::Value* input = object_member(block, "input");
    if (input == nullptr) continue;
    auto id = string_member(*input, "task_id");
    // task_id wins over shell_id when both are present.
    if (!id) id = string_member(*input, "shell_id");
    if (id) ended.emplace(*id);
  }
}

}  // namespace tovix::claude
