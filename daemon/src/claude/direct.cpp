/*
 * Runs one Claude Code process as a chat, driven by JSON lines on its standard input.
 * DirectSession writes user turns and control requests through write_claude_line, which serialises
 * writes under stdin_lock with a per-line deadline; each waiter is a oneshot channel kept in
 * pending_turn or pending_requests under its own mutex, looked up by uuid or request id, and
 * fail_pending_requests ends every request waiter at once. close, kill_claude and yield_chat take
 * child_lock and do nothing to the process once child_reaped is set, which only close sets.
 * state_mutex guards settings, models, the suggestion and last activity; tasks_mutex guards the
 * task map.
 */
#include "claude/direct.h"

#include <signal.h>

#include <algorithm>
#include <utility>

#include <fmt/core.h>

#include "claude/other_processes.h"
#include "claude/session_ids.h"
#include "json/value.h"
#include "log/log.h"
#include "log/outside_text.h"
#include "platform/proc_info.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "transport/child_io.h"
#include "util/text.h"

namespace tovix::claude {

namespace asio = boost::asio;
using i18n::Text;
using Clock = std::chrono::steady_clock;

namespace {

// The first 8 characters, for log lines.
std::string short_id(std::string_view id) { return std::string(util::take_chars(id, 8)); }

// Writes all of `bytes` under the stdin lock; the lock wait is part of the caller's deadline.
runtime::Task<std::expected<void, platform::IoError>> write_locked(DirectSession& session, std::string_view bytes) {
  // write_claude_line puts its timeout around this whole coroutine, so time spent waiting for the
  // lock counts toward line_write.
  auto guard = co_await session.stdin_lock.lock();
  // After close has reset the pipe, writes fail with EPIPE instead of using a closed descriptor.
  if (!session.stdin_pipe) co_return std::unexpected(platform::IoError::from_errno(EPIPE));
  co_return co_await transport::write_all_async(*session.stdin_pipe, bytes);
}

void forget_request(DirectSession& session, const std::string& id) {
  std::lock_guard lock(session.requests_mutex);
  session.pending_requests.erase(id);
}

bool differs(const std::optional<std::string>& current, const std::string& wanted) {
  // An unknown current value counts as different, so the wanted value is sent.
  return !current || *current != wanted;
}

// The first model entry whose "value" is `value`.
const json::Value* model_entry(const std::vector<json::Value>& models, const std::string& value) {
  for (const auto& model : models) {
    auto it = model.find("value");
    // Entries whose "value" is missing or not a string are skipped.
    if (it != model.end() && it->is_string() && it->get_ref<const std::string&>() == value) return &model;
  }
  return nullptr;
}

}  // namespace

DirectSession::DirectSession(std::string id, std::string command_label, platform::Child c, Descriptor in,
                             std::optional<pid_t> group, asio::any_io_executor ex, DirectLimits lim)
    : session_id(std::move(id)),
      label(std::move(command_label)),
      process_group(group),
      executor(std::move(ex)),
      limits(lim),
      stdin_pipe(std::move(in)),
      child(std::move(c)) {}

DirectSession::~DirectSession() {
  // Kills every process in the group, not only the child; ids below 2 are never signalled.
  if (!child_reaped && process_group && *process_group > 1) platform::signal_process_group(*process_group, SIGKILL);
  // The child handle kills the child itself and reaps it in the background.
}

std::optional<agents::TurnDriver::Instant> DirectSession::newest_task_started_at() const {
  std::lock_guard lock(tasks_mutex);
  std::optional<Instant> newest;
  for (const auto& [id, entry] : tasks) {
    // None when there are no tasks.
    if (!newest || entry.created > *newest) newest = entry.created;
  }
  return newest;
}

std::optional<std::vector<model::Task>> DirectSession::background_tasks() const {
  std::vector<model::Task> list;
  // A closed session reports an empty list, not none.
  if (!open.load()) return list;
  {
    std::lock_guard lock(tasks_mutex);
    for (const auto& [id, entry] : tasks) {
      if (!entry.ambient) list.push_back(entry.task);
    }
  }
  std::stable_sort(list.begin(), list.end(), [](const model::Task& a, const model::Task& b) {
    // Tasks without a start time sort first, then by start time, then by id.
    if (a.started_at != b.started_at) return !a.started_at || (b.started_at && *a.started_at < *b.started_at);
    return a.id < b.id;
  });
  return list;
}

std::optional<agents::TurnDriver::Instant> DirectSession::last_activity_at() const {
  std::lock_guard lock(state_mutex);
  return last_activity;
}

std::optional<std::string> DirectSession::prompt_suggestion() const {
  std::lock_guard lock(state_mutex);
  return suggestion;
}

agents::TurnDriver::Async<std::expected<agents::AppliedSettings, Text>> DirectSession::set_permission_mode(
    agents::TurnSettings wanted) {
  // Holding a shared pointer keeps the session alive across every suspension below.
  auto self = shared_from_this();
  agents::AppliedSettings applied;
  // A snapshot, so no lock is held while the requests are awaited.
  SessionSettings current;
  std::vector<json::Value> model_list;
  {
    std::lock_guard lock(state_mutex);
    current = settings;
    model_list = models;
  }

  // Each setting is sent only when it is non-empty and differs; the model goes first so that the
  // effort check below sees the new model.
  if (wanted.model && !wanted.model->empty() && differs(current.model, *wanted.model)) {
    json::Value request = json::Value::object();
    request["subtype"] = "set_model";
    request["model"] = *wanted.model;
    auto answer = co_await send_control_request(self, std::move(request));
    if (answer) {
      // The local copy is updated as well, so the effort check uses the model just set.
      current.model = *wanted.model;
      std::lock_guard lock(state_mutex);
      settings.model = *wanted.model;
    } else {
      applied.notes.push_back(
          {Text(T_MODEL_NOT_SET, {{"model", Text::from(*wanted.model)}, {"error", answer.error()}}), true});
    }
  }

  if (wanted.effort && !wanted.effort->empty() && differs(current.effort, *wanted.effort)) {
    bool supported = true;
    // Effort counts as supported unless the current model has an entry whose "supportsEffort" is
    // not true; no model or an unlisted one lets the request go out.
    if (current.model) {
      if (const json::Value* entry = model_entry(model_list, *current.model)) {
        auto it = entry->find("supportsEffort");
        supported = it != entry->end() && it->is_boolean() && it->get<bool>();
      }
    }
    if (!supported) {
      applied.notes.push_back({Text(T_NO_EFFORT_SETTING), false});
    } else {
      json::Value flags = json::Value::object();
      // "default" is sent as a null "effortLevel".
      flags["effortLevel"] = *wanted.effort == "default" ? json::Value(nullptr) : json::Value(*wanted.effort);
      json::Value request = json::Value::object();
      request["subtype"] = "apply_flag_settings";
      request["settings"] = std::move(flags);
      auto answer = co_await send_control_request(self, std::move(request));
      if (answer) {
        std::lock_guard lock(state_mutex);
        settings.effort = *wanted.effort;
      } else {
        applied.notes.push_back(
            {Text(T_EFFORT_NOT_SET, {{"effort", Text::from(*wanted.effort)}, {"error", answer.error()}}), true});
      }
    }
  }

  if (wanted.mode && !wanted.mode->empty() && differs(current.mode, *wanted.mode)) {
    json::Value request = json::Value::object();
    request["subtype"] = "set_permission_mode";
    request["mode"] = *wanted.mode;
    auto answer = co_await send_control_request(self, std::move(request));
    // A failed mode change ends the whole call with an error; a model or effort set above stays
    // set, and its notes are dropped.
    if (!answer) {
      co_return std::unexpected(Text(T_MODE_NOT_SET, {{"mode", Text::from(*wanted.mode)}, {"error", answer.error()}}));
    }
    std::lock_guard lock(state_mutex);
    settings.mode = *wanted.mode;
  }

  {
    std::lock_guard lock(state_mutex);
    // The reported mode is consumed here, so it produces at most one note; a note is added only
    // when it differs from the mode now held.
    std::optional<std::string> reported = std::exchange(permission_mode, std::nullopt);
    if (reported && (!settings.mode || *settings.mode != *reported)) {
      applied.notes.push_back({Text(T_MODE_FROM_PHONE, {{"mode", Text::from(settings.mode.value_or(""))},
                                                        {"original", Text::from(*reported)}}),
                               false});
    }
    // The answer carries the settings as they stand after every change, including values set
    // before this call.
    applied.mode = settings.mode;
    applied.model = settings.model;
    applied.effort = settings.effort;
  }
  co_return applied;
}

agents::TurnDriver::Async<std::optional<agents::TurnOutcome>> DirectSession::run_user_turn(
    json::Value content, std::optional<agents::TurnEventSender> events, std::optional<Clock::duration> limit) {
  auto self = shared_from_this();
  // Events are installed only when the caller passes them, and only then cleared on exit.
  const bool with_events = events.has_value();
  if (with_events) {
    std::lock_guard lock(turn_events_mutex);
    turn_events = std::move(events);
  }
  // The turn's events stop when it ends, also when the caller gives up waiting.
  struct ClearEvents {
    DirectSession* session;
    bool active;
    ~ClearEvents() {
      if (!active) return;
      std::lock_guard lock(session->turn_events_mutex);
      session->turn_events.reset();
    }
  } clear_events{this, with_events};

  // Identifies this turn: each clean-up below resets pending_turn only while it still holds this
  // uuid, so it never drops a newer turn's waiter.
  const std::string uuid = new_session_id();
  auto [outcome_tx, outcome_rx] = runtime::oneshot<agents::TurnOutcome>();
  {
    // A turn left from before is dropped: its waiter ends with "Claude Code stopped.".
    std::lock_guard lock(pending_turn_mutex);
    pending_turn = PendingTurn{uuid, std::move(outcome_tx), false};
  }
  // With the output already ended nothing is written; the turn fails at once.
  if (output_ended) {
    std::lock_guard lock(pending_turn_mutex);
    if (pending_turn && pending_turn->uuid == uuid) pending_turn.reset();
    co_return agents::TurnOutcome(std::unexpected(Text(T_CLAUDE_STOPPED)));
  }
  // Cleared per turn, so an earlier interrupt doesn't mark this one as cancelled.
  interrupted = false;
  {
    std::lock_guard lock(state_mutex);
    suggestion.reset();
  }

  json::Value message = json::Value::object();
  message["role"] = "user";
  message["content"] = std::move(content);
  json::Value line = json::Value::object();
  line["type"] = "user";
  line["uuid"] = uuid;
  line["message"] = std::move(message);
  line["parent_tool_use_id"] = nullptr;
  line["session_id"] = session_id;
  auto written = co_await write_claude_line(self, std::move(line));
  if (!written) {
    std::lock_guard lock(pending_turn_mutex);
    if (pending_turn && pending_turn->uuid == uuid) pending_turn.reset();
    co_return agents::TurnOutcome(std::unexpected(written.error()));
  }

  if (limit) {
    auto ready = outcome_rx.ready();
    // On timeout the waiter is dropped and the result is none; without a limit the wait has no
    // end.
    if (!co_await runtime::with_timeout(std::move(ready), *limit)) {
      std::lock_guard lock(pending_turn_mutex);
      if (pending_turn && pending_turn->uuid == uuid) pending_turn.reset();
      co_return std::nullopt;
    }
    auto got = outcome_rx.try_recv();
    // A channel closed without a value means the sender was dropped, reported as "stopped".
    if (!got) co_return agents::TurnOutcome(std::unexpected(Text(T_CLAUDE_STOPPED)));
    co_return std::move(*got);
  }
  auto got = co_await outcome_rx.recv();
  if (!got) co_return agents::TurnOutcome(std::unexpected(Text(T_CLAUDE_STOPPED)));
  co_return std::move(*got);
}

agents::TurnDriver::Async<agents::TurnOutcome> DirectSession::send(agents::TurnInput input,
                                                                   agents::TurnEventSender events) {
  // No limit is passed, so run_user_turn always returns a value and the dereference holds.
  auto outcome = co_await run_user_turn(user_message_content(input), std::move(events), std::nullopt);
  co_return std::move(*outcome);
}

agents::TurnDriver::Async<std::expected<void, Text>> DirectSession::interrupt() {
  // Set before anything is written, so that the turn's "result" reports "cancelled".
  interrupted = true;
  json::Value request = json::Value::object();
  request["subtype"] = "interrupt";
  // Interrupt uses the default answer deadline, so no answer kills Claude Code.
  auto answer = co_await send_control_request(shared_from_this(), std::move(request));
  if (!answer) co_return std::unexpected(answer.error());
  co_return std::expected<void, Text>{};
}

agents::TurnDriver::Async<void> DirectSession::close() {
  auto self = shared_from_this();
  // Cleared first, so background_tasks reports nothing while closing.
  open = false;
  // A line being written is let finish; then Claude Code's input ends, which
  // ends its session.
  auto stdin_guard = co_await runtime::with_timeout(stdin_lock.lock(), limits.close_stdin_wait);
  // If a write holds the lock past close_stdin_wait, the pipe stays open and the child is killed
  // without waiting for it to exit.
  const bool input_closed = stdin_guard.has_value();
  if (stdin_guard) {
    stdin_pipe.reset();
    stdin_guard->unlock();
  }

  // child_lock serialises this with kill_claude and yield_chat.
  auto guard = co_await child_lock.lock();
  if (child_reaped) co_return;
  bool exited = false;
  // A graceful exit is awaited only when the input really closed.
  if (input_closed) exited = co_await runtime::with_timeout(transport::wait_child_exit(child), limits.close_exit_wait);
  if (!exited) {
    child.kill();
    co_await transport::wait_child_exit(child);
  }
  // Ending the group before try_wait reaps the leader keeps the leader's pid taken while the group
  // is signalled.
  co_await end_process_group();
  (void)child.try_wait();
  child_reaped = true;
}

// Called with child_lock held and the leader exited but not reaped.
agents::TurnDriver::Async<void> DirectSession::end_process_group() {
  if (!process_group || *process_group < 2) co_return;
  const pid_t group = *process_group;
  const pid_t leader = child.pid();
  // If SIGTERM can't be sent, the group is left alone.
  if (!platform::signal_process_group(group, SIGTERM)) co_return;
  const auto deadline = Clock::now() + limits.group_term_grace;
  for (;;) {
    // Polled on the blocking pool at most every 50 ms until only the leader remains or
    // group_term_grace passes; a 200 ms grace gives about five checks before SIGKILL.
    auto others = [group, leader] { return platform::process_group_has_others(group, leader); };
    if (!co_await runtime::run_blocking(std::move(others))) co_return;
    if (Clock::now() >= deadline) break;
    co_await runtime::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(50), deadline - Clock::now()));
  }
  platform::signal_process_group(group, SIGKILL);
}

