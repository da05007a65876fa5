/*
 * Answers the agent interface for Claude Code. Most methods take one of two paths: when
 * launch_settings() returns settings, version, sign-in, status, new-chat options, turns and rename
 * go to that launch object; otherwise the installed program is found and probed directly.
 * Chat-level reads such as live sessions, holders, transcripts, fork points and folders go to
 * claude/ helpers, keyed on the default engine's config folder or on the chat's store_path.
 * claude_agent hands out one shared instance for the whole process.
 */
#include "claude/agent.h"

#include "agents/commands.h"
#include "agents/install.h"
#include "agents/probe_answers.h"
#include "agents/sign_in.h"
#include "claude/cache.h"
#include "claude/chat_folders.h"
#include "claude/chat_options.h"
#include "claude/engine.h"
#include "claude/file_caches.h"
#include "claude/index.h"
#include "claude/launch.h"
#include "claude/launch_settings.h"
#include "claude/live_cache.h"
#include "claude/lookup.h"
#include "claude/open_chats.h"
#include "claude/open_in_app.h"
#include "claude/relay.h"
#include "claude/tail.h"
#include "claude/turn_state.h"
#include "claude/usage_run.h"
#include "runtime/mpsc.h"
#include "runtime/mutex.h"

namespace tovix::claude {
namespace {

bool is_desktop(const model::ChatSummary& chat) { return chat.source == "desktop"; }

// The config folder whose live sessions the agent answers for, with or
// without launch settings.
std::filesystem::path config_folder() { return default_claude_engine().config_dir; }

// The engine of the operations that start Claude Code: the launch settings'
// when they are set.
ClaudeEngine agent_engine() {
  // config_folder above always uses the default engine, even with launch settings; only operations
  // that start the program switch engines here.
  if (auto launch = launch_settings()) return launch->engine();
  return default_claude_engine();
}

// Takes the history by value and moves its messages and tasks out, so the caller's copy is not
// touched.
agents::ChatHistory chat_history(ClaudeHistory history) {
  return agents::ChatHistory{std::move(history.messages), std::move(history.tasks), history.finished,
                             history.truncated};
}

// The sign-in state of the found program; none without a program.
std::optional<std::uint8_t> sign_in_state(const std::optional<ProgramLocation>& program) {
  // Without a program there is nothing to probe, so the state stays unknown.
  if (!program) return std::nullopt;
  return agents::refresh_sign_in_status(program->path, agents::claude_sign_in_probe);
}

}  // namespace

i18n::Text ClaudeAgent::app_text() const { return i18n::Text(T_CLAUDE_APP); }

std::vector<std::string> ClaudeAgent::capabilities() const {
  // "forkRunning" is added only for a version of at least 2.1.295, so 2.1.300 gets it and 2.1.294
  // does not. With launch settings only the cached version output is read; otherwise the found
  // program is checked. An unknown version leaves the word out.
  std::vector<std::string> words{"images", "usage", "openInApp", "openTerminalInApp", "fork"};
  if (auto launch = launch_settings()) {
    auto cached = launch->cached_version();
    auto line = cached ? agents::parse_version_output(*cached) : std::nullopt;
    if (line && agents::version_at_least(*line, 2, 1, 295)) words.push_back("forkRunning");
  } else if (auto program = find_claude_binary()) {
    auto version = agents::check_agent_install(program->path);
    if (version && agents::version_at_least(*version, 2, 1, 295)) words.push_back("forkRunning");
  }
  // Appended after the version check, so it is present on both paths and comes last.
  words.push_back("sendToHolder");
  return words;
}

std::optional<std::string> ClaudeAgent::version() const {
  // Without launch settings the found program's label serves as the version; no program gives
  // none.
  if (auto launch = launch_settings()) return launch->engine_version();
  auto program = find_claude_binary();
  if (!program) return std::nullopt;
  return program->label;
}

json::Value ClaudeAgent::sign_in_fields() const {
  if (auto launch = launch_settings()) {
    const auto state = launch->engine_program_state();
    const auto version = launch->engine_version();
    json::Value fields = json::Value::object();
    fields["claude"] = version ? json::Value(*version) : json::Value(nullptr);
    fields["claudeSignedIn"] = state ? json::Value(*state) : json::Value(nullptr);
    // Comparing the optional with false is true only when the state is known and signed out, so an
    // unknown state leaves the sign-in command null.
    fields["claudeSignIn"] = state == false ? json::Value(agents::shell_quote_path(launch->engine_command(), ""))
                                            : json::Value(nullptr);
    return fields;
  }
  const auto program = find_claude_binary();
  const auto state = sign_in_state(program);
  json::Value fields = json::Value::object();
  fields["claude"] = program ? json::Value(program->label) : json::Value(nullptr);
  fields["claudeSignedIn"] = agents::signed_in_json(state);
  // The quoted "auth login" command is offered only when a program exists and its probe reported
  // signed out.
  fields["claudeSignIn"] = program && state == agents::sign_in::kSignedOut
                               ? json::Value(agents::shell_quote_path(program->path, "auth login"))
                               : json::Value(nullptr);
  return fields;
}

std::optional<json::Value> ClaudeAgent::status_json() const {
  if (auto launch = launch_settings()) {
    const auto state = launch->engine_program_state();
    const auto version = engine_version_text(launch->cached_version());
    json::Value status = json::Value::object();
    status["id"] = "claude";
    status["name"] = "Claude Code";
    status["required"] = true;
    status["launch"] = true;
    status["version"] = version ? json::Value(*version) : json::Value(nullptr);
    status["signedIn"] = state ? json::Value(*state) : json::Value(nullptr);
    status["signIn"] = agents::shell_quote_path(launch->engine_command(), "");
    // "startFailed" needs both a present program and a recent failed start; otherwise the problem
    // stays null.
    status["problem"] = launch->program_present() && launch->recent_start_failure() ? json::Value("startFailed")
                                                                                    : json::Value(nullptr);
    status["program"] = launch->engine_command();
    return status;
  }
  constexpr std::string_view kDesktop = " (desktop app)";
  const auto program = find_claude_binary();
  json::Value status = json::Value::object();
  status["id"] = "claude";
  status["name"] = "Claude Code";
  status["required"] = true;
  status["version"] = nullptr;
  // Without launch settings a version is shown only for a label ending in " (desktop app)", cut at
  // that suffix: "X (desktop app)" gives "X". Every other label leaves the version null.
  if (program && std::string_view(program->label).ends_with(kDesktop)) {
    status["version"] = program->label.substr(0, program->label.size() - kDesktop.size());
  }
  status["signedIn"] = agents::signed_in_json(sign_in_state(program));
  status["signIn"] = program ? json::Value(agents::shell_quote_path(program->path, "auth login")) : json::Value(nullptr);
  status["program"] = program ? json::Value(program->path.string()) : json::Value(nullptr);
  return status;
}

agents::AgentStatus ClaudeAgent::status() const {
  // With launch settings the engine's own status wins; otherwise a missing sign-in state counts as
  // kUnknown.
  if (auto launch = launch_settings()) return launch->engine_status();
  const auto program = find_claude_binary();
  return agents::sign_in_status_text(name(), program.has_value(),
                                     sign_in_state(program).value_or(agents::sign_in::kUnknown));
}

std::string ClaudeAgent::setup_url() const {
  // An empty string stands for no setup page while launch settings are in use.
  if (launch_settings()) return "";
  return "https://docs.anthropic.com/en/docs/claude-code/setup";
}

std::optional<std::pair<i18n::Text, i18n::Text>> ClaudeAgent::origin_note(const model::ChatSummary& chat) const {
  // Only chats whose source is "desktop" get the title and body pair; all others get none.
  if (!is_desktop(chat)) return std::nullopt;
  return std::pair{i18n::Text(T_NO_APP_TOOLS_TITLE), i18n::Text(T_NO_APP_TOOLS_BODY)};
}

bool ClaudeAgent::live_state(const model::ChatSummary& chat) const {
  // Any live session state at all counts as live here, whatever its content; is_live below asks
  // the narrower waiting question.
  return live_session_state(config_folder(), chat.id).has_value();
}

bool ClaudeAgent::is_live(const model::ChatSummary& chat) const { return is_waiting_session(config_folder(), chat.id); }

agents::ChatIdSet ClaudeAgent::live_sessions() const { return update_live_sessions(config_folder() / "sessions"); }

std::optional<std::string> ClaudeAgent::holder_app(std::string_view chat_id) const {
  // A live session without a named app falls back to "Claude", so this never returns none.
  return live_session_app(config_folder(), chat_id).value_or("Claude");
}

std::optional<std::int64_t> ClaudeAgent::live_started_at(const model::ChatSummary& chat) const {
  return live_session_value(config_folder(), chat.id);
}

std::vector<model::ChatSummary> ClaudeAgent::list_chats() const { return list_claude_chats(); }

std::optional<agents::OpenChats> ClaudeAgent::open_chats(const std::vector<model::ChatSummary>& chats,
                                                         agents::ProcessSnapshot& processes) const {
  return open_claude_chats(config_folder(), chats, processes);
}

std::uint8_t ClaudeAgent::holder_state(const model::ChatSummary& chat) const {
  const auto states = claude_chat_states(config_folder());
  // An unreadable state table and a chat missing from it both mean nobody holds the chat.
  if (!states) return agents::holder::kNobody;
  const auto it = states->find(chat.id);
  return it == states->end() ? agents::holder::kNobody : it->second;
}

std::optional<bool> ClaudeAgent::is_running(const model::ChatSummary& chat) const {
  // Without a transcript path the running state is unknown. Open gives true, Ended gives false,
  // and any other state stays unknown.
  if (chat.store_path.empty()) return std::nullopt;
  const auto state = cached_turn_state(chat.store_path);
  if (state == TurnState::Open) return true;
  if (state == TurnState::Ended) return false;
  return std::nullopt;
}

std::expected<agents::ChatHistory, i18n::Text> ClaudeAgent::read_chat(const model::ChatSummary& chat) const {
  auto history = load_transcript_cached(chat.store_path);
  if (!history) return std::unexpected(i18n::Text::from(history.error()));
  return chat_history(std::move(*history));
}

std::expected<std::optional<agents::ChatHistory>, i18n::Text> ClaudeAgent::older_messages(
    const model::ChatSummary& chat, std::string_view message_id) const {
  auto before = read_messages_before(chat.store_path, message_id);
  if (!before) return std::unexpected(i18n::Text::from(before.error()));
  // An empty result is not an error: it is passed on as an empty optional.
  if (!*before) return std::optional<agents::ChatHistory>();
  return std::optional<agents::ChatHistory>(chat_history(std::move(**before)));
}

std::expected<std::vector<core::ImageArg>, i18n::Text> ClaudeAgent::find_message(const model::ChatSummary& chat,
                                                                               std::string_view message_id) const {
  auto images = find_transcript_message(chat.store_path, message_id);
  if (!images) return std::unexpected(std::move(images.error()));
  std::vector<core::ImageArg> found;
  found.reserve(images->size());
  // Each (mime, data) pair is moved into an ImageArg; reserving first sizes the vector once.
  for (auto& [mime, data] : *images) found.push_back(core::ImageArg{std::move(mime), std::move(data)});
  return found;
}

std::optional<agents::Agent::Path> ClaudeAgent::chat_folder(const model::ChatSummary& chat) const {
  return claude_chat_folder(chat);
}

std::expected<agents::ForkPoint, agents::ForkPointError> ClaudeAgent::running_turn_fork_point(
    const model::ChatSummary& chat, const std::optional<std::string>&) const {
  auto point = claude::running_turn_fork_point(chat.store_path);
  if (point) return agents::ForkPoint{std::move(point->uuid), std::move(point->parent_uuid)};
  // Maps the local fork-point errors onto the agents ones. StartNotFound leaves the switch and
  // reaches the final return, which also covers any value not listed.
  switch (point.error()) {
    case ForkPointError::NotRunning:
      return std::unexpected(agents::ForkPointError::not_running);
    case ForkPointError::FirstTurn:
      return std::unexpected(agents::ForkPointError::first_turn);
    case ForkPointError::StartNotFound:
      break;
  }
  return std::unexpected(agents::ForkPointError::start_not_found);
}

std::optional<agents::Agent::Path> ClaudeAgent::project_folder(const model::ChatSummary& chat) const {
  return claude_project_folder(chat);
}

std::optional<agents::Worktree> ClaudeAgent::worktree(const model::ChatSummary& chat) const {
  return claude_worktree(chat);
}

std::optional<std::string> ClaudeAgent::chat_mode(const model::ChatSummary& chat) const {
  if (chat.store_path.empty()) return std::nullopt;
  return read_transcript_permission_mode(chat.store_path);
}

std::string ClaudeAgent::mode_name(int level) const {
  return agents::mode_of_level(level, {"default", "acceptEdits", "bypassPermissions"});
}

std::optional<i18n::Text> ClaudeAgent::mode_warning(std::string_view mode) const {
  // Only "auto" and "bypassPermissions" carry a warning; every other mode returns none.
  if (mode == "auto") return i18n::Text(T_CLAUDE_DECIDES);
  if (mode == "bypassPermissions") return i18n::Text(agents::T_RUNS_WITHOUT_ASKING);
  return std::nullopt;
}

std::optional<i18n::Text> ClaudeAgent::rename_blocker(const model::ChatSummary& chat) const {
  if (is_desktop(chat)) return i18n::Text(T_RENAME_IN_APP);
  return std::nullopt;
}

agents::Agent::Async<std::expected<json::Value, core::PhoneError>> ClaudeAgent::new_chat_options(Path folder) const {
  if (auto launch = launch_settings()) {
    auto options = co_await launch->new_chat_options(std::move(folder));
    // The launch path adds only the note; the "default" model and effort below are set on the
    // direct path alone.
    if (options) (*options)["newChatNote"] = i18n::Text(T_NEW_CHAT_NOTE);
    co_return options;
  }
  // One lock for the whole run, so that first requests at once start one Claude Code.
  static runtime::Mutex<std::optional<json::Value>> cache;
  auto cached = co_await cache.lock();
  // Once filled, the stored options are returned for the rest of the process, whatever folder
  // later calls pass.
  if (*cached) co_return **cached;
  auto options = co_await claude_chat_options(default_claude_engine(), std::move(folder));
  // A failure is not stored, so the next call tries again after the lock is released; the error
  // carries the kUnknown code.
  if (!options) co_return std::unexpected(core::PhoneError{options.error(), core::code::kUnknown});
  (*options)["defaultModel"] = "default";
  (*options)["defaultEffort"] = "default";
  (*options)["newChatNote"] = i18n::Text(T_NEW_CHAT_NOTE);
  *cached = *options;
  co_return std::move(*options);
}

agents::Agent::Async<std::expected<void, i18n::Text>> ClaudeAgent::send_to_holder(const model::ChatSummary& chat,
                                                                                 std::string text,
                                                                                 std::vector<core::ImageArg>,
                                                                                 agents::RelayNoteSender notes) const {
  co_return co_await relay_message_to_desktop_chat(agent_engine(), chat, std::move(text), std::move(notes));
}

agents::Agent::Async<std::expected<std::vector<model::UsageLimit>, std::string>> ClaudeAgent::usage() const {
  co_return co_await read_claude_usage(agent_engine());
}

agents::Agent::Async<std::expected<void, core::PhoneError>> ClaudeAgent::open_on_mac(
    const model::ChatSummary& chat) const {
  co_return co_await open_in_desktop_app(agent_engine(), chat);
}

agents::Agent::Async<std::expected<std::shared_ptr<agents::TurnDriver>, i18n::Text>> ClaudeAgent::start_turn(
    agents::StartMode mode, Path folder) const {
  // With launch settings the launch object starts the turn; otherwise the program is launched
  // directly with the default engine.
  if (auto launch = launch_settings()) co_return co_await launch->start_turn(std::move(mode), std::move(folder));
  auto session = co_await launch_claude_direct(std::move(mode), default_claude_engine(), std::move(folder), true);
  if (!session) co_return std::unexpected(session.error());
  co_return std::shared_ptr<agents::TurnDriver>(std::move(*session));
}

agents::Agent::Async<std::expected<void, core::PhoneError>> ClaudeAgent::rename(const model::ChatSummary& chat,
                                                                               std::string title) const {
  if (auto launch = launch_settings()) co_return co_await launch->rename(chat, std::move(title));
  auto renamed = co_await rename_chat(default_claude_engine(), chat, std::move(title));
  // Rename failures reach the phone with the kUnknown code; launch-settings renames return their
  // own error unchanged.
  if (!renamed) co_return std::unexpected(core::PhoneError{renamed.error(), core::code::kUnknown});
  co_return std::expected<void, core::PhoneError>{};
}

const agents::AgentHandle& claude_agent() {
  // Built once on first call; every caller gets the same shared handle.
  static const agents::AgentHandle agent = std::make_shared<ClaudeAgent>();
  return agent;
}

}  // namespace tovix::claude
