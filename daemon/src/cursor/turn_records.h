#pragma once
// The records one Cursor phone turn passes between its parts: what the caller
// gives the turn runner, the handle a session shares with its running turn, the
// per-turn state that the stream lines and the hook calls update, and what the
// runner gives back; and the two ways the daemon stops a turn early.
//
// Signals always go to the child's process group (the child leads one), never to
// the single pid.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/child_turn.h"
#include "agents/status.h"
#include "agents/tools.h"
#include "agents/turn_driver.h"
#include "i18n/text.h"
#include "json/value.h"
#include "runtime/watch.h"

namespace tovix::cursor {

// The settings one turn runs with.
struct CursorTurnSettings {
  std::string mode;   // "ask", "edits" or "full": only the hook's answers depend on it
  std::string model;  // always passed with "--model"
};

// The calls the hook allowed that Cursor hasn't reported as run yet, counted by
// (kind, target). Shared by the turn and its approval tasks; each access holds
// the mutex for one insertion or one removal.
class AllowedTools {
 public:
  void add(agents::ToolKind kind, std::string target);
  // Takes one count out; false when there was none.
  bool take(agents::ToolKind kind, const std::string& target);

 private:
  std::mutex mutex_;
  std::map<std::pair<agents::ToolKind, std::string>, int> counts_;
};

// The tool name of every "preToolUse" call, in arrival order.
struct AskedTools {
  std::mutex mutex;
  std::vector<std::string> names;
};

// What the caller gives a turn.
struct CursorTurnRequest {
  // When the turn is stopped as too long; none: no limit (phone turns).
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::filesystem::path program;
  std::filesystem::path folder;  // the child's working folder
  std::string chat_id;
  CursorTurnSettings settings;
  std::string prompt;
  std::vector<std::filesystem::path> images;  // files already written for this turn
  std::filesystem::path store_path;           // cursor_store_path(folder, chat_id)
  bool new_chat = false;                      // Cursor must create the chat under chat_id
  bool self_test = false;
  agents::TurnEventSender events;
  std::shared_ptr<agents::ChildTurn> turn;
};

// The state the runner keeps while the turn lasts, shared with the line
// handling and the hook handling (both run inside the runner's task).
struct CursorTurnState {
  std::string chat_id;
  std::filesystem::path folder;
  std::filesystem::path store_path;
  std::string mode;
  bool new_chat = false;
  bool self_test = false;
  pid_t pid = 0;  // the child, leader of its own group; 0 before the spawn
  agents::TurnEventSender events;
  std::shared_ptr<AllowedTools> allowed = std::make_shared<AllowedTools>();
  std::shared_ptr<AskedTools> asked = std::make_shared<AskedTools>();
  std::vector<std::string> refused;  // tool-call keys whose result was "rejected"
  std::optional<i18n::Text> stop;    // why the daemon stopped the turn
  std::optional<json::Value> result;  // the stream's last "result" object
  bool checked_in = false;            // the "sessionStart" hook arrived
  bool timed_out = false;
  std::optional<agents::TurnsOff> hooks_problem;
  bool stopped = false;  // a stop action was taken: the read loop ends

  // SIGINT to the group; the text becomes the stop reason.
  void stop_with_reason(i18n::Text reason);
  // SIGKILL to the group; the problem is recorded.
  void stop_for_hooks(agents::TurnsOff problem);
  void signal(int sig) const;
};

// What a turn that started gives back.
struct CursorTurnOutcome {
  std::string stderr_text;  // the child's standard error; empty when not collected in 1 s
  std::vector<std::string> asked;
  std::vector<std::string> refused;
  std::optional<i18n::Text> stop;
  std::optional<json::Value> result;
  bool checked_in = false;
  bool timed_out = false;
  std::optional<agents::TurnsOff> hooks_problem;
};

}  // namespace tovix::cursor