agents::TurnDriver::Async<void> DirectSession::yield_chat() {
  auto self = shared_from_this();
  std::vector<pid_t> descendants;
  std::optional<pid_t> pid;
  {
    auto guard = co_await child_lock.lock();
    if (!child_reaped) {
      pid = child.pid();
      // Stopped, it starts nothing new while its tools' processes are collected.
      child.signal(SIGSTOP);
    }
  }
  if (pid) {
    // Collected on the blocking pool, after the stop, so the list can't grow while it is read.
    auto collect = [p = static_cast<std::uint32_t>(*pid)] { return descendant_pids(p); };
    for (auto d : co_await runtime::run_blocking(std::move(collect))) descendants.push_back(static_cast<pid_t>(d));
  }
  log::out("{}[claude {}] stopping {} processes its tools started\n", log::log_timestamp(),
           log::log_safe(short_id(session_id)), descendants.size());
  // Each descendant is killed directly; failures (a process already gone) are ignored, then
  // kill_claude ends the child and its group.
  for (pid_t d : descendants) ::kill(d, SIGKILL);
  co_await kill_claude(self, "the chat was opened elsewhere");
}

runtime::Task<std::expected<void, Text>> write_claude_line(DirectSessionHandle session, json::Value value) {
  std::string bytes = json::write(value);
  // One JSON value per line, ended by a newline.
  bytes.push_back('\n');
  auto write = write_locked(*session, bytes);
  auto done = co_await runtime::with_timeout(std::move(write), session->limits.line_write);
  // A write still pending after line_write kills Claude Code and reports "stopped responding"; a
  // write that fails reports "stopped".
  if (!done) {
    co_await kill_claude(session, "it stopped reading its input");
    co_return std::unexpected(Text(T_CLAUDE_STOPPED_RESPONDING));
  }
  if (!*done) co_return std::unexpected(Text(T_CLAUDE_STOPPED));
  co_return std::expected<void, Text>{};
}

