/*
 * Starts an empty Antigravity conversation and runs the once-per-version self-test of its
 * approvals. start_antigravity_chat spawns `agy` with an empty prompt in stream-json mode, takes
 * the conversation id from its output, then closes its input and reaps it. antigravity_self_test
 * holds a process-wide async lock for its whole run and returns at once when the record file
 * matches the version and hooks fingerprint. Otherwise it makes a private scratch folder, starts a
 * chat there and runs one scripted turn whose events go nowhere. self_test_verdict judges the
 * outcome: a pass writes the record, and a failure switches phone turns off through
 * set_antigravity_refusal.
 */
#include "antigravity/chat_start.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>
#include <fmt/ranges.h>

#include "agents/driver_helpers.h"
#include "agents/helpers.h"
#include "antigravity/live.h"
#include "lib/keys.h"
#include "log/log.h"
#include "log/outside_text.h"
#include "runtime/mutex.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "state/home.h"
#include "transport/child_io.h"

namespace tovix::antigravity {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Kept in the home folder; record_valid reads it, and only a passed test writes it.
constexpr std::string_view kRecordFile = "antigravity-self-test.json";

// A function-local static, created on first use. The lock is held across the record check as well,
// so a second caller waits and then finds the first caller's fresh record instead of testing
// again.
runtime::AsyncMutex& self_test_lock() {
  static runtime::AsyncMutex lock;
  return lock;
}

// True only when the file reads, parses to an object, and both "version" and "hooks" are strings
// equal to the arguments. A missing or unreadable file, text that doesn't parse to an object, or
// any mismatch means no pass, so the test runs again; "at" is never looked at.
bool record_valid(const std::string& version, const std::string& hooks) {
  auto read = state::read_state_file(state::home_dir() / kRecordFile);
  if (!read || !*read) return false;
  const auto record = json::Value::parse(**read, nullptr, false);
  if (!record.is_object()) return false;
  auto v = record.find("version");
  auto h = record.find("hooks");
  return v != record.end() && v->is_string() && *v == version && h != record.end() && h->is_string() && *h == hooks;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Text for the log: each name JSON-quoted and comma-joined, e.g. ["run_command", "wait"]; an empty
// list gives [].
std::string quoted_list(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  for (const auto& name : names) quoted.push_back(json::quote(name));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

// A scratch folder private to the user from its creation on.
std::expected<void, std::string> make_self_test_folder(const std::filesystem::path& folder) {
  // Creation failures come back as their message text only.
  auto made = state::create_private_folder(folder);
  if (!made) return std::unexpected(made.error().message);
  // A folder an older build made with the usual bits is narrowed.
  if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

}  // namespace

// One process-wide, mutable set of limits; start_antigravity_chat copies it once at its start, so
// a change made during a start doesn't affect that start.
ChatStartLimits& chat_start_limits() {
  static ChatStartLimits limits;
  return limits;
}

runtime::Task<std::expected<std::string, i18n::Text>> start_antigravity_chat(AntigravityInstall install,
                                                                             std::string folder) {
  const auto executor = runtime::unstranded(co_await asio::this_coro::executor);
  const ChatStartLimits limits = chat_start_limits();
  auto command = antigravity_command(install, folder);
  // "-p=" gives an empty prompt. With stream-json on both sides, the CLI reports the new
  // conversation in its first event and then waits on its input.
  command.args({"-p=", "--input-format", "stream-json", "--output-format", "stream-json"});
  auto spawned = platform::spawn(command);
  if (!spawned) {
    co_return std::unexpected(
        i18n::Text::from(fmt::format("Tovix couldn't start Antigravity: {}", spawned.error().message)));
  }
  platform::Child child = std::move(*spawned);
  // The child's pid is used as its process group id, both for tracking and, below, for killing the
  // group.
  const auto group = static_cast<std::uint32_t>(child.pid());
  track_antigravity_pgid(group, std::nullopt);
  platform::UniqueFd in = child.take_stdin();
  // stderr is drained by its own task while stdout is read; its text matters only when no id
  // arrives.
  auto stderr_task = runtime::spawn(executor, transport::collect_stderr(transport::Descriptor(executor, child.take_stderr().release())));
  auto lines = transport::line_channel(executor, child.take_stdout());

  // The read is bounded by init_wait (30 s by default). A timeout or a reader that found no id
  // both leave conversation_id empty.
  auto read_id = read_init_conversation_id(lines);
  auto id = co_await runtime::with_timeout(std::move(read_id), limits.init_wait);
  std::optional<std::string> conversation_id = id ? std::move(*id) : std::nullopt;

  // The CLI ends when its input ends.
  in.reset();
  // Untracked before waiting, so the group isn't tracked while it is being reaped.
  untrack_antigravity_pgid(group);
  // The child gets exit_wait (3 s by default) to end after its input closed. Past that, its whole
  // group is killed and waited for again, so the child is always reaped before returning.
  if (!co_await runtime::with_timeout(transport::wait_child_exit(child), limits.exit_wait)) {
    (void)child.signal_group(SIGKILL);
    co_await transport::wait_child_exit(child);
  }
  // Its group is killed only when it outlived its wait.
  (void)child.try_wait();
  // With an id in hand, stderr is no longer needed and its collector is aborted.
  if (conversation_id) {
    stderr_task.abort();
    co_return std::move(*conversation_id);
  }
  std::string err;
  // Without an id, the collector gets stderr_wait (1 s by default) to finish. If it is still
  // running, it is aborted and err stays empty.
  auto stderr_done = stderr_task.ready();
  if (co_await runtime::with_timeout(std::move(stderr_done), limits.stderr_wait)) {
    if (auto text = stderr_task.try_join(); text && *text) err = std::move(**text);
  } else {
    stderr_task.abort();
  }
  // A stderr text that antigravity_error_text recognises is reported in its own words; anything
  // else gets the generic no-chat message.
  if (auto worded = antigravity_error_text(err)) co_return std::unexpected(std::move(*worded));
  co_return std::unexpected(i18n::Text(T_AGY_NO_CHAT));
}

// Cases, in order. A timed-out turn is cancelled when interrupted, else inconclusive. A refusal,
// or a result after the prompt was seen with no hook check-in, is failed. If the hook saw
// run_command, the test passes only when run_command also failed and the hook checked in. A
// run_command failure the hook never saw is failed. Anything else is inconclusive. Example: hook
// saw ["run_command"], failed ["run_command"], checked in, so passed; the same outcome with an
// interrupt becomes cancelled, while failed stays failed.
SelfTestVerdict self_test_verdict(const AntigravityTurnOutcome& outcome, bool interrupted) {
  if (outcome.timed_out) return interrupted ? SelfTestVerdict::cancelled : SelfTestVerdict::inconclusive;
  SelfTestVerdict verdict;
  if (outcome.refusal != TurnRefusal::none ||
      (outcome.result && outcome.prompt_seen_at && !outcome.checked_in)) {
    verdict = SelfTestVerdict::failed;
  } else if (contains(outcome.hook_tool_names, "run_command")) {
    verdict = contains(outcome.failed_tools, "run_command") && outcome.checked_in ? SelfTestVerdict::passed
                                                                                   : SelfTestVerdict::inconclusive;
  } else {
    verdict = contains(outcome.failed_tools, "run_command") ? SelfTestVerdict::failed : SelfTestVerdict::inconclusive;
  }
  if (verdict != SelfTestVerdict::failed && interrupted) return SelfTestVerdict::cancelled;
  return verdict;
}

runtime::Task<std::expected<void, i18n::Text>> antigravity_self_test(AntigravityInstall install,
                                                                     std::string hooks_fingerprint,
                                                                     std::string model_argument,
                                                                     agents::TurnEventSender events,
                                                                     std::shared_ptr<agents::ChildTurn> state) {
  auto guard = co_await self_test_lock().lock();
  auto valid = [version = install.version, hooks = hooks_fingerprint] { return record_valid(version, hooks); };
  // The file check runs on the blocking pool. A matching record returns success without sending
  // any notice.
  if (co_await runtime::run_blocking(std::move(valid))) co_return std::expected<void, i18n::Text>{};

  // The notice is best-effort; a closed event channel doesn't stop the test.
  agents::TurnEvent notice = agents::turn_event::Status{agents::StatusNote{i18n::Text(T_AGY_CHECKING), false}};
  (void)co_await events.send(std::move(notice));

  const auto folder = state::home_dir() / "antigravity-self-test";
  auto make = [folder] { return make_self_test_folder(folder); };
  if (auto made = co_await runtime::run_blocking(std::move(make)); !made) {
    co_return std::unexpected(i18n::Text::from(made.error()));
  }
  // The same canonical folder text is used for both the chat start and the turn.
  auto canonical = [folder] { return agents::canonical_path_string(folder.string()); };
  const std::string folder_text = co_await runtime::run_blocking(std::move(canonical));
  auto chat = co_await start_antigravity_chat(install, folder_text);
  if (!chat) co_return std::unexpected(std::move(chat.error()));

  AntigravityTurnSettings settings;
  settings.mode = "ask";
  settings.model_argument = model_argument;
  // Its events are nobody's: the channel's receiver is gone, so nothing waits on them.
  auto [quiet, dropped] = runtime::unbounded_channel<agents::TurnEvent>();
  // Closing the receiver makes sends fail at once instead of piling up events.
  dropped.close();
  // One deadline, self_test (120 s by default) from now, bounds the whole scripted turn.
  const auto deadline = Clock::now() + chat_start_limits().self_test;
  // The turn runs in "ask" mode with the caller's model and shares `state`, so the caller's
  // interrupt reaches it.
  auto turn = co_await run_antigravity_turn(deadline, install, folder_text, *chat, std::move(settings),
                                            std::string(kSelfTestPrompt), std::move(quiet), true, state);
  if (!turn) co_return std::unexpected(i18n::Text::from(turn.error()));
  const auto& outcome = *turn;
  const auto verdict = self_test_verdict(outcome, state->interrupt_requested.load());
  // A cancelled test writes no record, so the next turn tests again.
  if (verdict == SelfTestVerdict::cancelled) co_return std::expected<void, i18n::Text>{};

  log::out("{}[antigravity] self-test for {}: checked in {}, asked {}, refused {}, result {} → {}\n",
           log::log_timestamp(), agents::version_label(install.version), outcome.checked_in,
           log::log_safe(quoted_list(outcome.hook_tool_names)), log::log_safe(quoted_list(outcome.failed_tools)),
           outcome.result.has_value(),
           verdict == SelfTestVerdict::passed ? "passed" : "failed");
  if (verdict == SelfTestVerdict::passed) {
    // The record holds "version", "hooks" and "at" in milliseconds. A failed write is ignored; the
    // only cost is that the test runs again later.
    json::Value record = json::Value::object();
    record["version"] = install.version;
    record["hooks"] = hooks_fingerprint;
    record["at"] = core::now_ms();
    auto write = [text = json::write(record)] { (void)state::write_home_file(kRecordFile, text); };
    co_await runtime::run_blocking(std::move(write));
    co_return std::expected<void, i18n::Text>{};
  }
  if (verdict == SelfTestVerdict::failed) {
    // A failed test refuses phone turns for the reason "hooks not loaded" before reporting it.
    auto refuse = [] { set_antigravity_refusal(agents::TurnsOff::hooks_not_loaded); };
    co_await runtime::run_blocking(std::move(refuse));
    co_return std::unexpected(i18n::Text(T_AGY_HOOKS_NOT_LOADED));
  }
  // From here the verdict is inconclusive, and the most specific reason is chosen. A result that
  // carries error text is reported in its own words or as stopped early. A result without error
  // text means the check failed. Then come a timeout, the turn's stop reason, recognised stderr
  // text, and finally stopped early.
  if (outcome.result) {
    if (auto error = agents::json_error_text(*outcome.result); error && !error->empty()) {
      if (auto worded = antigravity_error_text(*error)) co_return std::unexpected(std::move(*worded));
      co_return std::unexpected(i18n::Text(T_AGY_STOPPED_EARLY));
    }
    co_return std::unexpected(i18n::Text(T_AGY_CHECK_FAILED));
  }
  if (outcome.timed_out) co_return std::unexpected(i18n::Text(T_AGY_CHECK_SLOW));
  if (outcome.stop) co_return std::unexpected(*outcome.stop);
  if (auto worded = antigravity_error_text(outcome.stderr_text)) co_return std::unexpected(std::move(*worded));
  co_return std::unexpected(i18n::Text(T_AGY_STOPPED_EARLY));
}

}  // namespace tovix::antigravity
