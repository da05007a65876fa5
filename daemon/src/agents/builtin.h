#pragma once
// The base of the four built-in agents: the chat operations that an agent's
// own chat modules take over as they land. Until then an agent has no chats,
// holds none open, can't read or start one, and refuses the phone's requests
// for chat options with "{agent} can't run chats on this Mac yet."
// (unavailable). Each built-in agent overrides what its modules provide.
#include <array>

#include "agents/agent.h"

namespace tovix::agents {

// A found program and the version it reported; an agent counts as installed
// only with both.
struct ProgramInstall {
  using Probe = std::uint8_t (*)(const std::filesystem::path&);

  std::optional<std::filesystem::path> program;
  std::optional<std::string> version;

  bool installed() const { return program && version; }
  // The cached sign-in state of the installed program (the probe starts when
  // one is due); none when it isn't installed.
  std::optional<std::uint8_t> sign_in(Probe probe) const;
  // The version as the status shows it (version_label), or null when not
  // installed.
  json::Value version_json() const;
  // The status of an agent called `name` with this install.
  AgentStatus status(std::string_view name, Probe probe,
                     std::optional<std::pair<std::string, i18n::Text>> problem = {}) const;
};

// Finds the program and asks it its version.
template <class Find, class VersionOf>
ProgramInstall look_up_program(Find find, VersionOf version_of) {
  ProgramInstall install;
  install.program = find();
  if (install.program) install.version = version_of(*install.program);
  return install;
}

// The permission mode of an access level (0, 1, 2) from a kind's table; level 0's
// for any other index.
std::string mode_of_level(int level, const std::array<std::string_view, 3>& modes);

class BuiltinAgent : public Agent {
 public:
  ChatIdSet live_sessions() const override;
  std::vector<model::ChatSummary> list_chats() const override;
  std::optional<OpenChats> open_chats(const std::vector<model::ChatSummary>& chats,
                                      ProcessSnapshot& processes) const override;
  std::uint8_t holder_state(const model::ChatSummary& chat) const override;
  std::optional<bool> is_running(const model::ChatSummary& chat) const override;
  std::expected<ChatHistory, i18n::Text> read_chat(const model::ChatSummary& chat) const override;
  std::expected<std::optional<ChatHistory>, i18n::Text> older_messages(const model::ChatSummary& chat,
                                                                     std::string_view message_id) const override;
  std::expected<std::vector<core::ImageArg>, i18n::Text> find_message(const model::ChatSummary& chat,
                                                                    std::string_view message_id) const override;
  // The chat's "projectPath".
  std::optional<Path> chat_folder(const model::ChatSummary& chat) const override;
  std::expected<ForkPoint, ForkPointError> running_turn_fork_point(
      const model::ChatSummary& chat, const std::optional<std::string>& conversation_id) const override;
  // The chat's "projectPath".
  std::optional<Path> project_folder(const model::ChatSummary& chat) const override;
  std::optional<std::string> chat_mode(const model::ChatSummary& chat) const override;
  Async<std::expected<json::Value, core::PhoneError>> new_chat_options(Path folder) const override;
  Async<std::expected<std::shared_ptr<TurnDriver>, i18n::Text>> start_turn(StartMode mode,
                                                                          Path folder) const override;

 protected:
  // "{agent} can't run chats on this Mac yet." with the display name.
  i18n::Text not_ready() const;
};

}  // namespace tovix::agents
