/*
 * Drives one Antigravity chat for the turn engine. set_permission_mode resolves the phone's mode,
 * model and effort into pending settings. send checks the process-wide refusal, marks the shared
 * ChildTurn as running, and hands over to run_send, which installs the hook, runs any due
 * self-test, checks that nothing else holds the conversation, runs one `agy` turn and maps its
 * outcome to "end_turn", "cancelled" or a worded error. The last model and effort are recorded
 * only once a turn returns an outcome, so a later settings call can reuse an effort that belongs
 * to the same model.
 */
#include "antigravity/session.h"

#include <algorithm>
#include <csignal>

#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "agents/driver_helpers.h"
#include "antigravity/chat_start.h"
#include "antigravity/hook.h"
#include "antigravity/live.h"
#include "log/log.h"
#include "log/outside_text.h"
#include "state/home.h"

namespace tovix::antigravity {
namespace {

// Clears the turn-running flag whichever way a send ends.
struct RunningFlag {
  std::atomic<bool>& flag;
  // Runs on every exit from send, whether a co_return or an exception, so close() stops waiting on
  // a child once the turn is over.
  ~RunningFlag() { flag = false; }
};

// An absent text and an empty one both count as not given, so an empty field from the phone falls
// back exactly like a missing one.
std::optional<std::string> given(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

}  // namespace

// Function-local static: one set of limits for the process, made on first use. Tests change it
// through the returned reference, and close copies it at the time it runs.
SessionLimits& session_limits() {
  static SessionLimits limits;
  return limits;
}

// model_argument_ may read fields_ here because fields_ is declared first and is therefore
// initialized first.
AntigravitySession::AntigravitySession(AntigravitySessionFields fields)
    : fields_(std::move(fields)),
      model_argument_(model_argument(fields_.default_model, fields_.default_effort)),
      last_model_(fields_.last_model) {}

// Settings stored by set_permission_mode win once their mode is non-empty. Otherwise the defaults
// run with mode "ask". The lock is held only to copy.
AntigravityTurnSettings AntigravitySession::next_turn_settings() const {
  {
    std::lock_guard lock(pending_mutex_);
    if (!pending_.mode.empty()) return pending_;
  }
  return AntigravityTurnSettings{"ask", model_argument_, fields_.default_model, fields_.default_effort};
}

agents::TurnDriver::Async<std::expected<agents::AppliedSettings, i18n::Text>> AntigravitySession::set_permission_mode(
    agents::TurnSettings request) {
  // Only "ask", "edits" and "full" are accepted. Any other mode returns the error and leaves the
  // pending settings unchanged.
  const std::string mode = given(request.mode).value_or("ask");
  if (mode != "ask" && mode != "edits" && mode != "full") {
    co_return std::unexpected(i18n::Text(T_AGY_NO_SUCH_MODE, {{"mode", i18n::Text::from(mode)}}));
  }
  std::optional<std::string> last_model;
  std::optional<std::string> last_effort;
  {
    // Both values are read under their own locks, nested in this order. run_send takes them one at
    // a time, so the two paths never wait on each other crosswise.
    std::lock_guard lock(last_model_mutex_);
    last_model = last_model_;
    std::lock_guard effort_lock(last_effort_mutex_);
    last_effort = last_effort_;
  }
  // The model comes from the request first, then the last turn's model, then the session default.
  std::string model;
  if (auto m = given(request.model)) {
    model = *m;
  } else if (last_model) {
    model = *last_model;
  } else {
    model = fields_.default_model;
  }
  // Without a requested effort, the last effort is reused only for an unchanged model, and the
  // default effort only for the default model. For example, if the last turn ran "m1" with "high"
  // and the request names a non-default "m2", no effort is kept.
  std::optional<std::string> effort = given(request.effort);
  if (!effort) {
    if (last_model && *last_model == model) {
      effort = last_effort;
    } else if (model == fields_.default_model) {
      effort = fields_.default_effort;
    }
  }
  // An effort survives only if model_efforts lists it for this model. A model missing from the map
  // drops any effort, and model_argument then yields the model alone.
  if (effort) {
    auto it = fields_.model_efforts.find(model);
    if (it == fields_.model_efforts.end() ||
        std::find(it->second.begin(), it->second.end(), *effort) == it->second.end()) {
      effort.reset();
    }
  }
  {
    std::lock_guard lock(pending_mutex_);
    // Replaced whole and never cleared, so every later send runs with these settings until the
    // next call.
    pending_ = AntigravityTurnSettings{mode, model_argument(model, effort), model, effort};
  }
  // Reports what was actually applied, which can differ from the request, for example when an
  // effort was dropped.
  agents::AppliedSettings applied;
  applied.mode = mode;
  applied.model = model;
  applied.effort = effort;
  co_return applied;
}

agents::TurnDriver::Async<agents::TurnOutcome> AntigravitySession::send(agents::TurnInput input,
                                                                        agents::TurnEventSender events) {
  // 1. Phone turns are off: nothing else happens.
  if (auto refusal = current_antigravity_refusal()) co_return std::unexpected(refusal_text(*refusal));
  // Cleared before the turn starts, so an interrupt aimed at an earlier turn doesn't cancel this
  // one.
  state_->interrupt_requested = false;
  state_->turn_running = true;
  RunningFlag running{state_->turn_running};
  co_return co_await run_send(std::move(input), std::move(events));
}

agents::TurnDriver::Async<agents::TurnOutcome> AntigravitySession::run_send(agents::TurnInput input,
                                                                            agents::TurnEventSender events) {
  // 3. Photos are refused before anything runs.
  if (!input.images.empty()) co_return std::unexpected(i18n::Text(T_AGY_NO_PHOTOS));
  // 4.
  const AntigravityTurnSettings settings = next_turn_settings();
  // 5.
  auto install_hook = [program = fields_.install.program_path] {
    return install_antigravity_hook(state::home_dir() / "antigravity-hooks", program);
  };
  // Installing the hook blocks on the file system, so it runs off the executor. Its error text is
  // passed into the phone's message.
  auto fingerprint = co_await runtime::run_blocking(std::move(install_hook));
  if (!fingerprint) {
    co_return std::unexpected(i18n::Text(T_AGY_HOOKS_NOT_WRITTEN, {{"error", i18n::Text::from(fingerprint.error())}}));
  }
  // 6. A self-test that is due runs first; the phone's cancel reaches it through the turn state.
  auto tested = co_await antigravity_self_test(fields_.install, *fingerprint, settings.model_argument, events, state_);
  // A failed or refused self-test ends the send with its own text.
  if (!tested) co_return std::unexpected(std::move(tested.error()));
  // 7.
  if (state_->interrupt_requested) co_return json::Value("cancelled");
  // 8.
  auto holder = [id = fields_.conversation_id] { return conversation_in_use(id, 0); };
  // Finding the holder blocks. When it fails, the cause is logged and the turn is refused. A
  // conversation that is held gets the open-in-terminal text instead.
  const auto in_use = co_await runtime::run_blocking(std::move(holder));
  if (!in_use) {
    log::err("{}[antigravity] can't tell who holds {}: {}\n", log::log_timestamp(), fields_.conversation_id,
             log::log_safe(in_use.error()));
    co_return std::unexpected(i18n::Text(T_AGY_HOLDER_UNKNOWN));
  }
  if (*in_use) co_return std::unexpected(agents::chat_open_in_terminal_text());
  // 9.
  auto turn = co_await run_antigravity_turn(std::nullopt, fields_.install, fields_.folder, fields_.conversation_id,
                                            settings, input.text, events, false, state_);
  // The turn's error text is already readable and is sent as it stands.
  if (!turn) co_return std::unexpected(i18n::Text::from(turn.error()));
  // 10.
  {
    // Recorded before the outcome is judged, so a turn that failed or was refused still sets the
    // last model and effort.
    std::lock_guard lock(last_model_mutex_);
    last_model_ = settings.model;
  }
  {
    std::lock_guard lock(last_effort_mutex_);
    last_effort_ = settings.effort;
  }
  // 11.
  const AntigravityTurnOutcome& outcome = *turn;
  // Read once after the turn, so every check below sees the same answer.
  const bool interrupted = state_->interrupt_requested.load();
  // Checks run in order: refusal, then a stop text, then a missing result, then the result itself.
  // A missing result becomes "cancelled" if the phone asked, else the worded stderr, else the
  // stopped-early text.
  if (outcome.refusal != TurnRefusal::none) co_return std::unexpected(refusal_text(turns_off_of(outcome.refusal)));
  if (outcome.stop) co_return std::unexpected(*outcome.stop);
  if (!outcome.result) {
    if (interrupted) co_return json::Value("cancelled");
    if (auto worded = antigravity_error_text(outcome.stderr_text)) co_return std::unexpected(std::move(*worded));
    co_return std::unexpected(i18n::Text(T_AGY_STOPPED_EARLY));
  }
  const json::Value& result = *outcome.result;
  // "interrupted" counts as a cancel only when the phone asked for it. Otherwise it falls through
  // and is worded as an error.
  if (auto error = agents::json_error_text(result); error && *error == "interrupted" && interrupted) {
    co_return json::Value("cancelled");
  }
  if (result.is_object()) {
    if (auto status = result.find("status"); status != result.end() && *status == "SUCCESS") {
      co_return json::Value("end_turn");
    }
  }
  std::optional<std::string> error = agents::json_error_text(result);
  // An empty error text is treated as no error and ends in the generic stopped-early text.
  if (error && error->empty()) error.reset();
  if (auto worded = word_optional_error(error)) co_return std::unexpected(std::move(*worded));
  co_return std::unexpected(i18n::Text(T_AGY_STOPPED_EARLY));
}

agents::TurnDriver::Async<std::expected<void, i18n::Text>> AntigravitySession::interrupt() {
  // Returns success whatever the turn's state. A running turn sees the request through the shared
  // state.
  state_->interrupt();
  co_return std::expected<void, i18n::Text>{};
}

agents::TurnDriver::Async<void> AntigravitySession::close() {
  // Set before the check, so is_open turns false even when no turn runs.
  closed_ = true;
  if (!state_->turn_running) co_return;
  // The limits are copied once. stop_child_turn then waits interrupt_wait after SIGINT and
  // kill_wait after SIGKILL.
  const SessionLimits limits = session_limits();
  co_await agents::stop_child_turn(state_, limits.interrupt_wait, limits.kill_wait);
}

}  // namespace tovix::antigravity
