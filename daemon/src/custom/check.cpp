/*
 * Checks whether a user-given command behaves like a Claude Code agent. It reads the command's
 * version, then starts it in stream-json mode from $HOME in a process group of its own. It sends
 * one initialize control request and waits for the matching control response, while probing which
 * config folder holds a sessions file for the child or one of its descendants. Then it applies the
 * folder rules and runs "auth status" to check sign-in. The stdout reader and the waiting loop
 * share SessionOutput under its mutex, and a change counter lets the loop wake early. end_session
 * closes input, waits, kills and clears the group before reaping, and run_custom_check bounds
 * everything with the overall limit. A version cache refreshed by a detached thread when the
 * program's mtime changes also lives here.
 */
#include "custom/check.h"

#include <csignal>
#include <cstdlib>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agents/commands.h"
#include "agents/probe_answers.h"
#include "claude/engine.h"
#include "claude/launch.h"
#include "claude/other_processes.h"
#include "json/outside.h"
#include "json/value.h"
#include "platform/proc_info.h"
#include "platform/process.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "transport/child_io.h"
#include "util/text.h"

namespace tovix::custom {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Descriptor = asio::posix::stream_descriptor;
using namespace std::chrono_literals;

// Sent with the initialize request; only a control_response carrying this exact id is taken as the
// answer.
constexpr std::string_view kRequestId = "tovix-check";
constexpr std::size_t kReadChunk = 8192;
// A line longer than this is cut: a program that never ends its line can't grow
// the check's memory without end.
constexpr std::size_t kMaxLineBytes = 1 << 20;
// How much of the last non-JSON line is kept as the detail of "notClaudeCode".
constexpr std::size_t kLastTextChars = 300;

// Every error of the session phase has the step "start"; detail stays empty unless given.
ControlErrorBody start_error(std::string code, std::optional<std::string> detail = std::nullopt) {
  return ControlErrorBody{"start", std::move(code), std::move(detail)};
}

// When HOME is unset, no working folder is set on the commands.
std::optional<std::string> home_env() {
  if (const char* home = std::getenv("HOME")) return std::string(home);
  return std::nullopt;
}

// Copies the draft's arguments, environment and program into an engine so that the claude launch
// helpers can build the commands.
claude::ClaudeEngine check_engine(const ValidatedDraft& candidate) {
  claude::ClaudeEngine engine;
  engine.args = candidate.args;
  for (const auto& [name, value] : candidate.env) engine.env.emplace_back(name, value);
  engine.program = candidate.command;
  engine.name = "custom-check";
  return engine;
}

// A probe run of the program with `words` after its own arguments, from $HOME.
platform::Command probe_command(const claude::ClaudeEngine& engine, std::initializer_list<std::string_view> words,
                                bool keep_stderr) {
  // The words come after the engine's own arguments; standard error is piped only when the caller
  // keeps it, otherwise it goes to null.
  platform::Command command = claude::claude_probe_command(engine, *engine.program);
  command.args(words);
  if (auto home = home_env()) command.cwd(*home);
  command.stdin_mode(platform::Stdio::null)
      .stdout_mode(platform::Stdio::pipe)
      .stderr_mode(keep_stderr ? platform::Stdio::pipe : platform::Stdio::null);
  return command;
}

// Splits what a pipe gives into lines (without "\n" or "\r\n"), cutting lines
// past kMaxLineBytes.
class Lines {
 public:
  // Bytes after the last newline stay pending across calls. Bytes past kMaxLineBytes are dropped
  // until the next newline, so a cut line still ends where its newline is. For example, feeding
  // "ab\r\nc" yields "ab" and leaves "c" pending.
  template <class OnLine>
  void feed(std::string_view bytes, OnLine on_line) {
    for (char c : bytes) {
      if (c == '\n') {
        finish(on_line);
      } else if (pending_.size() < kMaxLineBytes) {
        pending_.push_back(c);
      }
    }
  }
  template <class OnLine>
  void finish(OnLine on_line) {
    if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    on_line(std::move(pending_));
    pending_.clear();
  }
  // Used at end of stream to flush a last line that has no newline.
  bool empty() const { return pending_.empty(); }

