/*
 * Implements the custom agent on top of a Claude engine that the constructor builds from the
 * stored settings. Engine-bound work (starting turns, relaying, usage, renaming, new-chat options)
 * goes to claude:: functions run with that engine. Chat reading goes to the Claude agent
 * unchanged, while live state, sessions and chat lists are read from this agent's data folder.
 * Version and sign-in answers come from caches that may start background probes, and a failed
 * start is remembered with its time for the status until a successful start or reset_caches clears
 * it. Folder reads are bounded in time, and the chat list falls back to the last list that was
 * read.
 */
#include "custom/custom_agent.h"

#include <fmt/core.h>

#include "agents/builtin.h"
#include "agents/commands.h"
#include "agents/helpers.h"
#include "agents/install.h"
#include "agents/probe_answers.h"
#include "agents/sign_in.h"
#include "agents/turn_driver.h"
#include "claude/agent.h"
#include "claude/chat_options.h"
#include "claude/engine.h"
#include "claude/index.h"
#include "claude/launch.h"
#include "claude/live_cache.h"
#include "claude/open_chats.h"
#include "claude/relay.h"
#include "claude/sign_in.h"
#include "claude/usage_run.h"
#include "util/text.h"

namespace tovix::custom {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// kListLimit bounds list_chats' read of "projects" and kLiveLimit bounds live_sessions' read of
// "sessions"; both are converted to milliseconds for read_folder_guarded.
constexpr auto kListLimit = 10s;
constexpr auto kLiveLimit = 500ms;

// The Claude agent, whose chat readers a custom agent uses unchanged.
const agents::Agent& claude_itself() { return *claude::claude_agent(); }

}  // namespace

// For example, the id "abc" gives the key "custom-agent:abc", so each agent id gets its own
// sign-in cache entry.
std::string custom_sign_in_key(std::string_view id) { return "custom-agent:" + std::string(id); }

// id_ and name_ keep the addresses of the interned copies of the id and the name, so later reads
// need no copy of the settings text.
CustomAgent::CustomAgent(Settings settings)
    : settings_(std::move(settings)),
      id_(&intern_text(settings_.id)),
      name_(&intern_text(settings_.name)),
      version_cache_(std::make_shared<VersionCache>()) {
  // The engine is filled in while it can still be changed and is then moved into a pointer to
  // const, so its program, arguments, environment and config folder stay fixed for this object's
  // life.
  auto engine = std::make_shared<claude::ClaudeEngine>();
  engine->args = settings_.args;
  // Environment pairs are copied in the settings' own order.
  for (const auto& [name, value] : settings_.env) engine->env.emplace_back(name, value);
  engine->config_dir = settings_.data_folder;
  engine->program = fs::path(settings_.command);
  engine->name = settings_.id;
  engine_ = std::move(engine);
  // A stored agent isn't probed again until its program file changes.
  version_cache_->version = settings_.checked_version;
  version_cache_->mtime = platform::file_mtime(settings_.command);
}

bool CustomAgent::program_present() const { return is_executable_file(settings_.command); }

// Returns at once with whatever the cache holds; any probe it starts runs in the background and
// only shows up on a later call.
std::optional<std::string> CustomAgent::cached_version() const { return probe_engine_version(*engine_, version_cache_); }

// With the program present but no version known yet, this gives "unknown" rather than none, so
// callers can tell an unknown version from a missing program.
std::optional<std::string> CustomAgent::engine_version() const {
  if (!program_present()) return std::nullopt;
  return cached_version().value_or("unknown");
}

std::uint8_t CustomAgent::engine_sign_in_state() const {
  return claude::refresh_sign_in_status(custom_sign_in_key(*id_), true, *engine_);
}

// Only the signed-in and signed-out states map to a value; every other state, such as not yet
// known, gives none.
std::optional<bool> CustomAgent::engine_program_state() const {
  if (!program_present()) return std::nullopt;
  switch (engine_sign_in_state()) {
    case agents::sign_in::kSignedIn: return true;
    case agents::sign_in::kSignedOut: return false;
    default: return std::nullopt;
  }
}

