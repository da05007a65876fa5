#pragma once
// watch_session: the phone's long-lived view of one chat.
//
// The stream follows the chat through its agent's own store, not through the
// turn engine's live events: it sends a first picture (the "state" event with
// the chat's lock fields, then a "reset" or the messages after the phone's
// newest, then the permission requests still pending), then looks at the
// store's modification time every 500 ms and re-reads the history only when it
// moved, sending the messages that are new or changed (or a "reset" when
// messages the phone holds are gone). From the bus it forwards only the chat's
// "permission" and "permission_resolved" events; any other event of the chat
// makes it rebuild its "state" event, which goes out only when it differs from
// the last one sent. While it runs, the phone counts as watching the chat
// (bus::subscribe), so push leaves the chat alone.
//
// Reads of the store's time, the history, the chat's mode and the folder's git
// facts run on the blocking pool (a store behind a privacy prompt may hang); the stream waits for a git read at most 300 ms and otherwise
// parks it and collects it at a later rebuild. Time limits: hub/turn_limits.h.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agents/agent.h"
#include "hub/git_status.h"
#include "hub/live.h"
#include "json/value.h"
#include "model/model.h"
#include "platform/files.h"
#include "runtime/runtime.h"

namespace tovix::hub {

// Resets and first pictures carry at most this many messages.
inline constexpr std::size_t kWatchPageLimit = 200;

// How a watch reads a store's time (platform::mtime_with_wal); tests replace
// it to see where it runs. An empty function puts the file system's back.
using StoreTimeReader = std::function<std::optional<platform::FileTime>(const std::string& path)>;
void set_store_time_reader(StoreTimeReader reader);
// The store's time read on the blocking pool; none when it can't be read or
// the work failed.
runtime::Task<std::optional<platform::FileTime>> watched_store_time(std::string path);

// watch_session for the phone `phone_id`: runs until the phone link closes the
// stream, the bus closes, or the chat can't be followed from the start (one
// "error" line: "unknown_chat" for a chat the Mac doesn't know, "unknown" with
// the reader's text when its first history read fails). Resumes on the
// caller's executor.
runtime::Task<void> stream_chat(std::string phone_id, std::string chat_id, std::optional<std::string> after,
                                EventSender out);

// {"type": "state", "chatId": the chat's id} with the chat's lock fields
// (hub/lock_fields.h) merged in. Asks the chat's agent: blocking.
json::Value watch_state_event(const model::ChatSummary& chat, const std::optional<WorktreeBranch>& git,
                              const std::optional<model::BackgroundTasks>& background,
                              const std::optional<std::string>& prompt_suggestion,
                              const std::optional<std::string>& mode);
// Inserts every field of `fields` (an object) into `target` (an object); a key
// already there takes the new value.
void merge_json_fields(json::Value& target, const json::Value& fields);

// The lines of the first picture after the state: {"type": "reset"} when the
// phone holds nothing the history knows (no "after", or no message has that
// id) or when more than kWatchPageLimit messages follow its newest (so its list
// never has a hole), else one "message" per message that follows it.
std::vector<json::Value> first_picture(const agents::ChatHistory& history, const std::optional<std::string>& after);

// The messages of the last history read, by id and in order.
struct KnownMessages {
  std::unordered_map<std::string, model::Message> by_id;
  std::vector<std::string> ids;
  static KnownMessages of(const std::vector<model::Message>& messages);
};

// What a new read of the history sends: a "reset" (the last kWatchPageLimit
// messages) when the new history no longer holds every message the phone has
// (complete history: some known id is gone; truncated history: the newest
// known id is gone), else one "message" per new or changed message, in order.
std::vector<json::Value> history_changes(const KnownMessages& known, const agents::ChatHistory& fresh);

// The chat's permission mode for the lock fields, read from its agent only for
// chats held open on the Mac, and again only when the store file changed.
class ChatModeCache {
 public:
  // The mode, from the cache when the key (store path, "readOnly", store
  // time) is unchanged; else asks the agent. Both on the blocking pool.
  runtime::Task<std::optional<std::string>> get(const model::ChatSummary& chat);

 private:
  struct Key {
    std::filesystem::path store_path;
    std::optional<std::string> read_only;
    std::optional<platform::FileTime> store_time;
    bool operator==(const Key&) const = default;
  };
  std::optional<Key> key_;  // none: nothing cached yet
  std::optional<std::string> mode_;
};

}  // namespace tovix::hub
