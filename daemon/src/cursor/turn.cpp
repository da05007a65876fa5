/*
 * Runs one Cursor turn from start to finish. It binds the hook socket, takes the chat's settings
 * on the blocking pool, and spawns cursor-agent in a process group of its own with the socket's
 * path and secret in its environment. It then loops over stream lines, hook calls, interrupt
 * wakes, the open-elsewhere tick and the deadline until a stop action is taken or the output
 * closes. After the loop it refuses further hook calls, waits for or kills the child, clears the
 * shared process group, collects standard error, runs a last open-elsewhere check and drops the
 * held settings. CursorTurnState carries what the line and hook handlers change, and AllowedTools
 * is shared with approval tasks under its own mutex.
 */
#include "cursor/turn.h"

#include <csignal>
#include <exception>
#include <memory>
#include <random>

#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "agents/hook_socket.h"
#include "agents/turn_waits.h"
#include "agents/processes.h"
#include "cursor/approvals.h"
#include "cursor/hook.h"
#include "cursor/live.h"
#include "cursor/phone_turns.h"
#include "cursor/restore.h"
#include "cursor/stream.h"
#include "log/log.h"
#include "log/outside_text.h"
#include "platform/process.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "state/home.h"
#include "transport/child_io.h"
#include "util/text.h"

namespace tovix::cursor {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

using agents::never;
using agents::ready_or_never;
using agents::sleep_until_opt;

// True for empty text as well, so an image turn whose prompt is "" or "  \n" gets
// kSeeAttachedImage.
bool only_white_space(std::string_view text) { return util::trim(text).empty(); }

// The settings step on the blocking pool: the chat's settings and the default
// model are held from here until the returned object is dropped (also on the
// blocking pool: putting them back writes files).
using HeldSettings = std::unique_ptr<PhoneTurnSettings>;

// Moving the unique_ptr into a shared_ptr makes the job lambda copyable. The reset, which puts the
// settings back and writes files, then runs on the blocking pool and not on the executor.
runtime::Task<void> release_settings(HeldSettings held) {
  auto job = [shared = std::make_shared<HeldSettings>(std::move(held))] { shared->reset(); };
  co_await runtime::run_blocking(std::move(job));
}

}  // namespace

// One process-wide object; each turn copies it at its start, so a change only affects turns that
// start afterwards.
CursorTurnLimits& cursor_turn_limits() {
  static CursorTurnLimits limits;
  return limits;
}

// Counts rather than flags: two allows of the same (kind, target) need two takes before the pair
// is gone.
void AllowedTools::add(agents::ToolKind kind, std::string target) {
  std::lock_guard lock(mutex_);
  ++counts_[{kind, std::move(target)}];
}

// The entry is erased when its count reaches zero, so the map only ever holds positive counts.
bool AllowedTools::take(agents::ToolKind kind, const std::string& target) {
  std::lock_guard lock(mutex_);
  auto it = counts_.find({kind, target});
  if (it == counts_.end()) return false;
  if (--it->second == 0) counts_.erase(it);
  return true;
}

// Before the spawn pid is 0 and nothing is sent; a failed signal is ignored.
void CursorTurnState::signal(int sig) const {
  if (pid > 0) (void)platform::signal_process_group(pid, sig);
}

// SIGINT lets the CLI end the turn by itself; setting stopped ends the read loop after the current
// source.
void CursorTurnState::stop_with_reason(i18n::Text reason) {
  signal(SIGINT);
  stop = std::move(reason);
  stopped = true;
}

// SIGKILL ends the child at once; the recorded problem later turns Cursor phone turns off unless
// this is the self-test.
void CursorTurnState::stop_for_hooks(agents::TurnsOff problem) {
  signal(SIGKILL);
  hooks_problem = problem;
  stopped = true;
}

// For a resumed chat with one image the order is: -p … --model M --resume ID --image a.png --
// prompt. Putting "--" before the prompt means a prompt that starts with "-" is not read as an
// option.
std::vector<std::string> cursor_turn_args(const CursorTurnRequest& request) {
  std::vector<std::string> args = {"-p",
                                   "--output-format",
                                   "stream-json",
                                   "--stream-partial-output",
                                   "--force",
                                   "--disable-auto-update",
                                   "--plugin-dir",
                                   util::to_valid_utf8((state::home_dir() / "cursor-plugin").string()),
                                   "--model",
                                   request.settings.model,
                                   request.new_chat ? "--new-session-id" : "--resume",
                                   request.chat_id};
  for (const auto& image : request.images) {
    args.push_back("--image");
    args.push_back(util::to_valid_utf8(image.string()));
  }
  args.push_back("--");
  // Only a turn that has images and a blank prompt is rewritten; a blank prompt without images is
  // passed as it is.
  if (!request.images.empty() && only_white_space(request.prompt)) {
    args.emplace_back(kSeeAttachedImage);
  } else {
    args.push_back(request.prompt);
  }
  return args;
}

