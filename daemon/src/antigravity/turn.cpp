/*
 * Runs one `agy` turn in stream-json mode and judges it while it runs. It binds a hook socket,
 * spawns `agy` in a new process group with the socket path and secret in its environment, and
 * writes the user message to stdin. It then loops over output lines, hook calls, interrupt wakes,
 * a check-in tick, a terminal-holder poll and an optional deadline. TurnRun::on_line turns step
 * updates into text, tool-call and tool-status events, and compares finished tool steps with the
 * approval ledger the hook fills. A tool that ran without an allow, or most steps arriving before
 * the hooks checked in, kills the group and, outside the self-test, turns phone turns off
 * process-wide. After the loop it waits for exit, collects stderr, releases the conversation and
 * checks the holder once more.
 */
#include "antigravity/turn.h"

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "agents/processes.h"
#include "agents/turn_waits.h"
#include "antigravity/hook.h"
#include "antigravity/live.h"
#include "antigravity/transcript.h"
#include "log/log.h"
#include "log/outside_text.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "state/home.h"
#include "transport/child_io.h"
#include "util/number.h"
#include "util/text.h"

namespace tovix::antigravity {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

using agents::never;
using agents::ready_or_never;
using agents::sleep_until_opt;

// Lets a disabled timer sit in the race without ever winning. The self-test passes false for the
// terminal tick.
runtime::Task<void> tick_or_never(runtime::Interval* interval, bool on) {
  if (on) {
    co_await interval->tick();
  } else {
    co_await never();
  }
}

// Runs as a task of its own, so a child that doesn't read stdin can't hold up the output loop.
// Closing the descriptor afterwards gives `agy` end of input.
runtime::Task<void> write_message(transport::Descriptor in, std::string bytes) {
  // A child that stopped reading ends the write; the turn goes on without it.
  (void)co_await transport::write_all_async(in, bytes);
  boost::system::error_code ignored;
  in.close(ignored);
}

// Gives null for a non-object or a missing key, so lookups can be chained on partial events
// without checks at each step.
const json::Value* member(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A value of the wrong type reads as empty, the same as a missing one.
std::string text_member(const json::Value& object, const char* key) {
  const auto* value = member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// Gives -1 for a missing or non-integer index, and for an unsigned value above INT64_MAX (for
// example 2^63).
std::int64_t step_index(const json::Value& step) {
  const auto* value = member(step, "step_index");
  if (!value) return -1;
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(INT64_MAX) ? -1 : static_cast<std::int64_t>(v);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return -1;
}

bool is_waiting_state(std::string_view state) {
  // An empty state counts as waiting, so a tool update without a state neither completes nor fails
  // the tool.
  return state == "ACTIVE" || state == "RUNNING" || state == "PENDING" || state == "WAITING" || state.empty();
}

// One turn's loop and its per-turn values.
struct TurnRun {
  std::string conversation_id;
  bool self_test = false;
  // 0 until the spawn succeeds; signal() does nothing while it isn't positive.
  pid_t pid = 0;
  agents::TurnEventSender events;
  HookTurn hook;  // its `checked_in` is the turn's
  AntigravityTurnOutcome outcome;

  void signal(int sig) const {
    // Signals the whole group, so processes started by `agy`'s tools get the signal too.
    if (pid > 0) (void)platform::signal_process_group(pid, sig);
  }
  void stop_with(int sig, std::string log_line) {
    signal(sig);
    log::out("{}[antigravity] {}\n", log::log_timestamp(), log_line);
  }
  // A turn refusal; outside the self-test it turns phone turns off everywhere.
  void refuse(TurnRefusal refusal, std::string log_line) {
    // SIGKILL gives `agy` no chance to finish the step. The refusal is kept in the outcome even
    // during the self-test, but the process-wide state is set only outside it.
    stop_with(SIGKILL, std::move(log_line));
    outcome.refusal = refusal;
    if (!self_test) set_antigravity_refusal(turns_off_of(refusal));
  }

  // The send's result is ignored, so a closed phone stream doesn't end the turn.
  runtime::Task<void> emit(agents::TurnEvent event) { (void)co_await events.send(std::move(event)); }

  // Handles one output line; true when the loop must end.
  runtime::Task<bool> on_line(const std::string& line) {
    // Parses without exceptions. A line that doesn't parse, or isn't an object, is skipped.
    const auto event = json::Value::parse(line, nullptr, false);
    if (event.is_discarded() || !event.is_object()) co_return false;
    const std::string kind = text_member(event, "event");
    if (kind == "result") {
      const auto* result = member(event, "result");
      // The loop keeps going until stdout closes. A later result replaces this one, and a result
      // event without a "result" member stores null.
      outcome.result = result ? *result : json::Value(nullptr);
      co_return false;
    }
    if (kind == "init") {
      const auto* id = member(event, "conversation_id");
      // The first check that `agy` opened the right chat. A mismatch gets SIGINT rather than
      // SIGKILL, and an init event without an id is logged as "null".
      if (id && id->is_string() && id->get<std::string>() == conversation_id) co_return false;
      outcome.stop = i18n::Text(T_AGY_OTHER_CHAT);
      stop_with(SIGINT, fmt::format("agy ran chat {} instead of {}", log::log_safe(id ? json::write(*id) : "null"),
                                    conversation_id));
      co_return true;
    }
    if (kind != "step_update") co_return false;
    static const json::Value kEmpty = json::Value::object();
    const auto* found = member(event, "step_update");
    const json::Value& step = found ? *found : kEmpty;
    // Updates naming another conversation are skipped. Updates without a conversation id count as
    // this one.
    if (const auto* id = member(step, "conversation_id"); id && id->is_string() &&
                                                         id->get<std::string>() != conversation_id) {
      co_return false;
    }
    const std::string type = text_member(step, "step_type");
    const std::string state = text_member(step, "state");
    const std::int64_t index = step_index(step);
    if (type == "user_input") {
      // Only the first user_input is kept. The check-in limit is measured from it.
      if (!outcome.prompt_seen_at) outcome.prompt_seen_at = Clock::now();
      co_return false;
    }
    // A step counts as a tool by its type, or simply by carrying a tool_name or tool_info member.
    const bool tool = type == "tool" || type == "subagent" || member(step, "tool_name") || member(step, "tool_info");
    if (!tool && type == "error_message") co_return false;
    // System messages may come before the hooks had a chance to check in.
    const bool before_check_in_ok = !tool && type == "system_message";
    // For example, an agent_response or any tool update arriving before the hook checked in
    // refuses the turn as hooks_not_loaded.
    if (!before_check_in_ok && !hook.checked_in) {
      refuse(TurnRefusal::hooks_not_loaded,
             fmt::format("{} before our hooks checked in: hooks not loaded", log::log_safe(type)));
      co_return true;
    }
    if (!tool) {
      // Only non-empty text deltas are streamed. Other non-tool steps after the check-in are
      // ignored.
      if (type == "agent_response") {
        const std::string delta = text_member(step, "text_delta");
        if (!delta.empty()) {
          agents::TurnEvent text = agents::turn_event::Text{delta};
          co_await emit(std::move(text));
        }
      }
      co_return false;
    }
    static const json::Value kNull;
    const auto* info_found = member(step, "tool_info");
    const json::Value& info = info_found ? *info_found : kNull;
    // The name comes from tool_name, then tool_info.name, and falls back to "tool".
    std::string name = "tool";
    if (const auto* n = member(step, "tool_name"); n && n->is_string()) {
      name = n->get<std::string>();
    } else if (const auto* n2 = member(info, "name"); n2 && n2->is_string()) {
      name = n2->get<std::string>();
    }
    const std::string id = fmt::format("s{}", index);
    // Emits one ToolCall per step index, however many updates arrive for it. The id uses the same
    // "s{n}" form as the transcript's messages.
    if (outcome.emitted_steps.insert(index).second) {
      const auto* parameters = member(info, "parameters");
      const std::string summary = tool_summary(parameters ? *parameters : kNull);
      agents::TurnEvent call = agents::turn_event::ToolCall{
          tool_kind_name(name), id, name, summary.empty() ? name : fmt::format("{}: {}", name, summary)};
      co_await emit(std::move(call));
    }
    if (state == "DONE") {
      // A tool that needs approval must have an allow in the ledger for this exact index under the
      // same name. If step 7 was allowed as one tool but the DONE update names another, the turn
      // is refused.
      if (!needs_no_approval(name)) {
        bool allowed = false;
        {
          std::lock_guard lock(hook.ledger->mutex);
          auto it = hook.ledger->allowed.find(index);
          allowed = it != hook.ledger->allowed.end() && it->second == name;
        }
        if (!allowed) {
          refuse(TurnRefusal::ran_unasked,
                 fmt::format("{} (step {}) ran without an allow from our hook", log::log_safe(name), index));
          co_return true;
        }
      }
      agents::TurnEvent completed = agents::turn_event::ToolStatus{"completed", id, text_member(info, "output")};
      co_await emit(std::move(completed));
      co_return false;
    }
    if (is_waiting_state(state)) co_return false;
    // A state that is neither DONE nor waiting ends the tool as failed. A tool that needs no
    // approval must still have been seen by the hook, or the turn is refused.
    bool seen = false;
    {
      std::lock_guard lock(hook.ledger->mutex);
      seen = hook.ledger->seen.contains(index);
    }
    if (needs_no_approval(name) && !seen) {
      refuse(TurnRefusal::ran_unasked, fmt::format("{} (step {}) ended {} without our hook seeing it",
                                                   log::log_safe(name), index, log::log_safe(state)));
      co_return true;
    }
    // Failed tool names are kept in the outcome for the caller.
    outcome.failed_tools.push_back(name);
    const auto* error = member(info, "error");
    agents::TurnEvent failed = agents::turn_event::ToolStatus{"failed", id, error ? text_member(*error, "message") : ""};
    co_await emit(std::move(failed));
    co_return false;
  }
};

}  // namespace

// Only ran_unasked maps to itself; every other refusal maps to hooks_not_loaded.
agents::TurnsOff turns_off_of(TurnRefusal refusal) {
  return refusal == TurnRefusal::ran_unasked ? agents::TurnsOff::ran_unasked : agents::TurnsOff::hooks_not_loaded;
}

TurnLimits configured_turn_limits() {
  TurnLimits l;
  // End-to-end tests give the hook command more time to check in on a
  // loaded machine; nothing else sets it.
  if (const char* text = std::getenv("TOVIX_ANTIGRAVITY_CHECK_IN_MS")) {
    // The value is a positive decimal in milliseconds. Zero or text that doesn't parse keeps the
    // default.
    if (const auto ms = util::parse_decimal<std::uint32_t>(text); ms && *ms > 0) {
      l.check_in = std::chrono::milliseconds(*ms);
    }
  }
  return l;
}

TurnLimits& turn_limits() {
  // Read once per process on first use. Tests may change it through the reference, and each turn
  // copies it when it starts.
  static TurnLimits limits = configured_turn_limits();
  return limits;
}

// Its own process group lets the whole tree be signalled as one. The inherited environment is
// trimmed by remove_child_env, the install's pairs are set in their order, and auto-update is set
// last.
platform::Command antigravity_command(const AntigravityInstall& install, const std::filesystem::path& folder) {
  platform::Command command(install.agy_path.string());
  command.cwd(folder)
      .stdin_mode(platform::Stdio::pipe)
      .stdout_mode(platform::Stdio::pipe)
      .stderr_mode(platform::Stdio::pipe)
      .new_process_group()
      .kill_on_drop();
  agents::remove_child_env(command);
  for (const auto& [name, value] : install.environment) command.env(name, value);
  command.env("AGY_CLI_DISABLE_AUTO_UPDATE", "1");
  return command;
}

// Permission prompts are skipped on the command line. Approval is enforced instead by the hook and
// the ledger checks in on_line. The hooks folder is passed as valid UTF-8.
std::vector<std::string> antigravity_turn_args(const std::string& model_argument, const std::string& conversation_id) {
  return {"-p=",
          "--input-format",
          "stream-json",
          "--output-format",
          "stream-json",
          "--dangerously-skip-permissions",
          "--add-dir",
          util::to_valid_utf8((state::home_dir() / "antigravity-hooks").string()),
          "--model",
          model_argument,
          "--conversation",
          conversation_id};
}

// Skips lines until the first init event. The id is accepted only if it has exactly 36 characters,
// each a hex digit or '-'; dash positions aren't checked. The end of the stream gives none.
runtime::Task<std::optional<std::string>> read_init_conversation_id(runtime::Receiver<std::string>& lines) {
  while (auto line = co_await lines.recv()) {
    const auto event = json::Value::parse(*line, nullptr, false);
    if (event.is_discarded() || !event.is_object() || text_member(event, "event") != "init") continue;
    const auto* id = member(event, "conversation_id");
    if (!id || !id->is_string()) co_return std::nullopt;
    const std::string text = id->get<std::string>();
    if (text.size() != 36) co_return std::nullopt;
    for (char c : text) {
      const bool ok = c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!ok) co_return std::nullopt;
    }
    co_return text;
  }
  co_return std::nullopt;
}

// A failed check also stops the turn, with the cannot-check text. True gives the
// opened-in-terminal text, and false gives none.
std::optional<i18n::Text> terminal_opened_stop(const std::expected<bool, std::string>& check,
                                               std::string_view conversation_id) {
  if (!check) {
    log::out("{}[antigravity] can't tell whether another process opened {}: {}\n", log::log_timestamp(),
             conversation_id, log::log_safe(check.error()));
    return i18n::Text(T_AGY_CANT_CHECK_TERMINAL);
  }
  if (!*check) return std::nullopt;
  log::out("{}[antigravity] another process opened {} during our turn\n", log::log_timestamp(), conversation_id);
  return i18n::Text(T_AGY_OPENED_IN_TERMINAL);
}

runtime::Task<std::expected<AntigravityTurnOutcome, std::string>> run_antigravity_turn(
    std::optional<Clock::time_point> deadline, AntigravityInstall install, std::string folder,
    std::string conversation_id, AntigravityTurnSettings settings, std::string message,
    agents::TurnEventSender events, bool self_test, std::shared_ptr<agents::ChildTurn> state) {
  const auto executor = runtime::unstranded(co_await asio::this_coro::executor);
  // Copied once, so changes made during the turn don't apply to it.
  const TurnLimits limits = turn_limits();

  // 1-4. Hook socket, command, spawn.
  auto socket = agents::bind_hook_socket(executor, kAntigravityHookFolder, antigravity_refusal_reply);
  if (!socket) co_return std::unexpected(fmt::format("Tovix couldn't start its Antigravity hook: {}", socket.error()));
  auto command = antigravity_command(install, folder);
  command.args(antigravity_turn_args(settings.model_argument, conversation_id));
  command.env(kAntigravityHookEnv, socket->path().string());
  command.env(kAntigravityTurnEnv, socket->secret());
  auto spawned = platform::spawn(command);
  if (!spawned) co_return std::unexpected(fmt::format("Tovix couldn't start Antigravity: {}", spawned.error().message));
  platform::Child child = std::move(*spawned);

  // 5-6. The group is the daemon's own from here on.
  TurnRun run;
  run.conversation_id = conversation_id;
  run.self_test = self_test;
  run.pid = child.pid();
  run.events = events;
  // From here the group is tracked process-wide, and through state->process_group it can be
  // reached by close on the shared turn state.
  track_antigravity_pgid(static_cast<std::uint32_t>(run.pid), conversation_id);
  {
    std::lock_guard lock(state->mutex);
    state->process_group = run.pid;
  }
  log::out("{}[antigravity] turn in {}, mode {}, model {}, pid {}\n", log::log_timestamp(), conversation_id,
           settings.mode, log::log_safe(settings.model_argument), run.pid);

  // 7-8. The message goes in on a task of its own while the output is read.
  {
    transport::Descriptor in(executor, child.take_stdin().release());
    boost::system::error_code ignored;
    // Non-blocking, so the asynchronous write never stalls the executor.
    in.non_blocking(true, ignored);
    // One JSON line, {"event":"user","message":{"content":...}}, ended by a line feed.
    json::Value line = json::Value::object();
    line["event"] = "user";
    line["message"] = json::Value::object();
    line["message"]["content"] = message;
    runtime::spawn(executor, write_message(std::move(in), json::write(line) + "\n"));
  }
  // Drained alongside stdout, so a full stderr pipe can't stall the child.
  auto stderr_task = runtime::spawn(executor, transport::collect_stderr(transport::Descriptor(executor, child.take_stderr().release())));
  auto lines = transport::line_channel(executor, child.take_stdout());

  // 9. Per-turn values.
  run.hook.conversation_id = conversation_id;
  run.hook.folder = folder;
  run.hook.mode = settings.mode;
  run.hook.self_test = self_test;
  run.hook.events = events;
  // A fresh ledger and name list for each turn, so allows from an earlier turn never count.
  run.hook.ledger = std::make_shared<ApprovalLedger>();
  run.hook.tool_names = std::make_shared<HookToolNames>();
  // The current value is marked seen at once, so only a wake after this point interrupts the turn.
  auto wake = state->wake.subscribe();
  (void)wake.borrow_and_update();

  // 10-11.
  if (state->interrupt_requested) run.signal(SIGINT);
  // The zero first delay makes the check tick due at once.
  runtime::Interval check_tick(executor, limits.check_tick, Clock::duration::zero());
  runtime::Interval terminal_tick(executor, limits.terminal_tick);
  std::optional<runtime::JoinHandle<std::expected<bool, std::string>>> terminal_check;
  // Becomes false once the hook channel closes, which drops it from the readiness checks and the
  // race.
  bool hooks_open = true;
  std::minstd_rand random(std::random_device{}());

  enum Source { kLine, kHook, kWake, kCheck, kTerminal, kDeadline };
  for (bool done = false; !done;) {
    // Sources that are ready now (the timers among them) are taken in an order
    // that starts at random, so that none is favoured; otherwise the first to
    // become ready wins.
    const auto now = Clock::now();
    // The order matches Source, so the index pick_ready_source returns converts directly.
    const bool ready_now[] = {lines.size() > 0,
                              hooks_open && socket->calls().size() > 0,
                              wake.has_changed(),
                              agents::is_due(check_tick, now),
                              !self_test && agents::is_due(terminal_tick, now),
                              agents::is_due(deadline, now)};
    std::optional<Source> source;
    if (const auto ready = agents::pick_ready_source(random, ready_now)) {
      source = static_cast<Source>(*ready);
      // A due tick is taken at once.
      if (*source == kCheck) co_await check_tick.tick();
      if (*source == kTerminal) co_await terminal_tick.tick();
    }
    if (!source) {
      // The race's alternatives are listed in Source order, so the winner's index is the source.
      auto winner = co_await runtime::race(lines.ready(), ready_or_never(&socket->calls(), hooks_open),
                                           wake.wait_changed(), check_tick.tick(),
                                           tick_or_never(&terminal_tick, !self_test), sleep_until_opt(deadline));
      source = static_cast<Source>(winner.index());
    }
    switch (*source) {
      case kLine: {
        // Lines that are empty for now are retried on the next pass. A closed channel means stdout
        // ended, which ends the loop.
        auto line = lines.try_recv();
        if (line) {
          done = co_await run.on_line(*line);
        } else if (line.error() == runtime::TryRecvError::closed) {
          done = true;
        }
        break;
      }
      case kHook: {
        auto call = socket->calls().try_recv();
        if (call) {
          // Handled inside the loop, so no output line is judged while a hook request is being
          // answered.
          co_await handle_antigravity_hook_request(std::move(*call), run.hook);
        } else if (call.error() == runtime::TryRecvError::closed) {
          hooks_open = false;
        }
        break;
      }
      case kWake:
        (void)wake.borrow_and_update();
        // Only a signal is sent. The loop goes on until stdout closes, so the outcome is still
        // read.
        run.signal(SIGINT);
        break;
      case kCheck:
        // For example, with a 5 s limit and the prompt seen at t, the first check tick after t+5 s
        // with no check-in kills the group.
        if (run.outcome.prompt_seen_at && !run.hook.checked_in &&
            Clock::now() - *run.outcome.prompt_seen_at > limits.check_in) {
          run.outcome.stop = i18n::Text(T_AGY_NO_CHECK_IN);
          run.stop_with(SIGKILL, fmt::format("no check-in {} s after the prompt; stopped",
                                             std::chrono::duration_cast<std::chrono::seconds>(limits.check_in).count()));
          done = true;
        }
        break;
      case kTerminal:
        // At most one blocking poll runs at a time. Each tick collects a finished poll, then
        // starts the next. A poll that failed to join is ignored.
        if (terminal_check && terminal_check->is_finished()) {
          auto result = terminal_check->try_join();
          terminal_check.reset();
          if (result && *result) {
            if (auto stop = terminal_opened_stop(**result, conversation_id)) {
              run.outcome.stop = std::move(*stop);
              run.signal(SIGINT);
              done = true;
              break;
            }
          }
        }
        if (!terminal_check) {
          // The turn's own group is passed so that `agy`'s own processes don't count as another
          // holder.
          auto check = [id = conversation_id, group = static_cast<std::uint32_t>(run.pid)] {
            return find_live_processes(id, group);
          };
          terminal_check = runtime::spawn(executor, runtime::run_blocking(std::move(check)));
        }
        break;
      case kDeadline:
        // The deadline is given only by callers that need one; without it this source never
        // becomes ready.
        run.outcome.timed_out = true;
        run.stop_with(SIGKILL, fmt::format("{} ran too long; stopped", conversation_id));
        done = true;
        break;
    }
  }

  // Ending the turn. 1. Hook requests from here on are refused.
  socket->calls().close();
  // 2-3.
  untrack_antigravity_pgid(static_cast<std::uint32_t>(run.pid));
  // Waits up to exit_wait. After that the group is killed and the exit is awaited without a limit.
  if (!co_await runtime::with_timeout(transport::wait_child_exit(child), limits.exit_wait)) {
    (void)child.signal_group(SIGKILL);
    co_await transport::wait_child_exit(child);
  }
  // An agent that ended by itself leaves its group alone: what its tools
  // started in the background on the phone's request (a dev server, a
  // watcher) outlives the turn.
  (void)child.try_wait();
  {
    // Reaped: its group id may pass to another process, so nothing signals it any more.
    std::lock_guard lock(state->mutex);
    // Cleared under the same mutex the turn state's users hold, so nobody signals a reused id.
    state->process_group.reset();
  }
  // 4.
  auto stderr_done = stderr_task.ready();
  // Stderr is given stderr_wait. If that passes, the task is aborted and stderr_text stays empty.
  if (co_await runtime::with_timeout(std::move(stderr_done), limits.stderr_wait)) {
    if (auto text = stderr_task.try_join(); text && *text) run.outcome.stderr_text = std::move(**text);
  } else {
    stderr_task.abort();
  }
  // 5-7.
  run.outcome.checked_in = run.hook.checked_in;
  {
    // Copied under the hook's mutex, because the hook writes the names.
    std::lock_guard lock(run.hook.tool_names->mutex);
    run.outcome.hook_tool_names = run.hook.tool_names->names;
  }
  release_phone_conversation(conversation_id);
  { agents::HookSocket dropped = std::move(*socket); }  // removes the socket file
  // A poll still running is dropped; its answer no longer matters.
  if (terminal_check) terminal_check->abort();
  // 8.
  if (!self_test) {
    // The last holder check runs after `agy` exited. Its stop is kept only when no earlier stop
    // was set.
    auto check = [id = conversation_id, group = static_cast<std::uint32_t>(run.pid)] {
      return conversation_in_use(id, group);
    };
    const auto in_use = co_await runtime::run_blocking(std::move(check));
    if (auto stop = terminal_opened_stop(in_use, conversation_id); stop && !run.outcome.stop) {
      run.outcome.stop = std::move(*stop);
    }
  }
  // 10. Another turn may have tripped the refusal meanwhile.
  if (run.outcome.refusal == TurnRefusal::none) {
    // Overrides any stop set earlier, so a refusal tripped by another turn always reaches the
    // phone.
    if (auto refusal = current_antigravity_refusal()) run.outcome.stop = refusal_text(*refusal);
  }
  co_return std::move(run.outcome);
}

}  // namespace tovix::antigravity