 private:
  std::string pending_;
};

// What the session's standard output has said so far.
struct SessionOutput {
  std::mutex mutex;
  // Stays none until a matching response or the end of output; failure is set whenever answer is
  // failure.
  enum class Answer { none, success, failure } answer = Answer::none;
  std::optional<ControlErrorBody> failure;
  Clock::time_point answer_at;
  bool seen_json = false;
  std::optional<std::string> last_text;
  std::uint64_t changes = 0;  // bumped on every state change, for the waiting loop
};

// Handles one line; true once the answer (or the end) is known.
bool handle_line(SessionOutput& state, const std::string& line) {
  auto parsed = json::parse_outside(line);
  std::lock_guard lock(state.mutex);
  if (!parsed) {
    auto trimmed = util::trim(line);
    if (!trimmed.empty()) state.last_text = std::string(util::take_chars(trimmed, kLastTextChars));
    return false;
  }
  state.seen_json = true;
  const json::Value& value = *parsed;
  if (!value.is_object()) return false;
  auto type = value.find("type");
  if (type == value.end() || *type != "control_response") return false;
  auto response = value.find("response");
  if (response == value.end() || !response->is_object()) return false;
  auto id = response->find("request_id");
  if (id == response->end() || !id->is_string() || *id != kRequestId) return false;
  auto subtype = response->find("subtype");
  if (subtype != response->end() && *subtype == "success") {
    state.answer = SessionOutput::Answer::success;
  } else {
    auto error = response->find("error");
    state.answer = SessionOutput::Answer::failure;
    state.failure = start_error("failed", error != response->end() && error->is_string()
                                              ? std::optional<std::string>(error->get<std::string>())
                                              : std::nullopt);
  }
  state.answer_at = Clock::now();
  ++state.changes;
  return true;
}

// Reads standard output until the answer or the end.
runtime::Task<void> read_session_output(Descriptor stream, std::shared_ptr<SessionOutput> state) {
  Lines lines;
  std::array<char, kReadChunk> buffer;
  bool answered = false;
  auto on_line = [&](std::string line) {
    if (!answered) answered = handle_line(*state, line);
  };
  while (!answered) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec || n == 0) break;
    lines.feed(std::string_view(buffer.data(), n), on_line);
  }
  if (answered) co_return;
  // The unterminated last line may be the answer itself, so it is handled before the failure is
  // recorded.
  if (!lines.empty()) lines.finish(on_line);
  if (answered) co_return;
  std::lock_guard lock(state->mutex);
  state->answer = SessionOutput::Answer::failure;
  state->failure = state->seen_json ? start_error("failed") : start_error("notClaudeCode", state->last_text);
  state->answer_at = Clock::now();
  ++state->changes;
}

// The last line of standard error that isn't blank (kept untrimmed), or none.
runtime::Task<std::optional<std::string>> last_stderr_line(Descriptor stream) {
  Lines lines;
  std::array<char, kReadChunk> buffer;
  std::optional<std::string> last;
  auto on_line = [&](std::string line) {
    if (!util::is_blank(line)) last = std::move(line);
  };
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return last;
    if (ec || n == 0) break;
    lines.feed(std::string_view(buffer.data(), n), on_line);
  }
  if (!lines.empty()) lines.finish(on_line);
  co_return last;
}

// The session's child until its clean-up has run; a check abandoned before
// that (the overall limit) kills the child's whole group, then the child, and
// leaves the reaping to the child's handle.
struct SessionChild {
  platform::Child child;
  bool cleaned = false;
  explicit SessionChild(platform::Child c) : child(std::move(c)) {}
  SessionChild(const SessionChild&) = delete;
  SessionChild& operator=(const SessionChild&) = delete;
  // The group is killed before the child because the unreaped leader still holds the group id.
  ~SessionChild() {
    if (cleaned) return;
    child.signal_group(SIGKILL);
    child.kill();
  }
};