runtime::Task<std::expected<json::Value, Text>> send_control_request(DirectSessionHandle session, json::Value request,
                                                                   std::optional<Clock::duration> limit) {
  // Ids "tovix-0", "tovix-1", ... come from the session's atomic counter, so they don't repeat
  // within a session.
  const std::string id = fmt::format("tovix-{}", session->next_request.fetch_add(1));
  auto [tx, rx] = runtime::oneshot<ControlAnswer>();
  {
    // In place before the line goes out, so that an answer arriving at once finds it.
    std::lock_guard lock(session->requests_mutex);
    session->pending_requests.emplace(id, std::move(tx));
  }
  // The output may have ended (failing the waiting requests) just before the
  // entry went in; the flag is set before that, so this catches it.
  if (session->output_ended) {
    forget_request(*session, id);
    co_return std::unexpected(Text(T_CLAUDE_STOPPED));
  }
  json::Value line = json::Value::object();
  line["type"] = "control_request";
  line["request_id"] = id;
  line["request"] = std::move(request);
  auto written = co_await write_claude_line(session, std::move(line));
  if (!written) {
    forget_request(*session, id);
    co_return std::unexpected(written.error());
  }
  auto ready = rx.ready();
  // With an explicit limit a timeout only returns the no-answer error; with the default one it
  // also kills Claude Code.
  if (!co_await runtime::with_timeout(std::move(ready), limit.value_or(session->limits.control_answer))) {
    forget_request(*session, id);
    if (!limit) co_await kill_claude(session, "no answer to a control request");
    co_return std::unexpected(Text(T_CLAUDE_NO_ANSWER));
  }
  auto answer = rx.try_recv();
  // The sender was dropped without an answer.
  if (!answer) co_return std::unexpected(Text(T_CLAUDE_STOPPED));
  // A failed answer carries its error text, which is returned as it is.
  if (answer->failed) co_return std::unexpected(std::move(answer->error));
  co_return std::move(answer->value);
}

