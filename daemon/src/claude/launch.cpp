/*
 * Starts a Claude Code process for a new, resumed or forked chat and hands back a DirectSession
 * wired to its pipes. launch_claude_direct builds the command, spawns the process and starts the
 * stdout and stderr reader tasks. It then sends an initialize control request, records the
 * reported models and permission mode, chooses the model setting, and for a fork runs a rename
 * turn. Any return before the hand-over closes the session through CloseUnlessHandedOver.
 * claude_stdout_task feeds each parsed line to handle_claude_line and, when the stream ends, marks
 * the session closed and fails whatever still waits. rename_chat resumes a chat only to send one
 * rename request.
 */
#include "claude/launch.h"

#include <cstdlib>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "agents/helpers.h"
#include "claude/output.h"
#include "claude/phone_chats.h"
#include "claude/session_ids.h"
#include "claude/tail.h"
#include "json/reader.h"
#include "log/log.h"
#include "log/outside_text.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "transport/child_io.h"
#include "util/text.h"

namespace tovix::claude {

namespace asio = boost::asio;
using i18n::Text;

namespace {

Text not_a_session_id() { return Text(T_NOT_A_SESSION_ID); }

// A chat counts as a desktop chat by its source or by a desktop fork id. Such chats get the phone
// system prompt, and forks of them are remembered with that flag.
bool from_desktop(const model::ChatSummary& chat) { return chat.source == "desktop" || is_desktop_fork(chat.id); }

// The chat whose history the process loads. It is null for a new chat.
const model::ChatSummary* mode_chat(const agents::StartMode& mode) {
  if (auto* resume = std::get_if<agents::StartResume>(&mode)) return &resume->chat;
  if (auto* fork = std::get_if<agents::StartFork>(&mode)) return &fork->source;
  return nullptr;
}

// The model the chat last ran with: its transcript's, else its summary's.
runtime::Task<std::optional<std::string>> chat_model(model::ChatSummary chat) {
  // The transcript is read on the blocking pool. An empty store path goes straight to the
  // summary's model.
  auto read = [path = chat.store_path]() -> std::optional<std::string> {
    if (path.empty()) return std::nullopt;
    return read_transcript_model(path);
  };
  auto model = co_await runtime::run_blocking(std::move(read));
  if (!model) model = chat.model;
  co_return model;
}

// The launch's end when the process runs but the launch can't finish.
runtime::Task<Text> fail_after_start(DirectSessionHandle session, const agents::StartMode& mode,
                                     runtime::JoinHandle<bool>& stderr_reader, Text error) {
  // The session is closed before the error is chosen. A lost fork point takes precedence over
  // every other explanation.
  co_await session->close();
  if (session->fork_point_lost) co_return Text(T_FORK_MOVED_ON);
  // For a fork at a point, waits up to one second for the stderr reader to finish. If it saw
  // "unknown option", the installed Claude Code lacks the fork-point flags and the launch reports
  // that it is too old.
  if (auto* fork = std::get_if<agents::StartFork>(&mode); fork && fork->point) {
    auto finished = stderr_reader.ready();
    if (co_await runtime::with_timeout(std::move(finished), std::chrono::seconds(1))) {
      auto saw = stderr_reader.try_join();
      if (saw && *saw && **saw) co_return agents::fork_too_old_text("Claude Code");
    }
  }
  co_return error;
}

// close_session is a task of its own so that the destructor below can spawn it.
runtime::Task<void> close_session(DirectSessionHandle session) { co_await session->close(); }

// A launch that ends without handing the session over, also when its caller
// gives up waiting, leaves no process behind.
struct CloseUnlessHandedOver {
  DirectSessionHandle session;
  bool handed_over = false;
  ~CloseUnlessHandedOver() {
    // A destructor can't co_await, so the close is spawned on the session's executor. This also
    // runs when the launch coroutine is destroyed while it is suspended.
    if (!handed_over) runtime::spawn(session->executor, close_session(session));
  }
};

}  // namespace

// For example, a fork with a point gives "--resume S --fork-session --session-id N
// --resume-session-at P --resume-drops-turn U". A point without parent_uuid gives a plain fork.
// Every id is checked with is_session_id before it reaches the command line.
std::expected<std::vector<std::string>, Text> mode_arguments(const agents::StartMode& mode, std::string_view new_id) {
  std::vector<std::string> words;
  if (std::holds_alternative<agents::StartNew>(mode)) {
    words = {"--session-id", std::string(new_id)};
  } else if (auto* resume = std::get_if<agents::StartResume>(&mode)) {
    if (!is_session_id(resume->chat.id)) return std::unexpected(not_a_session_id());
    words = {"--resume", resume->chat.id};
  } else {
    const auto& fork = std::get<agents::StartFork>(mode);
    if (!is_session_id(fork.source.id)) return std::unexpected(not_a_session_id());
    words = {"--resume", fork.source.id, "--fork-session", "--session-id", std::string(new_id)};
    if (fork.point && fork.point->parent_uuid) {
      if (!is_session_id(*fork.point->parent_uuid) || !is_session_id(fork.point->uuid)) {
        return std::unexpected(not_a_session_id());
      }
      words.insert(words.end(),
                   {"--resume-session-at", *fork.point->parent_uuid, "--resume-drops-turn", fork.point->uuid});
    }
  }
  return words;
}

// An exact "value" wins first, then an entry other than "default" whose resolvedModel matches, and
// otherwise the name itself. For example, [{value "default", resolved "x"}, {value "opus",
// resolved "x"}] with "x" gives "opus".
std::string match_model(const std::vector<json::Value>& models, const std::string& name) {
  auto text_of = [](const json::Value& model, const char* key) -> const std::string* {
    auto it = model.find(key);
    return it != model.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  for (const auto& model : models) {
    if (const std::string* value = text_of(model, "value"); value && *value == name) return *value;
  }
  for (const auto& model : models) {
    const std::string* value = text_of(model, "value");
    const std::string* resolved = text_of(model, "resolvedModel");
    if (value && *value != "default" && resolved && *resolved == name) return *value;
  }
  return name;
}

// A blank title becomes "Chat", only the first line is kept, and at most 200 characters are used.
// For example, "Plan\nmore" gives "/rename Plan (fork)".
std::string fork_rename_text(std::string_view source_title) {
  std::string_view title = util::trim(source_title);
  if (title.empty()) title = "Chat";
  title = util::line_before_newline(title);
  return fmt::format("/rename {} (fork)", util::take_chars(title, 200));
}

runtime::Task<std::expected<DirectSessionHandle, Text>> launch_claude_direct(agents::StartMode mode,
                                                                           ClaudeEngine engine,
                                                                           std::filesystem::path folder,
                                                                           bool remember, DirectLimits limits) {
  auto program = claude_engine_program(engine);
  if (!program) co_return std::unexpected(Text(T_CLAUDE_NOT_INSTALLED));

  const bool is_new = std::holds_alternative<agents::StartNew>(mode);
  const auto* resume = std::get_if<agents::StartResume>(&mode);
  const auto* fork = std::get_if<agents::StartFork>(&mode);
  // A resume keeps the chat's own id. A new chat or a fork gets a fresh id, which mode_arguments
  // passes as --session-id.
  const std::string session_id = resume ? resume->chat.id : new_session_id();
  auto words = mode_arguments(mode, session_id);
  if (!words) co_return std::unexpected(words.error());

  platform::Command command = claude_command(engine, program->path);
  // The stream-JSON arguments come before the mode's words and any system prompt.
  for (std::string_view word : kStreamJsonArguments) command.arg(std::string(word));
  command.args(*words);
  if (const model::ChatSummary* chat = mode_chat(mode); chat && from_desktop(*chat)) {
    command.arg("--append-system-prompt").arg(std::string(kPhoneSystemPrompt));
  }
  command.cwd(folder);
  command.env("CLAUDE_CODE_ENTRYPOINT", "sdk-ts");
  // A group of its own only where the engine's command makes one (an explicit
  // program): the default claude shares the daemon's, so that what its tools
  // started for the phone (a dev server, say) outlives the session's close.
  command.stdin_mode(platform::Stdio::pipe)
      .stdout_mode(platform::Stdio::pipe)
      .stderr_mode(platform::Stdio::pipe)
      .kill_on_drop(true);

  // The chat is remembered before the spawn, so it is remembered even when the spawn then fails.
  if (remember && is_new) remember_phone_chat(session_id, false);
  if (remember && fork) remember_phone_chat(session_id, from_desktop(fork->source));

  auto child = platform::spawn(command);
  if (!child) {
    co_return std::unexpected(Text(T_CLAUDE_NOT_STARTED, {{"error", Text::from(child.error().message)}}));
  }
  platform::UniqueFd in = child->take_stdin();
  platform::UniqueFd out = child->take_stdout();
  platform::UniqueFd err = child->take_stderr();
  // A missing pipe leaves the child to its handle, which kills it; its group goes first.
  auto missing = [&](const char* what) {
    child->signal_group(SIGKILL);
    return std::unexpected(Text::from(what));
  };
  if (!in) co_return missing("no stdin");
  if (!out) co_return missing("no stdout");
  if (!err) co_return missing("no stderr");

  const auto executor = runtime::unstranded(co_await asio::this_coro::executor);
  DirectSession::Descriptor stdin_pipe(executor, in.release());
  boost::system::error_code ignored;
  // The stdin pipe is made non-blocking, and a failure to do so is ignored.
  stdin_pipe.non_blocking(true, ignored);
  const std::optional<pid_t> group = child->process_group();
  auto session = std::make_shared<DirectSession>(session_id, "claude " + program->label, std::move(*child),
                                                 std::move(stdin_pipe), group, executor, limits);
  // The guard exists from the moment the session does, so every later co_return without a
  // hand-over closes the process.
  CloseUnlessHandedOver guard{session};
  // The stdout reader is started before the initialize request, since the process's answers arrive
  // on its stdout.
  runtime::spawn(executor, claude_stdout_task(DirectSession::Descriptor(executor, out.release()), session));
  const bool debug = std::getenv("TOVIX_DEBUG") != nullptr;
  auto stderr_reader = runtime::spawn(
      executor, claude_stderr_reader(DirectSession::Descriptor(executor, err.release()),
                                     "claude " + agents::mode_label(mode), debug));

  json::Value initialize = json::Value::object();
  initialize["subtype"] = "initialize";
  initialize["promptSuggestions"] = true;
  auto answer = co_await send_control_request(session, std::move(initialize));
  // When initialize gets no answer, fail_after_start closes the session and chooses the error
  // text.
  if (!answer) co_return std::unexpected(co_await fail_after_start(session, mode, stderr_reader, answer.error()));

  std::optional<std::string> reported;
  {
    std::lock_guard lock(session->state_mutex);
    // The models are taken only when the answer is an object with a "models" array. A permission
    // mode that is missing or not a string leaves it unset.
    if (auto it = answer->find("models"); answer->is_object() && it != answer->end() && it->is_array()) {
      session->models.assign(it->begin(), it->end());
    }
    if (auto it = answer->find("current_permission_mode");
        answer->is_object() && it != answer->end() && it->is_string()) {
      reported = it->get<std::string>();
    }
    session->permission_mode = reported;
  }

  std::optional<std::string> model;
  // A new chat starts with "default". A resume or fork uses the chat's last model mapped onto the
  // reported menu, and stays unset when no model is known.
  if (is_new) {
    model = "default";
  } else if (auto name = co_await chat_model(*mode_chat(mode))) {
    std::lock_guard lock(session->state_mutex);
    model = match_model(session->models, *name);
  }
  {
    std::lock_guard lock(session->state_mutex);
    session->settings = SessionSettings{reported, model, std::string("default")};
  }

  // A fork's first turn is a /rename with its own limit. An empty outcome means the fork was not
  // copied, and an error carries its own text.
  if (fork) {
    auto outcome = co_await session->run_user_turn(json::Value(fork_rename_text(fork->source.title)), std::nullopt,
                                                   limits.fork_rename);
    if (!outcome) {
      co_return std::unexpected(co_await fail_after_start(session, mode, stderr_reader, Text(T_FORK_NOT_COPIED)));
    }
    if (!*outcome) {
      co_return std::unexpected(co_await fail_after_start(session, mode, stderr_reader, outcome->error()));
    }
  }
  // From here the caller owns the session and its close.
  guard.handed_over = true;
  co_return session;
}

// Returns whether any stderr line contained "unknown option", which fail_after_start checks. Lines
// are logged only when they mention an error, unless debug is on.
runtime::Task<bool> claude_stderr_reader(DirectSession::Descriptor stream, std::string tag, bool debug) {
  bool unknown_option = false;
  auto on_line = [&](std::string line) {
    if (line.find("unknown option") != std::string::npos) unknown_option = true;
    if (debug || transport::mentions_error(line)) {
      log::err("{}[{}] {}\n", log::log_timestamp(), tag, log::log_safe(line, log::kLogLongTextLimit));
    }
    return true;
  };
  co_await transport::read_lines(stream, on_line);
  co_return unknown_option;
}

runtime::Task<void> claude_stdout_task(DirectSession::Descriptor stream, DirectSessionHandle session) {
  transport::LineReader reader(stream);
  while (auto line = co_await reader.next()) {
    auto value = json::parse(*line);
    // Lines that don't parse as JSON are dropped without ending the stream.
    if (!value) continue;
    co_await handle_claude_line(session, std::move(*value));
  }
  // From here the stream is over, so the session is marked closed and idle, its tasks are dropped,
  // and output_ended is set before pending requests are failed.
  session->open = false;
  session->busy = false;
  {
    std::lock_guard lock(session->tasks_mutex);
    session->tasks.clear();
  }
  session->output_ended = true;
  fail_pending_requests(*session);
  std::optional<PendingTurn> turn;
  {
    std::lock_guard lock(session->pending_turn_mutex);
    // The pending turn is taken out under its mutex and answered outside it. The send result is
    // ignored because its receiver may already be gone.
    turn = std::exchange(session->pending_turn, std::nullopt);
  }
  if (turn) (void)turn->outcome.send(std::unexpected(Text(T_CLAUDE_STOPPED)));
}

// Resumes the chat in its project folder as a remembered phone chat, sends one rename_session
// request, and closes the session whether or not an answer came.
runtime::Task<std::expected<void, Text>> rename_chat(ClaudeEngine engine, model::ChatSummary chat, std::string title) {
  std::filesystem::path folder = chat.project_path;
  agents::StartMode mode = agents::StartResume{std::move(chat)};
  auto launched = co_await launch_claude_direct(std::move(mode), std::move(engine), std::move(folder), true);
  if (!launched) co_return std::unexpected(launched.error());
  DirectSessionHandle session = std::move(*launched);
  json::Value request = json::Value::object();
  request["subtype"] = "rename_session";
  request["title"] = std::move(title);
  request["source"] = "host";
  auto answer = co_await send_control_request(session, std::move(request));
  co_await session->close();
  if (!answer) co_return std::unexpected(answer.error());
  co_return std::expected<void, Text>{};
}

}  // namespace tovix::claude