// Ends the session: its input closed, 3 s to exit, then killed; its group gets
// SIGTERM and, when anything of it is left after 1 s, SIGKILL; the leader is
// reaped last, so the group id can't have passed to another process.
runtime::Task<void> end_session(SessionChild& session, std::optional<Descriptor>& input) {
  // Dropping the descriptor closes the child's standard input, giving the session end of input.
  input.reset();
  auto& child = session.child;
  auto exit = transport::wait_child_exit(child);
  auto exited = runtime::with_timeout(std::move(exit), 3s);
  if (!co_await std::move(exited)) {
    child.kill();
    auto killed = transport::wait_child_exit(child);
    co_await std::move(killed);
  }
  // Groups below 2 are never signalled.
  const auto group = child.process_group();
  if (group && *group >= 2 && platform::signal_process_group(*group, SIGTERM)) {
    const auto deadline = Clock::now() + 1s;
    for (;;) {
      // Checked on the blocking pool every 50 ms; SIGKILL goes to the group when members remain
      // after 1 s.
      auto others = [g = *group, leader = child.pid()] { return platform::process_group_has_others(g, leader); };
      if (!co_await runtime::run_blocking(std::move(others))) break;
      if (Clock::now() >= deadline) {
        platform::signal_process_group(*group, SIGKILL);
        break;
      }
      co_await runtime::sleep_for(50ms);
    }
  }
  (void)child.try_wait();
  session.cleaned = true;
}

// The stream-json session: the folder the program uses, or why it failed.
runtime::Task<std::expected<fs::path, ControlErrorBody>> check_custom_agent(const claude::ClaudeEngine& engine,
                                                                            const ValidatedDraft& candidate,
                                                                            const fs::path& wanted,
                                                                            const CheckLimits& limits) {
  // Unlike the probes, this session pipes all three streams and is killed if its handle is
  // dropped.
  platform::Command command = claude::claude_command(engine, candidate.command);
  for (auto word : claude::kStreamJsonArguments) command.arg(std::string(word));
  if (auto home = home_env()) command.cwd(*home);
  command.env("CLAUDE_CODE_ENTRYPOINT", "sdk-ts")
      .stdin_mode(platform::Stdio::pipe)
      .stdout_mode(platform::Stdio::pipe)
      .stderr_mode(platform::Stdio::pipe)
      .kill_on_drop(true)
      .new_process_group();
  auto spawned = platform::spawn(command);
  // A spawn failure is "failed" with the system's message.
  if (!spawned) co_return std::unexpected(start_error("failed", spawned.error().message));
  SessionChild session(std::move(*spawned));
  const pid_t pid = session.child.pid();

  const auto executor = runtime::unstranded(co_await asio::this_coro::executor);
  std::optional<Descriptor> input;
  if (auto fd = session.child.take_stdin()) {
    // Non-blocking so that writing the request can't block the executor's thread; an error setting
    // the mode is ignored.
    input.emplace(executor, fd.release());
    boost::system::error_code ignored;
    input->non_blocking(true, ignored);
  }
  auto state = std::make_shared<SessionOutput>();
  runtime::JoinHandle<void> reader;
  if (auto fd = session.child.take_stdout()) {
    reader = runtime::spawn(executor, read_session_output(Descriptor(executor, fd.release()), state));
  }
  runtime::JoinHandle<std::optional<std::string>> stderr_line;
  if (auto fd = session.child.take_stderr()) {
    stderr_line = runtime::spawn(executor, last_stderr_line(Descriptor(executor, fd.release())));
  }

  std::optional<fs::path> configured;
  // The draft's own CLAUDE_CONFIG_DIR is one of the folders probed.
  if (auto it = candidate.env.find("CLAUDE_CONFIG_DIR"); it != candidate.env.end()) configured = fs::path(it->second);

  // A failed write changes nothing: the output tells what happened.
  if (input) {
    // One JSON line with keys in this order: request, request_id, type.
    auto line = json::write(json::OrderedValue{{"request", {{"subtype", "initialize"}}},
                                               {"request_id", kRequestId},
                                               {"type", "control_request"}}) +
                "\n";
    auto writing = transport::write_all_async(*input, line);
    (void)co_await std::move(writing);
  }
  // The check limit counts from after the write.
  const auto t0 = Clock::now();

  // The result when the limit runs out with neither an answer nor a failure.
  std::expected<fs::path, ControlErrorBody> result = std::unexpected(start_error("noAnswer"));
  std::optional<fs::path> folder;
  // Each pass probes for the folder until it is found, with each probe bounded by the time left,
  // then reads the shared state. A failure ends the loop at once. A success ends it once the
  // folder is known, or with "noFolder" when folder_grace has passed since the answer without one.
  for (;;) {
    if (!folder) {
      const auto left = limits.check - (Clock::now() - t0);
      if (left <= Clock::duration::zero()) break;
      auto probe = [pid, configured, wanted] { return probe_config_folder(pid, configured, wanted); };
      auto probing = runtime::run_blocking(std::move(probe));
      auto bounded = runtime::with_timeout(std::move(probing), left);
      auto probed = co_await std::move(bounded);
      // The probe overran the time left; a probe that found nothing returns none and is retried on
      // the next pass.
      if (!probed) break;
      folder = std::move(*probed);
    }
    SessionOutput::Answer answer;
    std::uint64_t seen_changes;
    Clock::time_point answer_at;
    {
      std::lock_guard lock(state->mutex);
      answer = state->answer;
      seen_changes = state->changes;
      answer_at = state->answer_at;
      if (answer == SessionOutput::Answer::failure) result = std::unexpected(*state->failure);
    }
    if (answer == SessionOutput::Answer::failure) break;
    if (answer == SessionOutput::Answer::success) {
      if (folder) {
        result = *folder;
        break;
      }
      if (Clock::now() - answer_at >= limits.folder_grace) {
        result = std::unexpected(start_error("noFolder"));
        break;
      }
    }
    if (Clock::now() - t0 >= limits.check) break;
    // While there is no answer, the loop polls in 10 ms steps for up to 200 ms and leaves early
    // when the reader records a change. After a success it waits 100 ms for the folder.
    if (answer == SessionOutput::Answer::none) {
      // Up to 200 ms, less when the output moves on.
      const auto until = Clock::now() + 200ms;
      while (Clock::now() < until) {
        co_await runtime::sleep_for(10ms);
        std::lock_guard lock(state->mutex);
        if (state->changes != seen_changes) break;
      }
    } else {
      co_await runtime::sleep_for(100ms);
    }
  }

  // The session is ended before the reader is aborted, so the child is already gone when its
  // output stops being read.
  co_await end_session(session, input);
  if (reader) reader.abort();
  // Only a bare "failed" gets the last non-blank line of standard error as its detail, waited for
  // up to 1 s.
  if (!result && result.error().code == "failed" && !result.error().detail && stderr_line) {
    auto ready = runtime::with_timeout(stderr_line.ready(), 1s);
    if (co_await std::move(ready)) {
      if (auto line = stderr_line.try_join(); line && *line) result.error().detail = **line;
    }
  }
  if (stderr_line) stderr_line.abort();
  co_return result;
}