// Success gives
// {"type":"control_response","response":{"subtype":"success","request_id":id,"response":payload}};
// failure puts the payload under "error" with subtype "error".
json::Value control_response_line(json::Value request_id, bool success, json::Value payload) {
  json::Value response = json::Value::object();
  response["subtype"] = success ? "success" : "error";
  response["request_id"] = std::move(request_id);
  response[success ? "response" : "error"] = std::move(payload);
  json::Value line = json::Value::object();
  line["type"] = "control_response";
  line["response"] = std::move(response);
  return line;
}

runtime::Task<void> kill_claude(DirectSessionHandle session, std::string_view reason) {
  log::out("{}[claude {}] killed: {}\n", log::log_timestamp(), log::log_safe(short_id(session->session_id)), reason);
  // Cleared before waiting for the lock; child_reaped is not set here, so a later close still
  // waits for the child and reaps it.
  session->open = false;
  auto guard = co_await session->child_lock.lock();
  if (session->child_reaped) co_return;
  session->child.kill();
  if (session->process_group && *session->process_group > 1) {
    platform::signal_process_group(*session->process_group, SIGKILL);
  }
}

json::Value user_message_content(const agents::TurnInput& input) {
  json::Value blocks = json::Value::array();
  // Image blocks come first; the text block is added when there is text or no image, so the
  // content is never empty, and no text with no images gives one empty text block.
  for (auto& block : claude_image_blocks(input.images)) blocks.push_back(std::move(block));
  if (!input.text.empty() || input.images.empty()) {
    json::Value text = json::Value::object();
    text["type"] = "text";
    text["text"] = input.text;
    blocks.push_back(std::move(text));
  }
  return blocks;
}

void fail_pending_requests(DirectSession& session) {
  // Taken out under the lock and failed outside it, so no waiter resumes while requests_mutex is
  // held.
  std::map<std::string, runtime::OneshotSender<ControlAnswer>> taken;
  {
    std::lock_guard lock(session.requests_mutex);
    taken.swap(session.pending_requests);
  }
  // Each waiter gets a failed answer with "Claude Code stopped."; the send result is ignored,
  // since its receiver may be gone.
  for (auto& [id, waiter] : taken) (void)waiter.send(ControlAnswer{true, nullptr, Text(T_CLAUDE_STOPPED)});
}

}  // namespace tovix::claude
