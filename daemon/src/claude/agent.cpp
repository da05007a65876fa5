#include "claude/agent.h"

#include "agents/commands.h"
#include "agents/custom/launch.h"
#include "agents/install.h"
#include "agents/probe_answers.h"
#include "agents/sign_in.h"
#include "claude/chat_options.h"
#include "claude/engine.h"
#include "claude/index.h"
#include "claude/launch.h"
#include "claude/live_cache.h"
#include "claude/open_chats.h"
#include "runtime/mutex.h"

namespace tovix::claude {
namespace {

bool is_desktop(const hub::ChatSummary& chat) { return chat.source == "desktop"; }

// The config folder whose live sessions the agent answers for, with or
// without launch settings.
std::filesystem::path config_folder() { return default_claude_engine().config_dir; }

// The sign-in state of the found program; none without a program.
std::optional<std::uint8_t> sign_in_state(const std::optional<ProgramLocation>& program) {
  if (!program) return std::nullopt;
  return agents::refresh_sign_in_status(program->path, agents::claude_sign_in_probe);
}

}  // namespace

i18n::Text ClaudeAgent::app_text() const { return i18n::Text(T_CLAUDE_APP); }

std::vector<std::string> ClaudeAgent::capabilities() const {
  std::vector<std::string> words{"images", "usage", "openInApp", "openTerminalInApp", "fork"};
  if (auto launch = agents::launch_settings()) {
    auto cached = launch->cached_version();
    auto line = cached ? agents::parse_version_output(*cached) : std::nullopt;
    if (line && agents::version_at_least(*line, 2, 1, 295)) words.push_back("forkRunning");
  } else if (auto program = find_claude_binary()) {
    auto version = agents::check_agent_install(program->path);
    if (version && agents::version_at_least(*version, 2, 1, 295)) words.push_back("forkRunning");
  }
  words.push_back("sendToHolder");
  return words;
}

std::optional<std::string> ClaudeAgent::version() const {
  if (auto launch = agents::launch_settings()) return launch->engine_version();
  auto program = find_claude_binary();
  if (!program) return std::nullopt;
  return program->label;
}

json::Value ClaudeAgent::sign_in_fields() const {
  if (auto launch = agents::launch_settings()) {
    const auto state = launch->engine_program_state();
    const auto version = launch->engine_version();
    json::Value fields = json::Value::object();
    fields["claude"] = version ? json::Value(*version) : json::Value(nullptr);
    fields["claudeSignedIn"] = state ? json::Value(*state) : json::Value(nullptr);
    fields["claudeSignIn"] = state == false ? json::Value(agents::shell_quote_path(launch->settings().command, ""))
                                            : json::Value(nullptr);
    return fields;
  }
  const auto program = find_claude_binary();
  const auto state = sign_in_state(program);
  json::Value fields = json::Value::object();
  fields["claude"] = program ? json::Value(program->label) : json::Value(nullptr);
  fields["claudeSignedIn"] = agents::signed_in_json(state);
  fields["claudeSignIn"] = program && state == agents::sign_in::kSignedOut
                               ? json::Value(agents::shell_quote_path(program->path, "auth login"))
                               : json::Value(nullptr);
  return fields;
}

std::optional<json::Value> ClaudeAgent::status_json() const {
  if (auto launch = agents::launch_settings()) {
    const auto state = launch->engine_program_state();
    const auto version = agents::engine_version_text(launch->cached_version());
    json::Value status = json::Value::object();
    status["id"] = "claude";
    status["name"] = "Claude Code";
    status["required"] = true;
    status["launch"] = true;
    status["version"] = version ? json::Value(*version) : json::Value(nullptr);
    status["signedIn"] = state ? json::Value(*state) : json::Value(nullptr);
    status["signIn"] = agents::shell_quote_path(launch->settings().command, "");
    status["problem"] = launch->program_present() && launch->recent_start_failure() ? json::Value("startFailed")
                                                                                    : json::Value(nullptr);
    status["program"] = launch->settings().command;
    return status;
  }
  constexpr std::string_view kDesktop = " (desktop app)";
  const auto program = find_claude_binary();
  json::Value status = json::Value::object();
  status["id"] = "claude";
  status["name"] = "Claude Code";
  status["required"] = true;
  status["version"] = nullptr;
  if (program && std::string_view(program->label).ends_with(kDesktop)) {
    status["version"] = program->label.substr(0, program->label.size() - kDesktop.size());
  }
  status["signedIn"] = agents::signed_in_json(sign_in_state(program));
  status["signIn"] = program ? json::Value(agents::shell_quote_path(program->path, "auth login")) : json::Value(nullptr);
  status["program"] = program ? json::Value(program->path.string()) : json::Value(nullptr);
  return status;
}

agents::AgentStatus ClaudeAgent::status() const {
  if (auto launch = agents::launch_settings()) return launch->engine_status();
  const auto program = find_claude_binary();
  return agents::sign_in_status_text(name(), program.has_value(),
                                     sign_in_state(program).value_or(agents::sign_in::kUnknown));
}

std::string ClaudeAgent::setup_url() const {
  if (agents::launch_settings()) return "";
  return "https://docs.anthropic.com/en/docs/claude-code/setup";
}

std::optional<std::pair<i18n::Text, i18n::Text>> ClaudeAgent::origin_note(const hub::ChatSummary& chat) const {
  if (!is_desktop(chat)) return std::nullopt;
  return std::pair{i18n::Text(T_NO_APP_TOOLS_TITLE), i18n::Text(T_NO_APP_TOOLS_BODY)};
}

bool ClaudeAgent::live_state(const hub::ChatSummary& chat) const {
  return live_session_state(config_folder(), chat.id).has_value();
}

bool ClaudeAgent::is_live(const hub::ChatSummary& chat) const { return is_waiting_session(config_folder(), chat.id); }

agents::ChatIdSet ClaudeAgent::live_sessions() const { return update_live_sessions(config_folder() / "sessions"); }

std::optional<std::string> ClaudeAgent::holder_app(std::string_view chat_id) const {
  return live_session_app(config_folder(), chat_id).value_or("Claude");
}

std::optional<std::int64_t> ClaudeAgent::live_started_at(const hub::ChatSummary& chat) const {
  return live_session_value(config_folder(), chat.id);
}

std::vector<hub::ChatSummary> ClaudeAgent::list_chats() const { return list_claude_chats(); }

std::optional<agents::OpenChats> ClaudeAgent::open_chats(const std::vector<hub::ChatSummary>& chats,
                                                         agents::ProcessSnapshot& processes) const {
  return open_claude_chats(config_folder(), chats, processes);
}

std::uint8_t ClaudeAgent::holder_state(const hub::ChatSummary& chat) const {
  const auto states = claude_chat_states(config_folder());
  if (!states) return agents::holder::kNobody;
  const auto it = states->find(chat.id);
  return it == states->end() ? agents::holder::kNobody : it->second;
}

std::string ClaudeAgent::mode_name(int level) const {
  return agents::mode_of_level(level, {"default", "acceptEdits", "bypassPermissions"});
}

std::optional<i18n::Text> ClaudeAgent::mode_warning(std::string_view mode) const {
  if (mode == "auto") return i18n::Text(T_CLAUDE_DECIDES);
  if (mode == "bypassPermissions") return i18n::Text(agents::T_RUNS_WITHOUT_ASKING);
  return std::nullopt;
}

std::optional<i18n::Text> ClaudeAgent::rename_blocker(const hub::ChatSummary& chat) const {
  if (is_desktop(chat)) return i18n::Text(T_RENAME_IN_APP);
  return std::nullopt;
}

agents::Agent::Async<std::expected<json::Value, core::PhoneError>> ClaudeAgent::new_chat_options(Path folder) const {
  if (auto launch = agents::launch_settings()) {
    auto options = co_await launch->new_chat_options(std::move(folder));
    if (options) (*options)["newChatNote"] = i18n::Text(T_NEW_CHAT_NOTE);
    co_return options;
  }
  // One lock for the whole run, so that first requests at once start one Claude Code.
  static runtime::Mutex<std::optional<json::Value>> cache;
  auto cached = co_await cache.lock();
  if (*cached) co_return **cached;
  auto options = co_await claude_chat_options(default_claude_engine(), std::move(folder));
  if (!options) co_return std::unexpected(core::PhoneError{options.error(), core::code::kUnknown});
  (*options)["defaultModel"] = "default";
  (*options)["defaultEffort"] = "default";
  (*options)["newChatNote"] = i18n::Text(T_NEW_CHAT_NOTE);
  *cached = *options;
  co_return std::move(*options);
}

agents::Agent::Async<std::expected<std::shared_ptr<agents::TurnDriver>, i18n::Text>> ClaudeAgent::start_turn(
    agents::StartMode mode, Path folder) const {
  if (auto launch = agents::launch_settings()) co_return co_await launch->start_turn(std::move(mode), std::move(folder));
  auto session = co_await launch_claude_direct(std::move(mode), default_claude_engine(), std::move(folder), true);
  if (!session) co_return std::unexpected(session.error());
  co_return std::shared_ptr<agents::TurnDriver>(std::move(*session));
}

agents::Agent::Async<std::expected<void, core::PhoneError>> ClaudeAgent::rename(const hub::ChatSummary& chat,
                                                                               std::string title) const {
  if (auto launch = agents::launch_settings()) co_return co_await launch->rename(chat, std::move(title));
  auto renamed = co_await rename_chat(default_claude_engine(), chat, std::move(title));
  if (!renamed) co_return std::unexpected(core::PhoneError{renamed.error(), core::code::kUnknown});
  co_return std::expected<void, core::PhoneError>{};
}

const agents::AgentHandle& claude_agent() {
  static const agents::AgentHandle agent = std::make_shared<ClaudeAgent>();
  return agent;
}

}  // namespace tovix::claude