// The folder rules on the folder found.
std::optional<ControlErrorBody> folder_refusal(const fs::path& found, const FolderRules& rules) {
  std::error_code ec;
  fs::path wanted = fs::canonical(rules.wanted, ec);
  if (ec) wanted = rules.wanted;
  const std::string shown = util::to_valid_utf8(found.native());
  if (rules.others) {
    if (found == wanted) return start_error("sameFolder");
    if (rules.previous && *rules.previous != found) return start_error("folderChanged", shown);
    for (const auto& other : *rules.others) {
      if (other == found) return start_error("folderInUse", shown);
    }
    return std::nullopt;
  }
  if (found != wanted) return start_error("otherFolder", shown);
  return std::nullopt;
}

runtime::Task<std::expected<CheckPass, ControlErrorBody>> custom_agent_check(ValidatedDraft candidate,
                                                                             FolderRules rules, CheckLimits limits) {
  const claude::ClaudeEngine engine = check_engine(candidate);

  auto version_run = [engine, limit = limits.version]() -> std::optional<std::string> {
    auto ran = agents::run_command_capture(probe_command(engine, {"--version"}, true), limit, true);
    if (!ran) return std::nullopt;
    return agents::version_text(ran->output);
  };
  // A version that can't be read never fails the check.
  std::optional<std::string> version = co_await runtime::run_blocking(std::move(version_run));

  auto session = check_custom_agent(engine, candidate, rules.wanted, limits);
  auto folder = co_await std::move(session);
  if (!folder) co_return std::unexpected(folder.error());
  if (auto refused = folder_refusal(*folder, rules)) co_return std::unexpected(*refused);

  auto sign_in_run = [engine, limit = limits.sign_in]() -> std::optional<std::uint8_t> {
    auto ran = agents::run_command_capture(probe_command(engine, {"auth", "status"}, false), limit, true);
    if (!ran) return std::nullopt;
    return agents::read_logged_in(ran->output);
  };
  auto signed_in = co_await runtime::run_blocking(std::move(sign_in_run));
  // No sign-in answer is "noAnswer"; only kSignedOut is "signedOut", and any other value passes.
  if (!signed_in) co_return std::unexpected(ControlErrorBody{"signIn", "noAnswer", std::nullopt});
  if (*signed_in == agents::sign_in::kSignedOut) co_return std::unexpected(ControlErrorBody{"signIn", "signedOut", std::nullopt});
  co_return CheckPass{util::to_valid_utf8(folder->native()), std::move(version)};
}

}  // namespace

