/*
 * Implements the install record's status helpers and the base agent's chat operations. The base
 * agent reports no chats and nothing open, and answers every read, fork point or turn start with
 * the not-ready text or an error. ProgramInstall's sign_in feeds status, and version_json gives
 * null unless both a program and a version were found. Each built-in agent overrides these bodies,
 * so a change here reaches only the agents that don't override them.
 */
#include "agents/builtin.h"

#include "agents/driver_helpers.h"
#include "agents/sign_in.h"
#include "agents/status.h"
#include "agents/turn_driver.h"

namespace tovix::agents {

std::optional<std::uint8_t> ProgramInstall::sign_in(Probe probe) const {
  // Without both a program and a version, no probe is started and the caller gets none.
  if (!installed()) return std::nullopt;
  return refresh_sign_in_status(*program, probe);
}

json::Value ProgramInstall::version_json() const {
  return installed() ? json::Value(version_label(*version)) : json::Value(nullptr);
}

AgentStatus ProgramInstall::status(std::string_view name, Probe probe,
                                   std::optional<std::pair<std::string, i18n::Text>> problem) const {
  // An uninstalled program passes installed() as false and sign_in::kUnknown as the sign-in byte;
  // the problem is moved through unchanged.
  return sign_in_status_text(name, installed(), sign_in(probe).value_or(sign_in::kUnknown), std::move(problem));
}

std::string mode_of_level(int level, const std::array<std::string_view, 3>& modes) {
  // The range check comes before the cast, so a negative level never becomes a huge index: level 2
  // gives modes[2], while -1 or 3 give modes[0].
  return std::string(level >= 0 && level < 3 ? modes[static_cast<std::size_t>(level)] : modes[0]);
}

i18n::Text BuiltinAgent::not_ready() const {
  // The agent's display name fills the "agent" placeholder as literal text through Text::from.
  return i18n::Text(T_AGENT_NOT_READY, {{"agent", i18n::Text::from(name())}});
}

ChatIdSet BuiltinAgent::live_sessions() const { return {}; }

std::vector<model::ChatSummary> BuiltinAgent::list_chats() const { return {}; }

std::optional<OpenChats> BuiltinAgent::open_chats(const std::vector<model::ChatSummary>&,
                                                  ProcessSnapshot&) const {
  // Returns an engaged but empty map rather than nullopt.
  return OpenChats{};
}

// Every chat reports holder::kNobody here.
std::uint8_t BuiltinAgent::holder_state(const model::ChatSummary&) const { return holder::kNobody; }

std::optional<bool> BuiltinAgent::is_running(const model::ChatSummary&) const { return std::nullopt; }

std::expected<ChatHistory, i18n::Text> BuiltinAgent::read_chat(const model::ChatSummary&) const {
  // read_chat, older_messages and find_message all fail with the same not-ready text.
  return std::unexpected(not_ready());
}

std::expected<std::optional<ChatHistory>, i18n::Text> BuiltinAgent::older_messages(const model::ChatSummary&,
                                                                                 std::string_view) const {
  return std::unexpected(not_ready());
}

std::expected<std::vector<core::ImageArg>, i18n::Text> BuiltinAgent::find_message(const model::ChatSummary&,
                                                                                std::string_view) const {
  return std::unexpected(not_ready());
}

// Both chat_folder and project_folder return the chat's project_path as it stands, with no check
// that it exists.
std::optional<Agent::Path> BuiltinAgent::chat_folder(const model::ChatSummary& chat) const {
  return Path(chat.project_path);
}

std::expected<ForkPoint, ForkPointError> BuiltinAgent::running_turn_fork_point(
    const model::ChatSummary&, const std::optional<std::string>&) const {
  // The base agent runs no turns, so every lookup ends in start_not_found.
  return std::unexpected(ForkPointError::start_not_found);
}

std::optional<Agent::Path> BuiltinAgent::project_folder(const model::ChatSummary& chat) const {
  return Path(chat.project_path);
}

std::optional<std::string> BuiltinAgent::chat_mode(const model::ChatSummary&) const { return std::nullopt; }

Agent::Async<std::expected<json::Value, core::PhoneError>> BuiltinAgent::new_chat_options(Path) const {
  // The coroutine completes at once with kUnavailable carrying the not-ready text.
  co_return std::unexpected(core::PhoneError{not_ready(), core::code::kUnavailable});
}

Agent::Async<std::expected<std::shared_ptr<TurnDriver>, i18n::Text>> BuiltinAgent::start_turn(StartMode,
                                                                                              Path) const {
  // Fails with the not-ready text; no TurnDriver is created.
  co_return std::unexpected(not_ready());
}

}  // namespace tovix::agents
