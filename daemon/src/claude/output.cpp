/*
 * Routes each parsed stream-json line by its "type" (and by "subtype" for system lines) to a
 * handler. Each handler either forwards an event to the current phone turn or updates the
 * DirectSession's shared state. Turn events go through send_turn_event, which drops them unless
 * turn_is_current holds. After the first command_lifecycle line, that means only an acknowledged
 * turn gets text, tool calls and usage. end_of_turn resolves the pending turn's oneshot outcome by
 * exchanging the turn out under pending_turn_mutex. Tasks sit behind tasks_mutex, activity and
 * suggestion behind state_mutex, and control-request waiters behind requests_mutex.
 */
#include "claude/output.h"

#include <utility>

#include "claude/blocks.h"
#include "claude/messages.h"
#include "claude/permission_ask.h"
#include "claude/tasks.h"
#include "claude/usage.h"
#include "lib/keys.h"
#include "claude/transcript.h"
#include "util/text.h"

namespace tovix::claude {

using i18n::Text;
using Clock = std::chrono::steady_clock;

namespace {

// A missing or non-string member reads as empty text, so a comparison against a type name simply
// fails.
std::string string_or_empty(const json::Value& object, std::string_view key) {
  return std::string(string_member(object, key).value_or(""));
}

void touch(DirectSession& session) {
  std::lock_guard lock(session.state_mutex);
  session.last_activity = Clock::now();
}

// Reports each tool_result block as a ToolStatus: failed when is_error is true, else completed.
// String content is taken as is. For array content, only parts with a string "text" are kept,
// joined by newlines, so ["a", image, "b"] gives "a\nb". Any other shape gives empty output.
void tool_results(DirectSession& session, const json::Value& line) {
  const json::Value* message = object_member(line, "message");
  const json::Value* content = message ? array_member(*message, "content") : nullptr;
  if (!content) return;
  for (const auto& block : *content) {
    if (string_or_empty(block, "type") != "tool_result") continue;
    std::string output;
    if (const json::Value* value = member(block, "content")) {
      if (value->is_string()) {
        output = value->get<std::string>();
      } else if (value->is_array()) {
        bool first = true;
        for (const auto& part : *value) {
          auto text = string_member(part, "text");
          if (!text) continue;
          if (!first) output.push_back('\n');
          output += *text;
          first = false;
        }
      }
    }
    send_turn_event(session, agents::turn_event::ToolStatus{true_member(block, "is_error") ? "failed" : "completed",
                                                             string_or_empty(block, "tool_use_id"), std::move(output)});
  }
}

void assistant_message(DirectSession& session, const json::Value& line) {
  const json::Value* message = object_member(line, "message");
  if (!message) return;
  const json::Value* content = array_member(*message, "content");
  if (!content) return;
  auto model = string_member(*message, "model");
  auto error = string_member(line, "error");
  // Claude Code's own locally made messages carry their text only here; a
  // sign-in failure reaches the phone through the turn's error instead.
  if (model && *model == "<synthetic>" && !(error && *error == "authentication_failed")) {
    for (const auto& block : *content) {
      if (auto text = is_visible_text_block(block)) send_turn_event(session, agents::turn_event::Text{std::string(*text)});
    }
  }
  // Every tool_use block becomes a ToolCall, synthetic or not. A missing name shows as "Tool" and
  // a missing id as an empty one. Text of non-synthetic messages is not sent here; stream_event's
  // deltas send it.
  for (const auto& block : *content) {
    if (string_or_empty(block, "type") != "tool_use") continue;
    auto name_field = string_member(block, "name");
    const std::string name = name_field ? std::string(*name_field) : std::string("Tool");
    auto id = string_member(block, "id");
    // Monitor tool-use ids are remembered so that task_started can mark the task one starts as a
    // monitor. end_of_turn clears them.
    if (name == "Monitor" && id) {
      std::lock_guard lock(session.tasks_mutex);
      session.monitor_tool_uses.insert(std::string(*id));
    }
    const json::Value* input = member(block, "input");
    const std::string summary = input ? tool_input_summary(*input) : std::string();
    // For example, name Bash with summary "ls" gives "Bash: ls", and an empty summary leaves just
    // "Bash".
    std::string text = summary.empty() ? name : name + ": " + summary;
    send_turn_event(session, agents::turn_event::ToolCall{std::string(claude_tool_kind(name)), id ? std::string(*id) : std::string(),
                                                           name, std::move(text)});
  }
}

void stream_event(DirectSession& session, const json::Value& line) {
  const json::Value* event = object_member(line, "event");
  // Only text deltas of content blocks are forwarded; every other event or delta type is ignored.
  if (!event || string_or_empty(*event, "type") != "content_block_delta") return;
  const json::Value* delta = object_member(*event, "delta");
  if (!delta || string_or_empty(*delta, "type") != "text_delta") return;
  send_turn_event(session, agents::turn_event::Text{string_or_empty(*delta, "text")});
}

void end_of_turn(DirectSession& session, const json::Value& line) {
  // busy is cleared, monitor tool uses are forgotten and activity is touched for every result
  // line, even when no phone turn waits.
  session.busy = false;
  {
    std::lock_guard lock(session.tasks_mutex);
    session.monitor_tool_uses.clear();
  }
  touch(session);
  // This only ever sets the flag; nothing in this file clears it.
  if (errors_mention_resume_drops_turn(member(line, "errors"))) session.fork_point_lost = true;
  if (!turn_is_current(session)) {
    // Records that a result came for no current turn. An unacknowledged pending turn is still
    // ended below.
    session.unclaimed_result = true;
    // A phone turn whose message Claude Code never acknowledged still ends
    // here: otherwise the phone would wait for a result that already came.
    std::lock_guard lock(session.pending_turn_mutex);
    if (!session.pending_turn) return;
  }
  agents::TurnOutcome outcome;
  // exchange(false) reads the interrupt and resets it, so one stop affects only this result. An
  // interrupt wins over is_error. Success yields the stop_reason, or "end_turn" when it is
  // missing; any other subtype is an error.
  if (session.interrupted.exchange(false)) {
    outcome = json::Value("cancelled");
  } else if (true_member(line, "is_error")) {
    outcome = std::unexpected(result_error_text(line));
  } else if (string_or_empty(line, "subtype") == "success") {
    auto reason = string_member(line, "stop_reason");
    outcome = json::Value(reason ? *reason : std::string("end_turn"));
  } else {
    outcome = std::unexpected(result_error_text(line));
  }
  std::optional<PendingTurn> turn;
  {
    std::lock_guard lock(session.pending_turn_mutex);
    // The turn is taken out under the lock and answered after the lock is released, so only one
    // path can send its outcome. A send to a dropped receiver is ignored.
    turn = std::exchange(session.pending_turn, std::nullopt);
  }
  if (turn) (void)turn->outcome.send(std::move(outcome));
}

// A task counts as a monitor only when its tool_use_id belongs to a Monitor tool_use seen this
// turn. An existing entry gets its kind now; otherwise background_tasks_changed reads
// monitor_tasks when it creates the entry.
void task_started(DirectSession& session, const json::Value& line) {
  auto task_id = string_member(line, "task_id");
  auto tool_use_id = string_member(line, "tool_use_id");
  if (!task_id || !tool_use_id) return;
  std::lock_guard lock(session.tasks_mutex);
  if (!session.monitor_tool_uses.contains(std::string(*tool_use_id))) return;
  session.monitor_tasks.insert(std::string(*task_id));
  if (auto it = session.tasks.find(std::string(*task_id)); it != session.tasks.end()) it->second.task.kind = "monitor";
}

// The tasks list is the whole current set. Entries it lacks are erased and new ids are created
// with kind and start times. Every listed entry gets its trimmed description and ambient flag
// refreshed.
void background_tasks_changed(DirectSession& session, const json::Value& line) {
  std::vector<const json::Value*> listed;
  if (const json::Value* list = array_member(line, "tasks")) {
    for (const auto& task : *list) {
      if (string_member(task, "task_id")) listed.push_back(&task);
    }
  }
  {
    std::lock_guard lock(session.tasks_mutex);
    std::erase_if(session.tasks, [&](const auto& entry) {
      for (const json::Value* task : listed) {
        // Only tasks with a string task_id were listed, so these dereferences always have a value.
        if (*string_member(*task, "task_id") == entry.first) return false;
      }
      return true;
    });
    for (const json::Value* task : listed) {
      const std::string id(*string_member(*task, "task_id"));
      auto [it, created] = session.tasks.try_emplace(id);
      BackgroundTaskEntry& entry = it->second;
      if (created) {
        entry.task.id = id;
        entry.task.kind = session.monitor_tasks.contains(id)
                              ? std::string("monitor")
                              : std::string(task_kind(string_or_empty(*task, "task_type")));
        entry.task.started_at = core::now_ms();
        entry.created = Clock::now();
      }
      entry.task.description = std::string(util::trim(string_or_empty(*task, "description")));
      entry.ambient = true_member(*task, "ambient");
    }
    // Monitor ids that no longer have a task entry are dropped.
    std::erase_if(session.monitor_tasks, [&](const std::string& id) { return !session.tasks.contains(id); });
  }
  touch(session);
}

// Matches a response to the waiter registered under its request_id; unknown ids are ignored. The
// waiter is moved out and erased under requests_mutex and answered after the lock is released.
// Success carries the inner "response", or null when it is absent. Failure carries the error text,
// or the refused text when there is none.
void control_response(DirectSession& session, const json::Value& line) {
  const json::Value* response = object_member(line, "response");
  if (!response) return;
  auto id = string_member(*response, "request_id");
  if (!id) return;
  runtime::OneshotSender<ControlAnswer> waiter;
  {
    std::lock_guard lock(session.requests_mutex);
    auto it = session.pending_requests.find(std::string(*id));
    if (it == session.pending_requests.end()) return;
    waiter = std::move(it->second);
    session.pending_requests.erase(it);
  }
  ControlAnswer answer;
  if (string_or_empty(*response, "subtype") == "success") {
    const json::Value* value = member(*response, "response");
    answer.value = value ? *value : json::Value(nullptr);
  } else {
    answer.failed = true;
    auto error = string_member(*response, "error");
    answer.error = error ? Text::from(std::string(*error)) : Text(T_CLAUDE_REFUSED);
  }
  (void)waiter.send(std::move(answer));
}

// A suggestion is stored only while Claude Code is idle and no phone turn is pending. A missing or
// blank suggestion clears the stored one.
void prompt_suggestion_line(DirectSession& session, const json::Value& line) {
  {
    std::lock_guard lock(session.pending_turn_mutex);
    if (session.pending_turn) return;
  }
  if (session.busy) return;
  std::optional<std::string> suggestion;
  if (auto text = string_member(line, "suggestion")) {
    const std::string_view trimmed = util::trim(*text);
    if (!trimmed.empty()) suggestion = std::string(trimmed);
  }
  std::lock_guard lock(session.state_mutex);
  session.suggestion = std::move(suggestion);
}

}  // namespace

bool turn_is_current(DirectSession& session) {
  std::lock_guard lock(session.pending_turn_mutex);
  // Before any command_lifecycle line, a pending turn is current at once. After one, it must have
  // been acknowledged by uuid.
  return session.pending_turn && (!session.lifecycle_seen || session.pending_turn->acknowledged);
}

bool send_turn_event(DirectSession& session, agents::TurnEvent event) {
  if (!turn_is_current(session)) return false;
  std::lock_guard lock(session.turn_events_mutex);
  if (!session.turn_events) return false;
  // has_value turns a failed try_send into false, and the event is dropped.
  return session.turn_events->try_send(std::move(event)).has_value();
}

void acknowledge_turn_message(DirectSession& session, std::string_view uuid) {
  std::lock_guard lock(session.pending_turn_mutex);
  if (session.pending_turn && session.pending_turn->uuid == uuid) session.pending_turn->acknowledged = true;
}

// For example, result "run /login" gives the signed-out text. A blank result with errors ["a", 3,
// "b"] gives "a\nb". With neither, the subtype fills {reason}, or "error" when the subtype is
// missing.
Text result_error_text(const json::Value& line) {
  if (auto result = string_member(line, "result"); result && !util::is_blank(*result)) {
    if (result->find("/login") != std::string::npos) return Text(T_CLAUDE_SIGNED_OUT);
    return Text::from(std::string(*result));
  }
  if (const json::Value* errors = array_member(line, "errors")) {
    std::string joined;
    bool any = false;
    for (const auto& error : *errors) {
      if (!error.is_string()) continue;
      if (any) joined.push_back('\n');
      joined += error.get_ref<const std::string&>();
      any = true;
    }
    if (any) return Text::from(std::move(joined));
  }
  auto subtype = string_member(line, "subtype");
  return Text(T_CLAUDE_STOPPED_BECAUSE, {{"reason", Text::from(std::string(subtype.value_or("error")))}});
}

// A null pointer or a non-array counts as no mention.
bool errors_mention_resume_drops_turn(const json::Value* errors) {
  if (!errors || !errors->is_array()) return false;
  for (const auto& error : *errors) {
    if (error.is_string() && error.get_ref<const std::string&>().find("--resume-drops-turn") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Lines from a subagent (a non-null parent_tool_use_id) feed no tool results, assistant messages
// or text deltas to the phone. Their result, system, control and other lines are still handled as
// usual.
runtime::Task<void> handle_claude_line(DirectSessionHandle session, json::Value line) {
  auto type = string_member(line, "type");
  if (!type) co_return;
  const json::Value* parent = member(line, "parent_tool_use_id");
  const bool from_subagent = parent && !parent->is_null();
  DirectSession& s = *session;

  if (*type == "user") {
    // A replayed user line only acknowledges the pending turn when its uuid matches, and is never
    // read for tool results.
    if (true_member(line, "isReplay")) {
      acknowledge_turn_message(s, string_or_empty(line, "uuid"));
    } else if (!from_subagent) {
      tool_results(s, line);
    }
  } else if (*type == "system") {
    const std::string subtype = string_or_empty(line, "subtype");
    if (subtype == "init") {
      // init marks the session busy and clears any stored suggestion.
      s.busy = true;
      std::lock_guard lock(s.state_mutex);
      s.suggestion.reset();
    } else if (subtype == "status") {
      if (auto mode = string_member(line, "permissionMode")) {
        std::lock_guard lock(s.state_mutex);
        s.permission_mode = *mode;
      }
    } else if (subtype == "task_started") {
      task_started(s, line);
    } else if (subtype == "background_tasks_changed") {
      background_tasks_changed(s, line);
    }
  } else if (*type == "result") {
    end_of_turn(s, line);
  } else if (*type == "assistant") {
    if (!from_subagent) assistant_message(s, line);
  } else if (*type == "stream_event") {
    if (!from_subagent) stream_event(s, line);
  } else if (*type == "control_request") {
    // The request_id goes back unchanged, whatever its JSON type, so the reply carries the same
    // id.
    json::Value request_id = line.contains("request_id") ? line["request_id"] : json::Value(nullptr);
    const json::Value* request = object_member(line, "request");
    if (request && string_or_empty(*request, "subtype") == "can_use_tool") {
      // The permission question is answered later by its own task, so this line's handling never
      // waits on the phone.
      ask_phone_permission(session, std::move(request_id), *request);
      co_return;
    }
    // Every other control request is refused at once. This write is the only suspension here, and
    // its result is ignored.
    auto refusal = control_response_line(std::move(request_id), false, std::string(kNotSupported));
    (void)co_await write_claude_line(session, std::move(refusal));
  } else if (*type == "control_response") {
    control_response(s, line);
  } else if (*type == "rate_limit_event") {
    if (const json::Value* info = member(line, "rate_limit_info")) {
      for (auto& window : parse_rate_limit_windows(*info)) {
        send_turn_event(s, agents::turn_event::Usage{std::move(window)});
      }
    }
  } else if (*type == "command_lifecycle") {
    // From the first lifecycle line on, turns need an explicit acknowledgement to be current; both
    // started and completed acknowledge.
    s.lifecycle_seen = true;
    const std::string state = string_or_empty(line, "state");
    if (state == "started" || state == "completed") acknowledge_turn_message(s, string_or_empty(line, "command_uuid"));
  } else if (*type == "prompt_suggestion") {
    prompt_suggestion_line(s, line);
  }
}

}  // namespace tovix::claude
