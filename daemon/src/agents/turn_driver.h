#pragma once
// An open agent session: one agent process (or app-server connection) that
// serves one chat for the phone, as the turn engine drives it.
//
// A session is shared: the live-chat record, the turn engine's tasks and the
// one-shot request handlers hold references to the same object, which lives
// until the last one is dropped. Every operation may be called from several
// tasks at once; implementations guard their own state. No operation blocks a
// runtime thread. The asynchronous ones resume on the caller's executor; the
// caller keeps its reference to the session until they complete.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "model/model.h"
#include "model/usage_limit.h"
#include "i18n/text.h"
#include "json/value.h"
#include "lib/args.h"
#include "runtime/mpsc.h"
#include "runtime/oneshot.h"

namespace tovix::agents {

// The settings a phone turn asks for; an empty text counts as not given.
struct TurnSettings {
  std::optional<std::string> mode;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  bool operator==(const TurnSettings&) const = default;
};

// A note for the phone about the turn's settings or progress.
struct StatusNote {
  i18n::Text text;
  bool is_error = false;
  bool operator==(const StatusNote&) const = default;
};

// The settings a session runs its next turn with, and what it had to say about
// the ones it could not apply.
struct AppliedSettings {
  std::vector<StatusNote> notes;
  std::optional<std::string> mode;
  std::optional<std::string> model;
  std::optional<std::string> effort;
};

// The phone message that a turn delivers.
struct TurnInput {
  std::string text;  // may be empty
  std::vector<core::ImageArg> images;
};

// One answer the phone may pick for a permission question.
struct AskOption {
  std::string id;
  std::string kind;
  i18n::Text name;
};

// A permission question of the agent. The session waits on the other end of
// `reply`; the turn engine sends the chosen option id, or none when the
// question was cancelled, timed out or the turn ended.
struct PermissionAsk {
  i18n::Text title;
  std::string detail;
  std::vector<AskOption> options;
  runtime::OneshotSender<std::optional<std::string>> reply;
};

// The events of a running turn, in the order the agent produced them.
namespace turn_event {
struct Text {
  std::string text;  // a piece of the visible answer
};
struct ToolCall {
  std::string kind;  // a short word for the tool's kind
  std::string id;    // may be empty
  std::string name;
  std::string text;  // one line describing the call
};
struct ToolStatus {
  std::string status;  // "completed", "failed", ...
  std::string id;
  std::string output;
};
struct Permission {
  PermissionAsk ask;
};
struct Status {
  StatusNote note;
};
struct Usage {
  model::UsageLimit window;  // a usage window the agent reported during the turn
};
}  // namespace turn_event

using TurnEvent = std::variant<turn_event::Text, turn_event::ToolCall, turn_event::ToolStatus,
                               turn_event::Permission, turn_event::Status, turn_event::Usage>;
using TurnEventSender = runtime::Sender<TurnEvent>;

// The end of a turn: the stop reason the phone is given ("end_turn",
// "cancelled", ...), or what went wrong.
using TurnOutcome = std::expected<json::Value, i18n::Text>;

class TurnDriver {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  template <class T>
  using Async = boost::asio::awaitable<T>;

  virtual ~TurnDriver() = default;

  // 0. The agent's own id of the conversation (for a new or forked chat, the
  // id the agent gave it).
  virtual std::string chat_id() const = 0;
  // 1. False once the process exited or the session was closed; such a session
  // is never reused.
  virtual bool is_open() const = 0;
  // 2. A turn of the session is running.
  virtual bool is_busy() const;
  // 3. True once after the session itself wrote to the chat's store (the call
  // clears the mark).
  virtual bool take_store_written();
  // 4. The start of the newest background task the session still runs.
  virtual std::optional<Instant> newest_task_started_at() const;
  // 5. The session's exact list of running background tasks; none makes the
  // caller ask the agent's history instead.
  virtual std::optional<std::vector<model::Task>> background_tasks() const;
  // 6. When the session last produced output.
  virtual std::optional<Instant> last_activity_at() const;
  // 7. The agent's latest suggestion for the next prompt.
  virtual std::optional<std::string> prompt_suggestion() const;
  // 8. The id of the running turn; the default knows none.
  virtual Async<std::optional<std::string>> running_turn_id();
  // 9. Brings the session to the phone's settings before a turn; a mode the
  // agent doesn't have fails.
  virtual Async<std::expected<AppliedSettings, i18n::Text>> set_permission_mode(TurnSettings settings) = 0;
  // 10. Hands one phone message to the agent and runs the turn, reporting its
  // events through `events`; completes when the turn ends.
  virtual Async<TurnOutcome> send(TurnInput input, TurnEventSender events) = 0;
  // 11. Asks the agent to stop the running turn.
  virtual Async<std::expected<void, i18n::Text>> interrupt() = 0;
  // 12. Ends the session and its process; afterwards is_open() is false.
  virtual Async<void> close() = 0;
  // 13. Ends the session because the chat was opened elsewhere on the Mac; the
  // default closes it.
  virtual Async<void> yield_chat();
  // 14. A short text of the command that runs the session, for status lines.
  virtual std::string command_label() const = 0;
};

using TurnDriverHandle = std::shared_ptr<TurnDriver>;

}  // namespace tovix::agents