// When the overall limit runs out, the result is "noAnswer" and the dropped check's SessionChild
// kills the child.
runtime::Task<std::expected<CheckPass, ControlErrorBody>> run_custom_check(ValidatedDraft candidate,
                                                                           FolderRules rules, CheckLimits limits) {
  const auto overall = limits.overall;
  auto check = custom_agent_check(std::move(candidate), std::move(rules), limits);
  auto done = co_await runtime::with_timeout(std::move(check), overall);
  if (!done) co_return std::unexpected(start_error("noAnswer"));
  co_return std::move(*done);
}

// Probes the pid and all its descendants. The candidate folders are their CLAUDE_CONFIG_DIR values
// in pid order, then the configured folder, then the wanted one. The first folder that holds
// sessions/<pid>.json for any of those pids is returned, canonical when that works and as written
// otherwise.
std::optional<fs::path> probe_config_folder(pid_t pid, const std::optional<fs::path>& configured,
                                            const fs::path& wanted) {
  std::vector<std::uint32_t> pids{static_cast<std::uint32_t>(pid)};
  for (auto descendant : claude::descendant_pids(static_cast<std::uint32_t>(pid))) pids.push_back(descendant);
  std::vector<fs::path> folders;
  for (auto p : pids) {
    auto value = claude::read_process_env_var(static_cast<std::int32_t>(p), "CLAUDE_CONFIG_DIR");
    if (value.kind == claude::EnvAnswer::Kind::value && !value.text.empty()) folders.emplace_back(value.text);
  }
  if (configured) folders.push_back(*configured);
  folders.push_back(wanted);
  for (const auto& folder : folders) {
    for (auto p : pids) {
      std::error_code ec;
      if (!fs::is_regular_file(folder / "sessions" / (std::to_string(p) + ".json"), ec)) continue;
      fs::path canonical = fs::canonical(folder, ec);
      return ec ? folder : canonical;
    }
  }
  return std::nullopt;
}

// Returns the cached version at once, which may be none or stale. A detached refresh starts only
// when none is running, no failure is recorded, the mtime can be read and it differs from the
// cached one. A failed run blocks refreshes until reset_version_cache; a run whose output has no
// version text still records the mtime and keeps the old version.
std::optional<std::string> probe_engine_version(const claude::ClaudeEngine& engine,
                                                const std::shared_ptr<VersionCache>& cache) {
  if (!engine.program) return std::nullopt;
  const auto mtime = platform::file_mtime(*engine.program);
  std::lock_guard lock(cache->mutex);
  if (!cache->running && !cache->failed && mtime && cache->mtime != mtime) {
    cache->running = true;
    std::thread([engine, cache, mtime] {
      auto ran = agents::run_command_capture(probe_command(engine, {"--version"}, false), 5s, true);
      std::lock_guard lock(cache->mutex);
      cache->running = false;
      if (!ran) {
        cache->failed = true;
        return;
      }
      cache->mtime = mtime;
      if (auto text = agents::version_text(ran->output)) cache->version = std::move(*text);
    }).detach();
  }
  return cache->version;
}

// Clears the mtime and the failure so that the next probe runs again; the cached version is kept
// until then.
void reset_version_cache(VersionCache& cache) {
  std::lock_guard lock(cache.mutex);
  cache.mtime.reset();
  cache.failed = false;
}


}  // namespace tovix::custom
