/*
 * Drives one Codex thread through the app-server's JSON-RPC client. send() takes the settings that
 * set_permission_mode() left, starts the turn with "turn/start", then races the turn-done channel
 * against a watchdog that polls the child. While a turn runs, send publishes its event sink, its
 * turn-done sender and the turn id in separate fields, each under its own mutex, for other tasks
 * to use. running_turn_id() and interrupt() poll those fields through wait_turn_id. Applied
 * settings advance only when a turn object arrives, and an interrupt that had to shut the child
 * down turns send's error into "cancelled".
 */
#include "codex/session.h"

#include <utility>

#include "agents/images.h"
#include "codex/policies.h"
#include "codex/records.h"
#include "log/log.h"
#include "log/outside_text.h"
#include "runtime/runtime.h"
#include "runtime/time.h"

namespace tovix::codex {

namespace {

using Clock = std::chrono::steady_clock;
using i18n::Text;

// How the wait for the running turn's id ended.
struct WaitedTurnId {
  // The default kind is no_turn, so a plain `WaitedTurnId{}` means no send is running.
  enum class Kind { id, no_turn, not_in_time } kind = Kind::no_turn;
  std::string id;
};

// The running turn's id as soon as it is known; no turn once no send runs; not
// in time after the session's limit.
runtime::Task<WaitedTurnId> wait_turn_id(CodexSessionHandle session) {
  // The limit counts from the first check. With the defaults (5 s wait, 50 ms poll) that is about
  // 100 polls before not_in_time.
  const auto start = Clock::now();
  for (;;) {
    {
      std::lock_guard lock(session->turn_id_mutex);
      if (session->current_turn_id) co_return WaitedTurnId{WaitedTurnId::Kind::id, *session->current_turn_id};
    }
    {
      std::lock_guard lock(session->sink_mutex);
      // send sets event_sink before "turn/start" and resets it at the end, so a missing sink means
      // no send runs, while a sink without an id means a send still waits for Codex's answer.
      if (!session->event_sink) co_return WaitedTurnId{};
    }
    if (Clock::now() - start >= session->limits.turn_id_wait) co_return WaitedTurnId{WaitedTurnId::Kind::not_in_time, {}};
    co_await runtime::sleep_for(session->limits.turn_id_poll);
  }
}

// The watcher's half: a reason to give up on the turn, checked every tick.
runtime::Task<Text> watch_child(CodexSessionHandle session) {
  for (;;) {
    // The exit check comes first, so a dead child is reported as stopped rather than silent.
    if (transport::jsonrpc_has_exited(*session->client)) co_return Text(T_CODEX_STOPPED);
    // Silence counts only while no approval waits for the phone, so a slow reply on the phone
    // never stops the turn.
    if (session->pending_approvals->load() == 0 &&
        transport::jsonrpc_idle_time(*session->client) >= session->limits.silence) {
      // duration_cast truncates: the default 1800 s gives 30, and a 90 s limit would read as 1
      // minute.
      const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(session->limits.silence).count();
      co_return Text(T_CODEX_SILENT, {{"minutes", Text::from(std::to_string(minutes))}});
    }
    co_await runtime::sleep_for(session->limits.watchdog_tick);
  }
}

// An empty string counts as not asked for, so it never replaces an applied setting.
std::optional<std::string> given(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// The stop reason of Codex's turn object, or the turn's failure.
agents::TurnOutcome turn_result(const json::Value& turn) {
  // A missing status or any status other than failed and interrupted ends as "end_turn".
  const auto status = json_member_text(&turn, "status");
  if (status == "failed") {
    if (auto message = json_member_text(json_member(&turn, "error"), "message")) {
      return std::unexpected(Text::from(codex_error_text(*message)));
    }
    return std::unexpected(Text(T_TURN_FAILED));
  }
  if (status == "interrupted") return json::Value("cancelled");
  return json::Value("end_turn");
}

}  // namespace

CodexSession::CodexSession(std::shared_ptr<transport::JsonRpcClient> c, std::string command_label, CodexLimits l)
    : client(std::move(c)), label(std::move(command_label)), limits(l) {}

std::string CodexSession::chat_id() const { return thread(); }

std::string CodexSession::thread() const {
  std::lock_guard lock(thread_mutex);
  return thread_id;
}

void CodexSession::set_thread(const std::string& id) {
  {
    std::lock_guard lock(thread_mutex);
    thread_id = id;
  }
  register_codex_thread(registered_thread, id);
}

bool CodexSession::is_open() const { return !closed.load() && !transport::jsonrpc_has_exited(*client); }

agents::TurnDriver::Async<std::optional<std::string>> CodexSession::running_turn_id() {
  auto waited = co_await wait_turn_id(shared_from_this());
  // Both no_turn and not_in_time give no id.
  if (waited.kind != WaitedTurnId::Kind::id) co_return std::nullopt;
  co_return waited.id;
}

agents::TurnDriver::Async<std::expected<agents::AppliedSettings, Text>> CodexSession::set_permission_mode(
    agents::TurnSettings settings) {
  CodexSettings asked{given(settings.model), given(settings.effort), given(settings.mode)};
  // The mode is checked before anything is stored, so an unknown mode leaves `pending` as it was.
  if (asked.mode && !codex_permission_policies(*asked.mode)) {
    co_return std::unexpected(Text(T_NO_SUCH_MODE, {{"mode", Text::from(*asked.mode)}}));
  }
  agents::AppliedSettings answer;
  {
    std::lock_guard lock(applied_mutex);
    // Asked values win and applied ones fill the gaps. For example, asking only for a model
    // reports that model together with the applied mode and effort.
    answer.mode = asked.mode ? asked.mode : applied.mode;
    answer.model = asked.model ? asked.model : applied.model;
    answer.effort = asked.effort ? asked.effort : applied.effort;
  }
  {
    std::lock_guard lock(pending_mutex);
    // `pending` is replaced whole, not merged: a second call before send drops what the first
    // asked for and the second didn't.
    pending = std::move(asked);
  }
  co_return answer;
}

json::Value turn_start_params(const std::string& thread_id, const agents::TurnInput& input,
                              const CodexSettings& settings) {
  json::Value items = json::Value::array();
  for (auto& item : agents::data_url_image_items(input.images)) items.push_back(std::move(item));
  // The text item is added when there is text or when there are no images, so empty text with no
  // images still sends one empty text item.
  if (!input.text.empty() || input.images.empty()) {
    json::Value text = json::Value::object();
    text["type"] = "text";
    text["text"] = input.text;
    text["text_elements"] = json::Value::array();
    items.push_back(std::move(text));
  }
  json::Value params = json::Value::object();
  params["threadId"] = thread_id;
  params["input"] = std::move(items);
  if (settings.mode) {
    // A mode missing from the table adds no policies. set_permission_mode rejects such modes
    // before they reach pending.
    if (auto policies = codex_permission_policies(*settings.mode)) {
      params["approvalPolicy"] = policies->approval;
      params["sandboxPolicy"] = std::move(policies->sandbox);
    }
  }
  if (settings.model) params["model"] = *settings.model;
  if (settings.effort) params["effort"] = *settings.effort;
  return params;
}

runtime::Task<TurnWait> codex_turn_watcher(CodexSessionHandle session, runtime::OneshotReceiver<json::Value> done) {
  auto completed = done.ready();
  auto watchdog = watch_child(session);
  // Index 0 is the turn-done channel becoming ready, and index 1 is the watchdog's reason.
  auto first = co_await runtime::race(std::move(completed), std::move(watchdog));
  if (first.index() == 1) co_return std::get<1>(std::move(first));
  auto turn = done.try_recv();
  // Ready with no value means the sender was dropped without a turn object.
  if (!turn) co_return TurnClosed{};
  co_return std::move(*turn);
}

agents::TurnDriver::Async<agents::TurnOutcome> CodexSession::send(agents::TurnInput input,
                                                                 agents::TurnEventSender events) {
  // Holds the session alive across every suspension below.
  auto self = shared_from_this();
  CodexSettings taken;
  {
    std::lock_guard lock(pending_mutex);
    // exchange empties `pending`, so asked settings go with exactly one turn.
    taken = std::exchange(pending, CodexSettings{});
  }
  json::Value params = turn_start_params(thread(), input, taken);
  auto [done_tx, done_rx] = runtime::oneshot<json::Value>();
  {
    std::lock_guard lock(turn_done_mutex);
    turn_done = std::move(done_tx);  // an earlier waiter sees its channel closed
  }
  {
    std::lock_guard lock(sink_mutex);
    // Published before "turn/start" so wait_turn_id sees a running send while the call is still in
    // flight.
    event_sink = std::move(events);
  }

  std::optional<json::Value> turn;
  std::optional<Text> error;
  auto answer = co_await transport::jsonrpc_call(client, "turn/start", std::move(params));
  if (!answer) {
    std::lock_guard lock(turn_done_mutex);
    // "turn/start" failed, so the sender is dropped and no turn-done channel stays behind.
    turn_done.reset();
    error = Text::from(answer.error());
  } else {
    // The id comes from the response's turn.id. Without it, running_turn_id and interrupt wait
    // until their limit.
    if (auto id = json_member_text(json_member(&*answer, "turn"), "id")) {
      std::lock_guard lock(turn_id_mutex);
      current_turn_id = std::move(*id);
    }
    auto waited = co_await codex_turn_watcher(self, std::move(done_rx));
    if (auto* object = std::get_if<json::Value>(&waited)) {
      turn = std::move(*object);
    } else if (std::holds_alternative<TurnClosed>(waited)) {
      error = Text(T_CODEX_STOPPED);
    } else {
      // The watcher gave up, so the child is shut down before its reason is reported.
      co_await transport::jsonrpc_shutdown(client, limits.close_grace);
      error = std::get<Text>(std::move(waited));
    }
  }

  {
    std::lock_guard lock(sink_mutex);
    event_sink.reset();
  }
  {
    std::lock_guard lock(turn_id_mutex);
    current_turn_id.reset();
  }
  if (error) {
    // exchange clears the flag, so it converts only this send's error into "cancelled".
    if (stopped_by_interrupt.exchange(false)) co_return json::Value("cancelled");
    co_return std::unexpected(std::move(*error));
  }
  {
    // Reached only when a turn object arrived, whatever its status, so failed and interrupted
    // turns still record their settings.
    std::lock_guard lock(applied_mutex);
    if (taken.model) applied.model = taken.model;
    if (taken.effort) applied.effort = taken.effort;
    if (taken.mode) applied.mode = taken.mode;
  }
  // `turn` is set here, because `error` stays empty only when the watcher returned Codex's object.
  co_return turn_result(*turn);
}

agents::TurnDriver::Async<std::expected<void, Text>> CodexSession::interrupt() {
  auto self = shared_from_this();
  auto waited = co_await wait_turn_id(self);
  // No running send means nothing to interrupt, which counts as success.
  if (waited.kind == WaitedTurnId::Kind::no_turn) co_return std::expected<void, Text>{};
  if (waited.kind == WaitedTurnId::Kind::not_in_time) {
    // A turn that can't be named can't be interrupted: the app-server goes,
    // with everything it started.
    log::out("{}[codex] {}: no turn id to interrupt, stopping Codex\n", log::log_timestamp(),
             log::log_safe(thread()));
    // Set before the shutdown, so the send whose wait then fails reports "cancelled".
    stopped_by_interrupt = true;
    co_await transport::jsonrpc_shutdown(client, limits.close_grace);
    co_return std::expected<void, Text>{};
  }
  json::Value params = json::Value::object();
  params["threadId"] = thread();
  params["turnId"] = waited.id;
  auto answer = co_await transport::jsonrpc_call(client, "turn/interrupt", std::move(params));
  if (!answer) co_return std::unexpected(Text::from(answer.error()));
  co_return std::expected<void, Text>{};
}

agents::TurnDriver::Async<void> CodexSession::close() {
  auto self = shared_from_this();
  // Set first, so is_open() is false at once, before the shutdown finishes.
  closed = true;
  co_await transport::jsonrpc_shutdown(client, limits.close_grace);
  release_codex_thread(registered_thread);
}

}  // namespace tovix::codex