// An old entry is only ignored, never erased here. With a failure recorded at time t it is shown
// at t+119 s and hidden from t+120 s on, because the comparison is >=.
std::optional<i18n::Text> CustomAgent::recent_start_failure() const {
  std::lock_guard lock(start_failure_mutex_);
  if (!start_failure_) return std::nullopt;
  if (std::chrono::steady_clock::now() - start_failure_->first >= kStartFailureMemory) return std::nullopt;
  return start_failure_->second;
}

// A missing program takes precedence, so a remembered start failure is reported only while the
// program file is present.
agents::AgentStatus CustomAgent::engine_status() const {
  if (!program_present()) {
    return agents::AgentStatus{agents::AgentState::not_installed, i18n::Text(T_CUSTOM_COMMAND_GONE, {{"agent", i18n::Text::from(*name_)}}),
                       std::nullopt};
  }
  std::optional<std::pair<std::string, i18n::Text>> problem;
  if (auto failure = recent_start_failure()) problem.emplace("startFailed", std::move(*failure));
  return agents::sign_in_status_text(*name_, true, engine_sign_in_state(), std::move(problem));
}

void CustomAgent::reset_caches() const {
  reset_version_cache(*version_cache_);
  std::lock_guard lock(start_failure_mutex_);
  start_failure_.reset();
}

// "forkRunning" is added only when the cached text parses as a version of at least 2.1.295. For
// example, 2.1.300 adds it, while 2.1.294, unparsable text or no cached version leave it out.
std::vector<std::string> CustomAgent::capabilities() const {
  std::vector<std::string> words{"images", "usage", "fork"};
  if (auto cached = cached_version()) {
    auto line = agents::parse_version_output(*cached);
    if (line && agents::version_at_least(*line, 2, 1, 295)) words.push_back("forkRunning");
  }
  words.push_back("sendToHolder");
  return words;
}

// The "signIn" field is a shell command line: it sets CLAUDE_CONFIG_DIR to the single-quoted data
// folder, made valid UTF-8, in front of the quoted program path, so the user signs in with this
// agent's folder.
std::optional<json::Value> CustomAgent::status_json() const {
  const bool present = program_present();
  json::Value status = json::Value::object();
  status["base"] = "claude";
  status["custom"] = true;
  status["id"] = *id_;
  status["name"] = *name_;
  status["problem"] = present && recent_start_failure() ? json::Value("startFailed") : json::Value(nullptr);
  status["program"] = settings_.command;
  status["required"] = false;
  status["signIn"] = fmt::format("env CLAUDE_CONFIG_DIR='{}' {}",
                                 agents::shell_single_quote(util::to_valid_utf8(settings_.data_folder)),
                                 agents::shell_quote_path(settings_.command, ""));
  auto state = engine_program_state();
  status["signedIn"] = state ? json::Value(*state) : json::Value(nullptr);
  auto shown = claude::engine_version_text(cached_version());
  status["version"] = shown ? json::Value(*shown) : json::Value(nullptr);
  return status;
}

bool CustomAgent::live_state(const model::ChatSummary& chat) const {
  return claude::live_session_state(data_folder(), chat.id).has_value();
}

bool CustomAgent::is_live(const model::ChatSummary& chat) const {
  return claude::is_waiting_session(data_folder(), chat.id);
}

// When the read runs past 0.5 s, or an earlier read of the folder is still stuck, this returns an
// empty set rather than waiting.
agents::ChatIdSet CustomAgent::live_sessions() const {
  const fs::path sessions = data_folder() / "sessions";
  auto read = claude::read_folder_guarded<agents::ChatIdSet>(
      sessions.native(), std::chrono::duration_cast<std::chrono::milliseconds>(kLiveLimit),
      [sessions] { return claude::update_live_sessions(sessions); });
  return read.value_or(agents::ChatIdSet{});
}

