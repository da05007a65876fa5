#pragma once
// Codex as an agent: its constant answers, its install and sign-in state, its
// status for the phone and the Mac status, and its chats, read from Codex's own
// files: the state database (codex/index.h), the lock files (codex/in_use.h)
// and the rollouts (codex/history.h, codex/turn_state.h, codex/messages.h).
// Phone turns run in an app-server session (codex/app_server.h,
// codex/session.h); usage, renaming, new-chat options and opening a chat in
// the Codex app are codex/app_requests.h.
#include "agents/builtin.h"

namespace tovix::codex {

inline constexpr i18n::TextEntry T_FULL_ACCESS_WARNING{
    "Runs commands and edits files without asking, with network access.",
    "不询问，直接运行命令和改文件，可联网。",
    "確認せずにコマンドを実行し、ファイルを編集します。ネットにも接続します。",
    "묻지 않고 명령을 실행하고 파일을 편집하며, 네트워크도 씁니다."};

class CodexAgent final : public agents::BuiltinAgent {
 public:
  std::string id() const override { return "codex"; }
  std::string name() const override { return "Codex"; }
  i18n::Text app_text() const override { return i18n::Text::from("Codex"); }
  std::string short_name() const override { return "Codex"; }
  // "forkRunning" only from version 0.145.0.
  std::vector<std::string> capabilities() const override;
  std::optional<std::string> version() const override;
  // "codex", "codexSignedIn".
  json::Value sign_in_fields() const override;
  std::optional<json::Value> status_json() const override;
  agents::AgentStatus status() const override;
  std::string setup_url() const override;
  bool has_app_chats() const override { return true; }
  bool listed_when_missing() const override { return true; }
  std::chrono::seconds idle_timeout() const override { return std::chrono::seconds(60); }
  bool skip_elsewhere_watch() const override { return false; }
  // Recorded by the last in-use check that asked about the chat.
  std::optional<std::string> holder_app(std::string_view chat_id) const override;
  std::vector<model::ChatSummary> list_chats() const override;
  std::optional<agents::OpenChats> open_chats(const std::vector<model::ChatSummary>& chats,
                                              agents::ProcessSnapshot& processes) const override;
  std::uint8_t holder_state(const model::ChatSummary& chat) const override;
  // From the chat's rollout (its store path).
  std::optional<bool> is_running(const model::ChatSummary& chat) const override;
  std::expected<agents::ChatHistory, i18n::Text> read_chat(const model::ChatSummary& chat) const override;
  std::expected<std::optional<agents::ChatHistory>, i18n::Text> older_messages(
      const model::ChatSummary& chat, std::string_view message_id) const override;
  std::expected<std::vector<core::ImageArg>, i18n::Text> find_message(const model::ChatSummary& chat,
                                                                    std::string_view message_id) const override;
  std::expected<agents::ForkPoint, agents::ForkPointError> running_turn_fork_point(
      const model::ChatSummary& chat, const std::optional<std::string>& turn_id) const override;
  // The thread's recorded branch; linked when the chat works under
  // {CODEX_HOME}/worktrees.
  std::optional<agents::Worktree> worktree(const model::ChatSummary& chat) const override;
  // The thread's stored approval and sandbox policies as a phone mode.
  std::optional<std::string> chat_mode(const model::ChatSummary& chat) const override;
  std::string mode_name(int level) const override;
  std::optional<i18n::Text> mode_warning(std::string_view mode) const override;
  // Models, efforts and modes from a short-lived app-server (codex/app_requests.h).
  Async<std::expected<json::Value, core::PhoneError>> new_chat_options(Path folder) const override;
  Async<std::expected<std::vector<model::UsageLimit>, std::string>> usage() const override;
  // The Codex app's link to the thread, then its lock (codex/app_requests.h).
  Async<std::expected<void, core::PhoneError>> open_on_mac(const model::ChatSummary& chat) const override;
  // An app-server session (codex/app_server.h).
  Async<std::expected<std::shared_ptr<agents::TurnDriver>, i18n::Text>> start_turn(agents::StartMode mode,
                                                                                  Path folder) const override;
  std::optional<i18n::Text> rename_blocker(const model::ChatSummary& chat) const override;
  Async<std::expected<void, core::PhoneError>> rename(const model::ChatSummary& chat, std::string title) const override;
};

const agents::AgentHandle& codex_agent();

}  // namespace tovix::codex
