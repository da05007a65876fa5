/*
 * Answers the agent interface for Codex by handing each call to the codex helpers. Install and
 * sign-in state come from look_up, and chats and their histories come from the files under each
 * chat's store path. Turns, options, usage, renames and opening in the app go through app-server
 * coroutines. The agent holds no state of its own, so every call reads afresh from the program,
 * its files or a child process. codex_agent hands out one shared instance for the whole process.
 */
#include "codex/agent.h"

#include <algorithm>

#include "agents/commands.h"
#include "agents/install.h"
#include "codex/app_requests.h"
#include "codex/app_server.h"
#include "codex/history.h"
#include "codex/in_use.h"
#include "codex/index.h"
#include "codex/install.h"
#include "codex/messages.h"
#include "codex/policies.h"
#include "codex/turn_state.h"

namespace tovix::codex {
namespace {

// Codex counts as installed only when its program reports a version.
agents::ProgramInstall look_up() { return agents::look_up_program(find_codex_binary, probe_codex_version); }

}  // namespace

// Version 0.145.0 and later add "forkRunning": 0.145.0 passes and 0.144.9 doesn't. A missing
// program, or one that reports no version, gets only the five fixed words.
std::vector<std::string> CodexAgent::capabilities() const {
  std::vector<std::string> words{"images", "usage", "openInApp", "continueInApp", "fork"};
  const auto install = look_up();
  if (install.installed() && agents::version_at_least(*install.version, 0, 145, 0)) words.push_back("forkRunning");
  return words;
}

std::optional<std::string> CodexAgent::version() const { return look_up().version; }

json::Value CodexAgent::sign_in_fields() const {
  const auto install = look_up();
  json::Value fields = json::Value::object();
  fields["codex"] = install.version_json();
  fields["codexSignedIn"] = agents::signed_in_json(install.sign_in(probe_codex_sign_in));
  return fields;
}

// Builds the phone's status from sign_in_fields plus a second program lookup. "signIn" is the
// shell-quoted login command; both it and "program" are null when no program is found.
std::optional<json::Value> CodexAgent::status_json() const {
  const auto fields = sign_in_fields();
  const auto program = find_codex_binary();
  json::Value status = json::Value::object();
  status["id"] = "codex";
  status["name"] = "Codex";
  status["version"] = fields["codex"];
  status["signedIn"] = fields["codexSignedIn"];
  status["signIn"] = program ? json::Value(agents::shell_quote_path(*program, "login")) : json::Value(nullptr);
  status["program"] = program ? json::Value(program->string()) : json::Value(nullptr);
  return status;
}

agents::AgentStatus CodexAgent::status() const { return look_up().status(name(), probe_codex_sign_in); }

std::string CodexAgent::setup_url() const { return "https://developers.openai.com/codex/cli"; }

std::optional<std::string> CodexAgent::holder_app(std::string_view chat_id) const { return codex_holder_app(chat_id); }

std::vector<model::ChatSummary> CodexAgent::list_chats() const { return list_codex_chats(); }

std::optional<agents::OpenChats> CodexAgent::open_chats(const std::vector<model::ChatSummary>& chats,
                                                        agents::ProcessSnapshot& processes) const {
  return codex_chat_in_use(chats, processes);
}

std::uint8_t CodexAgent::holder_state(const model::ChatSummary& chat) const { return codex_holder_state(chat); }

// An empty store path gives no answer rather than false, since there is no rollout to read the
// turn state from.
std::optional<bool> CodexAgent::is_running(const model::ChatSummary& chat) const {
  if (chat.store_path.empty()) return std::nullopt;
  return codex_turn_state(chat.store_path);
}

// The history loader's error text becomes a Text for the phone; older_messages below converts its
// errors the same way.
std::expected<agents::ChatHistory, i18n::Text> CodexAgent::read_chat(const model::ChatSummary& chat) const {
  auto history = load_codex_history(chat.store_path);
  if (!history) return std::unexpected(i18n::Text::from(history.error()));
  return std::move(*history);
}

std::expected<std::optional<agents::ChatHistory>, i18n::Text> CodexAgent::older_messages(
    const model::ChatSummary& chat, std::string_view message_id) const {
  auto page = earlier_codex_messages(chat.store_path, message_id);
  if (!page) return std::unexpected(i18n::Text::from(page.error()));
  return std::move(*page);
}

std::expected<std::vector<core::ImageArg>, i18n::Text> CodexAgent::find_message(const model::ChatSummary& chat,
                                                                              std::string_view message_id) const {
  return find_codex_message_images(chat.store_path, message_id);
}

std::expected<agents::ForkPoint, agents::ForkPointError> CodexAgent::running_turn_fork_point(
    const model::ChatSummary& chat, const std::optional<std::string>& turn_id) const {
  return rollout_tail_turn(chat.store_path, turn_id);
}

// No recorded branch means no worktree. linked is true when every component of
// {CODEX_HOME}/worktrees prefixes the project path: {CODEX_HOME}/worktrees/abc/repo is linked,
// while a sibling folder or a shorter path is not.
std::optional<agents::Worktree> CodexAgent::worktree(const model::ChatSummary& chat) const {
  auto branch = codex_git_branch(chat.id);
  if (!branch) return std::nullopt;
  const auto worktrees = codex_home_dir() / "worktrees";
  const std::filesystem::path folder(chat.project_path);
  const bool linked = std::mismatch(worktrees.begin(), worktrees.end(), folder.begin(), folder.end()).first ==
                      worktrees.end();
  return agents::Worktree{std::move(*branch), linked};
}

// The stored sandbox policy is parsed as JSON when it can be; text that doesn't parse is passed on
// as a JSON string, so both forms reach codex_mode_of_policies. No stored policies means no mode.
std::optional<std::string> CodexAgent::chat_mode(const model::ChatSummary& chat) const {
  auto policies = codex_thread_policies(chat.id);
  if (!policies) return std::nullopt;
  json::Value sandbox = json::Value::parse(policies->second, nullptr, false);
  if (sandbox.is_discarded()) sandbox = policies->second;
  return codex_mode_of_policies(json::Value(policies->first), sandbox);
}

std::string CodexAgent::mode_name(int level) const {
  return agents::mode_of_level(level, {"ask", "auto", "full-access"});
}

std::optional<i18n::Text> CodexAgent::mode_warning(std::string_view mode) const {
  if (mode == "full-access") return i18n::Text(T_FULL_ACCESS_WARNING);
  return std::nullopt;
}

// The folder is unused: the options come from codex_options, which keeps them process-wide and
// asks a child started in $HOME.
agents::Agent::Async<std::expected<json::Value, core::PhoneError>> CodexAgent::new_chat_options(Path) const {
  co_return co_await codex_options();
}

agents::Agent::Async<std::expected<std::vector<model::UsageLimit>, std::string>> CodexAgent::usage() const {
  co_return co_await read_codex_usage();
}

agents::Agent::Async<std::expected<void, core::PhoneError>> CodexAgent::open_on_mac(
    const model::ChatSummary& chat) const {
  co_return co_await open_codex_chat_in_app(chat);
}

// An open failure passes through as its Text; a session is handed out as a shared TurnDriver.
agents::Agent::Async<std::expected<std::shared_ptr<agents::TurnDriver>, i18n::Text>> CodexAgent::start_turn(
    agents::StartMode mode, Path folder) const {
  auto session = co_await open_codex_session(std::move(mode), std::move(folder));
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return std::shared_ptr<agents::TurnDriver>(std::move(*session));
}

// Renaming is never blocked here.
std::optional<i18n::Text> CodexAgent::rename_blocker(const model::ChatSummary&) const { return std::nullopt; }

agents::Agent::Async<std::expected<void, core::PhoneError>> CodexAgent::rename(const model::ChatSummary& chat,
                                                                              std::string title) const {
  co_return co_await rename_codex_chat(chat, std::move(title));
}

// A function-local static, so the single agent is built on first use, thread-safely, and each
// caller gets the same handle.
const agents::AgentHandle& codex_agent() {
  static const agents::AgentHandle agent = std::make_shared<CodexAgent>();
  return agent;
}

}  // namespace tovix::codex