// Falls back to "Claude" when the session file names no app, so the result is never empty.
std::optional<std::string> CustomAgent::holder_app(std::string_view chat_id) const {
  return claude::live_session_app(data_folder(), chat_id).value_or("Claude");
}

std::optional<std::int64_t> CustomAgent::live_started_at(const model::ChatSummary& chat) const {
  return claude::live_session_value(data_folder(), chat.id);
}

// Each successful listing replaces chat_cache_ under its mutex, even when the job finishes after
// the guarded read has timed out.
std::vector<model::ChatSummary> CustomAgent::list_chats() const {
  const fs::path projects = data_folder() / "projects";
  // The job keeps the cache alive: it may finish after its caller gave up.
  auto job = [projects, id = *id_, this_cache = &chat_cache_, mutex = &chat_cache_mutex_] {
    auto list = claude::list_folder_chats(id, projects);
    auto shared = std::make_shared<const std::vector<model::ChatSummary>>(list);
    std::lock_guard lock(*mutex);
    *this_cache = std::move(shared);
    return list;
  };
  auto read = claude::read_folder_guarded<std::vector<model::ChatSummary>>(
      projects.native(), std::chrono::duration_cast<std::chrono::milliseconds>(kListLimit), std::move(job));
  // If the listing takes longer than 10 s, the last stored list is returned instead; before any
  // listing has finished, that is an empty list.
  if (read) return std::move(*read);
  std::lock_guard lock(chat_cache_mutex_);
  return chat_cache_ ? *chat_cache_ : std::vector<model::ChatSummary>{};
}

std::optional<agents::OpenChats> CustomAgent::open_chats(const std::vector<model::ChatSummary>& chats,
                                                 agents::ProcessSnapshot& processes) const {
  return claude::open_claude_chats(data_folder(), chats, processes);
}

// When the chat states can't be read, or the chat isn't among them, nobody is taken to hold the
// chat.
std::uint8_t CustomAgent::holder_state(const model::ChatSummary& chat) const {
  const auto states = claude::claude_chat_states(data_folder());
  if (!states) return agents::holder::kNobody;
  const auto it = states->find(chat.id);
  return it == states->end() ? agents::holder::kNobody : it->second;
}

// Running state, history, messages, folders, worktree and mode are answered by the Claude agent
// itself with the same chat summary.
std::optional<bool> CustomAgent::is_running(const model::ChatSummary& chat) const { return claude_itself().is_running(chat); }

std::expected<agents::ChatHistory, i18n::Text> CustomAgent::read_chat(const model::ChatSummary& chat) const {
  return claude_itself().read_chat(chat);
}

std::expected<std::optional<agents::ChatHistory>, i18n::Text> CustomAgent::older_messages(const model::ChatSummary& chat,
                                                                                std::string_view message_id) const {
  return claude_itself().older_messages(chat, message_id);
}

std::expected<std::vector<core::ImageArg>, i18n::Text> CustomAgent::find_message(const model::ChatSummary& chat,
                                                                               std::string_view message_id) const {
  return claude_itself().find_message(chat, message_id);
}

std::optional<agents::Agent::Path> CustomAgent::chat_folder(const model::ChatSummary& chat) const {
  return claude_itself().chat_folder(chat);
}

std::expected<agents::ForkPoint, agents::ForkPointError> CustomAgent::running_turn_fork_point(
    const model::ChatSummary& chat, const std::optional<std::string>& conversation_id) const {
  return claude_itself().running_turn_fork_point(chat, conversation_id);
}

std::optional<agents::Agent::Path> CustomAgent::project_folder(const model::ChatSummary& chat) const {
  return claude_itself().project_folder(chat);
}

std::optional<agents::Worktree> CustomAgent::worktree(const model::ChatSummary& chat) const {
  return claude_itself().worktree(chat);
}

std::optional<std::string> CustomAgent::chat_mode(const model::ChatSummary& chat) const {
  return claude_itself().chat_mode(chat);
}

std::string CustomAgent::mode_name(int level) const {
  return agents::mode_of_level(level, {"default", "acceptEdits", "bypassPermissions"});
}

