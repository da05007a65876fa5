#pragma once
// Claude Code as an agent: its constant answers, its install and sign-in state,
// and its status for the phone and the Mac status. The chat operations come
// with the Claude chat modules.
#include "agents/builtin.h"

namespace tovix::claude {

inline constexpr i18n::TextEntry T_CLAUDE_APP{
    "the Claude desktop app",
    "Claude 桌面 App",
    "Claude デスクトップアプリ",
    "Claude 데스크톱 앱"};
inline constexpr i18n::TextEntry T_NO_APP_TOOLS_TITLE{
    "No Claude app tools from your phone",
    "从手机使用时没有 Claude App 的工具",
    "スマートフォンからは Claude アプリのツールを使えません",
    "휴대폰에서는 Claude 앱 도구를 쓸 수 없습니다"};
inline constexpr i18n::TextEntry T_NO_APP_TOOLS_BODY{
    "From your phone, Claude works without the Claude app's own tools, such as other sessions and the browser.",
    "从手机使用时，Claude 不能使用 Claude App 自带的工具，例如其他会话和浏览器。",
    "スマートフォンからは、Claude は他のセッションやブラウザなど Claude アプリ独自のツールを使わずに動作します。",
    "휴대폰에서는 Claude가 다른 세션이나 브라우저 같은 Claude 앱 자체 도구 없이 작동합니다."};
inline constexpr i18n::TextEntry T_RENAME_IN_APP{
    "Rename it in the Claude app",
    "请在 Claude App 中重命名",
    "Claude アプリで名前を変更してください",
    "Claude 앱에서 이름을 바꾸세요"};
inline constexpr i18n::TextEntry T_CLAUDE_DECIDES{
    "Claude decides what needs your approval.",
    "由 Claude 决定哪些操作需要你批准。",
    "どの操作に承認が必要かは Claude が判断します。",
    "어떤 작업에 승인이 필요한지 Claude가 판단합니다."};

inline constexpr i18n::TextEntry T_NEW_CHAT_NOTE{
    "Chats started here appear in the Claude desktop app once you move them there (chat menu → Move to desktop).",
    "在这里开始的对话，移到 Claude 桌面 App 后会出现在那里（对话菜单 → 移到桌面）。",
    "ここで始めたチャットは、Claude デスクトップアプリに移すとそこに表示されます（チャットメニュー → デスクトップに移動）。",
    "여기에서 시작한 채팅은 Claude 데스크톱 앱으로 옮기면 그곳에 표시됩니다(채팅 메뉴 → 데스크톱으로 이동)."};

class ClaudeAgent final : public agents::BuiltinAgent {
 public:
  std::string id() const override { return "claude"; }
  std::string name() const override { return "Claude Code"; }
  i18n::Text app_text() const override;
  std::string short_name() const override { return "Claude"; }
  // "forkRunning" only from version 2.1.295 of the found program.
  std::vector<std::string> capabilities() const override;
  // Where the program came from ("PATH", "TOVIX_CLAUDE", "{} (desktop app)").
  std::optional<std::string> version() const override;
  // "claude", "claudeSignedIn", "claudeSignIn".
  json::Value sign_in_fields() const override;
  std::optional<json::Value> status_json() const override;
  agents::AgentStatus status() const override;
  std::string setup_url() const override;
  bool has_app_chats() const override { return true; }
  bool listed_when_missing() const override { return true; }
  std::chrono::seconds idle_timeout() const override { return std::chrono::seconds(600); }
  bool skip_elsewhere_watch() const override { return false; }
  // The desktop chats' note about the app's tools.
  std::optional<std::pair<i18n::Text, i18n::Text>> origin_note(const model::ChatSummary& chat) const override;
  // The live-session answers for $HOME/.claude (claude/live_cache.h): a
  // messaging socket, waiting for the user, the waiting chats (read afresh),
  // the holding app ("Claude" when none is known), the process start.
  bool live_state(const model::ChatSummary& chat) const override;
  bool is_live(const model::ChatSummary& chat) const override;
  agents::ChatIdSet live_sessions() const override;
  std::optional<std::string> holder_app(std::string_view chat_id) const override;
  // A one-shot `claude -p` run that passes the text on (claude/relay.h); the
  // images stay behind.
  Async<std::expected<void, i18n::Text>> send_to_holder(const model::ChatSummary& chat, std::string text,
                                                        std::vector<core::ImageArg> images,
                                                        agents::RelayNoteSender notes) const override;
  std::optional<std::int64_t> live_started_at(const model::ChatSummary& chat) const override;
  // list_claude_chats (claude/index.h).
  std::vector<model::ChatSummary> list_chats() const override;
  // From the live scan of $HOME/.claude (claude/open_chats.h).
  std::optional<agents::OpenChats> open_chats(const std::vector<model::ChatSummary>& chats,
                                              agents::ProcessSnapshot& processes) const override;
  std::uint8_t holder_state(const model::ChatSummary& chat) const override;
  // From the transcript: its last turn's state (cached), its messages (cached
  // read), a page before a message, one message's images.
  std::optional<bool> is_running(const model::ChatSummary& chat) const override;
  std::expected<agents::ChatHistory, i18n::Text> read_chat(const model::ChatSummary& chat) const override;
  std::expected<std::optional<agents::ChatHistory>, i18n::Text> older_messages(
      const model::ChatSummary& chat, std::string_view message_id) const override;
  std::expected<std::vector<core::ImageArg>, i18n::Text> find_message(const model::ChatSummary& chat,
                                                                    std::string_view message_id) const override;
  // claude/chat_folders.h.
  std::optional<Path> chat_folder(const model::ChatSummary& chat) const override;
  std::expected<agents::ForkPoint, agents::ForkPointError> running_turn_fork_point(
      const model::ChatSummary& chat, const std::optional<std::string>& conversation_id) const override;
  std::optional<Path> project_folder(const model::ChatSummary& chat) const override;
  std::optional<agents::Worktree> worktree(const model::ChatSummary& chat) const override;
  // The transcript's last permission mode.
  std::optional<std::string> chat_mode(const model::ChatSummary& chat) const override;
  std::string mode_name(int level) const override;
  std::optional<i18n::Text> mode_warning(std::string_view mode) const override;
  std::optional<i18n::Text> rename_blocker(const model::ChatSummary& chat) const override;
  // Claude Code's own list, asked once per run of the daemon (the first
  // success is kept), with "defaultModel", "defaultEffort" and "newChatNote".
  Async<std::expected<json::Value, core::PhoneError>> new_chat_options(Path folder) const override;
  // A short usage run (claude/usage_run.h).
  Async<std::expected<std::vector<model::UsageLimit>, std::string>> usage() const override;
  // Through the desktop app's resume link (claude/open_in_app.h).
  Async<std::expected<void, core::PhoneError>> open_on_mac(const model::ChatSummary& chat) const override;
  // A direct stream-json session (claude/launch.h).
  Async<std::expected<std::shared_ptr<agents::TurnDriver>, i18n::Text>> start_turn(agents::StartMode mode,
                                                                                  Path folder) const override;
  // Through a short-lived resumed session; failures with the code "unknown".
  Async<std::expected<void, core::PhoneError>> rename(const model::ChatSummary& chat, std::string title) const override;
};

const agents::AgentHandle& claude_agent();

}  // namespace tovix::claude
