#pragma once
// Small operations on chat histories that every agent's history reader, the
// watch streams and the phone's one-shot methods share: tool entries, closing
// tool calls that can no longer run, cutting histories, paging with change
// tags, text shortening, a chat's running background tasks, and the orderings
// of the folder picker. All are synchronous, keep no state and may be called
// from any thread; "character" means a Unicode scalar value.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"
#include "util/text.h"

namespace tovix::model {

// Texts for titles and paths (util/text.h): the first line of 80 characters,
// the home folder written as "~" (at a path-component boundary) and cut to 160
// characters, and cutting with "…".
using util::first_line;
using util::home_relative_path;
using util::truncate_chars;

// A message of kind "tool": "{name}: {detail}" (the name alone for an empty
// detail), with "  (failed)" appended when the tool's status is "failed".
Message tool_entry(std::string id, Tool tool, std::string_view detail, std::optional<std::string> at);

// Walking from the newest message back, a "running" tool becomes "stopped" once
// `turn_over` holds or a "user" or "wake" message has been passed.
void mark_tools_stopped(std::vector<Message>& messages, bool turn_over);

// The messages before the first one with this id; none when no message has it.
std::optional<std::vector<Message>> messages_before(std::vector<Message> messages, std::string_view id);

// A page of messages that follow the phone's newest one.
struct MessagesAfter {
  std::vector<Message> messages;  // at most 200, copies
  bool reset = false;      // "after" was absent or unknown: the messages are the chat's last
  bool truncated = false;  // the range held more than 200
};
MessagesAfter messages_after(const std::vector<Message>& messages, const std::optional<std::string>& after);

// The get_messages answer's page.
struct MessagePage {
  std::vector<Message> messages;
  std::optional<std::string> page_tag;  // absent exactly when the chat has no messages
  bool reset = false;       // the phone must replace its list
  bool truncated = false;   // older messages were left out
  bool unchanged = false;   // the phone's copy is current and nothing is new
};

// Pages a history for a phone that holds it up to `after`, with the tag of its
// copy: only what follows when the tags agree (at most 150 new messages), else
// the last 200 messages. The tag covers the last 50 messages.
MessagePage message_page(const std::vector<Message>& messages, const std::optional<std::string>& after,
                         const std::optional<std::string>& page_tag);

// 16 lower-case hex digits from SHA-256 over the messages' digest form.
std::string page_tag(const Message* first, std::size_t count);
inline std::string page_tag(const std::vector<Message>& messages) {
  return page_tag(messages.data(), messages.size());
}

// Where background_tasks learns what the live session knows.
struct BackgroundTaskSources {
  // The live session's task list for the chat id; none when no live session reports one.
  std::function<std::optional<std::vector<Task>>(std::string_view chat_id)> live_tasks;
  // When the process holding the chat on the Mac started (ms), from the chat's agent.
  std::function<std::optional<std::int64_t>(const ChatSummary& chat)> live_started_at;
  std::int64_t now_ms = 0;
};

// A chat's running background tasks: the live session's list when it has one
// (an empty one hides the history's); else, for a chat held open on the Mac,
// the history's tasks that have not ended and did not begin more than 2,000 ms
// before the holding process started (estimated). None when nothing is left.
std::optional<BackgroundTasks> background_tasks(const ChatSummary& chat,
                                                const std::vector<Task>& history_tasks,
                                                const BackgroundTaskSources& sources);

// Names compared lower-cased (full Unicode), then byte-wise.
bool name_order(std::string_view a, std::string_view b);

// Folder picker entries: one whose path ends with "/" and its name first, then
// by name_order.
bool folder_entry_order(std::string_view a_name, std::string_view a_path, std::string_view b_name,
                        std::string_view b_path);
template <class Entry>
bool folder_entry_order(const Entry& a, const Entry& b) {
  return folder_entry_order(a.name, a.path, b.name, b.path);
}

}  // namespace tovix::model