// Only "auto" and "bypassPermissions" carry a warning; every other mode gives none.
std::optional<i18n::Text> CustomAgent::mode_warning(std::string_view mode) const {
  if (mode == "auto") return i18n::Text(claude::T_CLAUDE_DECIDES);
  if (mode == "bypassPermissions") return i18n::Text(agents::T_RUNS_WITHOUT_ASKING);
  return std::nullopt;
}

// The async lock stays held across the options query, so concurrent first calls wait and then
// reuse the first result. A failed query stores nothing, so the next call tries again.
agents::Agent::Async<std::expected<json::Value, core::PhoneError>> CustomAgent::new_chat_options(Path folder) const {
  auto cached = co_await options_cache_.lock();
  if (*cached) co_return **cached;
  auto options = co_await claude::claude_chat_options(*engine_, std::move(folder));
  if (!options) co_return std::unexpected(core::PhoneError{options.error(), core::code::kUnknown});
  (*options)["defaultModel"] = "default";
  (*options)["defaultEffort"] = "default";
  *cached = *options;
  co_return std::move(*options);
}

// Removal is checked before the program's presence, so a removed agent always reports removal. A
// successful start clears any remembered failure.
agents::Agent::Async<std::expected<std::shared_ptr<agents::TurnDriver>, i18n::Text>> CustomAgent::start_turn(agents::StartMode mode,
                                                                                            Path folder) const {
  const auto agent = i18n::Text::from(*name_);
  if (removed()) co_return std::unexpected(i18n::Text(T_CUSTOM_REMOVED, {{"agent", agent}}));
  if (!program_present()) co_return std::unexpected(i18n::Text(T_CUSTOM_COMMAND_GONE, {{"agent", agent}}));
  auto session = co_await claude::launch_claude_direct(std::move(mode), *engine_, std::move(folder), true);
  if (session) {
    std::lock_guard lock(start_failure_mutex_);
    start_failure_.reset();
    co_return std::shared_ptr<agents::TurnDriver>(std::move(*session));
  }
  // The fork refusals say what to do already; they aren't start failures.
  const i18n::Text& error = session.error();
  // The error is matched by text equality against the two fork refusals; a match is returned
  // unwrapped and is not remembered.
  if (error == i18n::Text(claude::T_FORK_MOVED_ON) || error == agents::fork_too_old_text("Claude Code")) {
    co_return std::unexpected(error);
  }
  // Any other error is wrapped with the agent's name and stored with the current time, which feeds
  // recent_start_failure and the status.
  i18n::Text failed(T_CUSTOM_FAILED_TO_START, {{"agent", agent}, {"error", error}});
  {
    std::lock_guard lock(start_failure_mutex_);
    start_failure_.emplace(std::chrono::steady_clock::now(), failed);
  }
  co_return std::unexpected(std::move(failed));
}

// The images argument is unnamed and is not passed on; only the text and the note sender reach the
// relay.
agents::Agent::Async<std::expected<void, i18n::Text>> CustomAgent::send_to_holder(const model::ChatSummary& chat,
                                                                                 std::string text,
                                                                                 std::vector<core::ImageArg>,
                                                                                 agents::RelayNoteSender notes) const {
  co_return co_await claude::relay_message_to_desktop_chat(*engine_, chat, std::move(text), std::move(notes));
}

agents::Agent::Async<std::expected<std::vector<model::UsageLimit>, std::string>> CustomAgent::usage() const {
  co_return co_await claude::read_claude_usage(*engine_);
}

// A rename failure carries its text with the generic unknown code, and success is an empty
// expected.
agents::Agent::Async<std::expected<void, core::PhoneError>> CustomAgent::rename(const model::ChatSummary& chat,
                                                                      std::string title) const {
  auto renamed = co_await claude::rename_chat(*engine_, chat, std::move(title));
  if (!renamed) co_return std::unexpected(core::PhoneError{renamed.error(), core::code::kUnknown});
  co_return std::expected<void, core::PhoneError>{};
}

}  // namespace tovix::custom