runtime::Task<std::expected<CursorTurnOutcome, std::string>> run_cursor_turn(CursorTurnRequest request) {
  // The limits are copied once, so every wait in this turn uses the same values.
  const auto executor = runtime::unstranded(co_await asio::this_coro::executor);
  const CursorTurnLimits limits = cursor_turn_limits();

  // 1. The turn's hook socket.
  auto socket = agents::bind_hook_socket(executor, kCursorHookFolder, cursor_hook_refusal);
  // Nothing has been taken yet at this point, so there is nothing to put back.
  if (!socket) co_return std::unexpected(fmt::format("Tovix couldn't start its Cursor hook: {}", socket.error()));

  // 2-3. The chat's settings and the default model, held until the end.
  auto take = [store = request.store_path]() -> std::expected<HeldSettings, std::string> {
    try {
      return std::make_unique<PhoneTurnSettings>(store);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  };
  auto taken = co_await runtime::run_blocking(std::move(take));
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  HeldSettings held = std::move(*taken);

  // 4. The command.
  platform::Command command(request.program.string());
  command.args(cursor_turn_args(request))
      .cwd(request.folder)
      .stdin_mode(platform::Stdio::null)
      .stdout_mode(platform::Stdio::pipe)
      .stderr_mode(platform::Stdio::pipe)
      .new_process_group()
      .kill_on_drop();
  // The child's environment is cleaned first, then given this turn's socket path and secret so
  // that the plugin's hook reaches this socket.
  agents::remove_child_env(command);
  command.env(kCursorHookEnv, socket->path().string());
  command.env(kCursorTurnEnv, socket->secret());
  auto spawned = platform::spawn(command);
  // Every return after the settings were taken releases them first.
  if (!spawned) {
    co_await release_settings(std::move(held));
    co_return std::unexpected(fmt::format("Tovix couldn't start Cursor: {}", spawned.error().message));
  }
  platform::Child child = std::move(*spawned);

  // 5-6.
  CursorTurnState turn;
  turn.chat_id = request.chat_id;
  turn.folder = request.folder;
  turn.store_path = request.store_path;
  turn.mode = request.settings.mode;
  turn.new_chat = request.new_chat;
  turn.self_test = request.self_test;
  turn.pid = child.pid();
  turn.events = request.events;
  // The uint32 form is what the tracking and the open-elsewhere checks take.
  const auto pid = static_cast<std::uint32_t>(turn.pid);
  track_cursor_turn_pid(pid);
  {
    // Publishing the group under the ChildTurn mutex is what lets the session's interrupt and
    // close signal this child.
    std::lock_guard lock(request.turn->mutex);
    request.turn->process_group = turn.pid;
  }
  log::out("{}[cursor] turn in {} ({}), mode {}, model {}, pid {}\n", log::log_timestamp(), request.chat_id,
           request.new_chat ? "new" : "resume", log::log_safe(request.settings.mode),
           log::log_safe(request.settings.model), turn.pid);

  // 7.
  auto stderr_task = runtime::spawn(
      executor, transport::collect_stderr(transport::Descriptor(executor, child.take_stderr().release())));
  auto lines = transport::line_channel(executor, child.take_stdout());

  // 8-10.
  auto wake = request.turn->wake.subscribe();
  (void)wake.borrow_and_update();
  if (request.turn->interrupt_requested) turn.signal(SIGINT);
  runtime::Interval elsewhere_tick(executor, limits.elsewhere_tick);
  std::optional<runtime::JoinHandle<std::expected<bool, std::string>>> elsewhere_check;
  bool hooks_open = true;
  bool lines_open = true;
  // Seeds the random start that pick_ready_source uses.
  std::minstd_rand random(std::random_device{}());

  enum Source { kLine, kHook, kWake, kTick, kDeadline };
  while (!turn.stopped && lines_open) {
    // Sources ready now (the timers among them) are taken in an order that
    // starts at random, so that none is favoured; otherwise the first to become
    // ready wins.
    const auto now = Clock::now();
    // The order of these entries, of the Source enum and of the race's arguments must stay the
    // same, because an index from one is read as the other.
    const bool ready_now[] = {lines.size() > 0, hooks_open && socket->calls().size() > 0, wake.has_changed(),
                              agents::is_due(elsewhere_tick, now), agents::is_due(request.deadline, now)};
    std::optional<Source> source;
    if (const auto ready = agents::pick_ready_source(random, ready_now)) {
      source = static_cast<Source>(*ready);
      // A tick that is already due is awaited here so that it is consumed before the next pass.
      if (*source == kTick) co_await elsewhere_tick.tick();  // due: takes the tick at once
    }
    if (!source) {
      auto winner = co_await runtime::race(ready_or_never(&lines, lines_open),
                                           ready_or_never(&socket->calls(), hooks_open), wake.wait_changed(),
                                           elsewhere_tick.tick(), sleep_until_opt(request.deadline));
      source = static_cast<Source>(winner.index());
    }
    switch (*source) {
      case kLine: {
        auto line = lines.try_recv();
        if (line) {
          // A line that isn't UTF-8 is read with replacement characters: the
          // turn goes on.
          if (!util::is_valid_utf8(*line)) *line = util::to_valid_utf8(*line);
          co_await handle_stream_line(*line, turn);
        } else if (line.error() == runtime::TryRecvError::closed) {
          lines_open = false;
        }
        break;
      }
      case kHook: {
        auto call = socket->calls().try_recv();
        if (call) {
          co_await handle_hook_message(std::move(*call), turn);
        } else if (call.error() == runtime::TryRecvError::closed) {
          hooks_open = false;
        }
        break;
      }
      // An interrupt sends SIGINT but does not set stopped: the loop keeps reading until Cursor
      // closes its output, so the last lines and hook calls are still handled.
      case kWake:
        (void)wake.borrow_and_update();
        turn.signal(SIGINT);
        break;
      case kTick:
        // At most one check is in flight. A finished check's verdict is read on the next tick, and
        // a stop leaves the case before a new check is started.
        if (elsewhere_check && elsewhere_check->is_finished()) {
          auto result = elsewhere_check->try_join();
          elsewhere_check.reset();
          if (result && *result) {
            if (auto stop = open_elsewhere_verdict(**result, request.chat_id, VerdictWording::during_turn)) {
              turn.stop_with_reason(std::move(*stop));
              break;
            }
          }
        }
        if (!elsewhere_check) {
          auto check = [store = request.store_path, id = request.chat_id, pid] {
            return cursor_chat_open_elsewhere(store, id, pid);
          };
          // The check runs on the blocking pool as a spawned task, so the loop is never held while
          // it runs.
          elsewhere_check = runtime::spawn(executor, runtime::run_blocking(std::move(check)));
        }
        break;
      // A deadline sets no stop text; timed_out tells the caller instead.
      case kDeadline:
        log::out("{}[cursor] {} ran too long; stopped\n", log::log_timestamp(), request.chat_id);
        turn.signal(SIGKILL);
        turn.timed_out = true;
        turn.stopped = true;
        break;
    }
  }

  // End of the turn. 1. Hook calls from here on are refused by the socket.
  socket->calls().close();
  // 2.
  if (!co_await runtime::with_timeout(transport::wait_child_exit(child), limits.exit_wait)) {
    (void)child.signal_group(SIGKILL);
    co_await transport::wait_child_exit(child);
  }
  // An agent that ended by itself leaves its group alone: what its tools
  // started in the background on the phone's request (a dev server, a
  // watcher) outlives the turn.
  (void)child.try_wait();
  {
    // Reaped: its group id may pass to another process, so nothing signals it
    // any more (earlier than the end's last step, for that reason).
    std::lock_guard lock(request.turn->mutex);
    request.turn->process_group.reset();
  }
  // 3.
  CursorTurnOutcome outcome;
  // Standard error gets stderr_wait; if it takes longer the collector is aborted and stderr_text
  // stays empty.
  auto stderr_done = stderr_task.ready();
  if (co_await runtime::with_timeout(std::move(stderr_done), limits.stderr_wait)) {
    if (auto text = stderr_task.try_join(); text && *text) outcome.stderr_text = std::move(**text);
  } else {
    stderr_task.abort();
  }
  // 4-6.
  {
    // The asked list is shared with the approval tasks, so it is moved out under their mutex.
    std::lock_guard lock(turn.asked->mutex);
    outcome.asked = std::move(turn.asked->names);
  }
  untrack_cursor_turn_pid(pid);
  { agents::HookSocket dropped = std::move(*socket); }  // removes the socket file
  // Any check still running is dropped; the check below runs after the child is gone.
  if (elsewhere_check) elsewhere_check->abort();
  // 7.
  if (!request.self_test) {
    auto check = [store = request.store_path, id = request.chat_id, pid] {
      return cursor_chat_open_elsewhere(store, id, pid);
    };
    const auto elsewhere = co_await runtime::run_blocking(std::move(check));
    if (auto stop = open_elsewhere_verdict(elsewhere, request.chat_id, VerdictWording::after_turn); stop && !turn.stop) {
      turn.stop = std::move(*stop);
    }
  }
  // 8.
  co_await release_settings(std::move(held));
  // 10.
  if (!request.self_test && turn.hooks_problem) turn_off_cursor_phone_turns(*turn.hooks_problem);

  // The state is moved out field by field; the pid, allowed and asked fields are not part of the
  // outcome.
  outcome.refused = std::move(turn.refused);
  outcome.stop = std::move(turn.stop);
  outcome.result = std::move(turn.result);
  outcome.checked_in = turn.checked_in;
  outcome.timed_out = turn.timed_out;
  outcome.hooks_problem = turn.hooks_problem;
  co_return outcome;
}

}  // namespace tovix::cursor
