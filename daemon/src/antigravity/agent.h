#pragma once
// The Antigravity CLI as an agent: its constant answers, its install, sign-in
// and Gemini-key state, its status for the phone and the Mac status, and its
// chats, read from the CLI's own files: the summaries database
// (antigravity/index.h), the transcripts (antigravity/transcript.h) and the
// presence locks (antigravity/live.h).
#include "agents/builtin.h"

namespace tovix::antigravity {

inline constexpr i18n::TextEntry T_GEMINI_KEY_MISSING{
    "Antigravity on your Mac uses a Gemini API key, but Tovix can't find GEMINI_API_KEY. Export it in your shell's startup file, then try again.",
    "你的 Mac 上的 Antigravity 使用 Gemini API 密钥，但 Tovix 找不到 GEMINI_API_KEY。请在 shell 的启动文件中导出它，然后重试。",
    "Mac の Antigravity は Gemini API キーを使いますが、Tovix は GEMINI_API_KEY を見つけられません。シェルの起動ファイルでエクスポートしてから、もう一度お試しください。",
    "Mac의 Antigravity는 Gemini API 키를 사용하지만 Tovix가 GEMINI_API_KEY를 찾을 수 없습니다. 셸 시작 파일에서 내보낸 뒤 다시 시도하세요."};

class AntigravityAgent final : public agents::BuiltinAgent {
 public:
  std::string id() const override { return "antigravity"; }
  std::string name() const override { return "Antigravity"; }
  i18n::Text app_text() const override { return i18n::Text::from("Antigravity"); }
  std::string short_name() const override { return "Antigravity"; }
  std::vector<std::string> capabilities() const override { return {}; }
  std::optional<std::string> version() const override;
  // "antigravity", "antigravitySignedIn", "antigravityProblem".
  json::Value sign_in_fields() const override;
  // None while the version is unknown.
  std::optional<json::Value> status_json() const override;
  agents::AgentStatus status() const override;
  std::string setup_url() const override;
  // Captures the login shell's environment again when the Gemini key is missing.
  void warm_up() const override;
  bool has_app_chats() const override { return false; }
  bool listed_when_missing() const override { return false; }
  std::chrono::seconds idle_timeout() const override { return std::chrono::seconds(60); }
  bool skip_elsewhere_watch() const override { return false; }
  std::optional<std::string> holder_app(std::string_view) const override { return std::string("Antigravity"); }
  // None while `agy` isn't found.
  std::vector<model::ChatSummary> list_chats() const override;
  // The asked conversations whose presence file another process locks.
  std::optional<agents::OpenChats> open_chats(const std::vector<model::ChatSummary>& chats,
                                              agents::ProcessSnapshot& processes) const override;
  std::uint8_t holder_state(const model::ChatSummary& chat) const override;
  // Running only while the database says so and the CLI holds the presence lock.
  std::optional<bool> is_running(const model::ChatSummary& chat) const override;
  std::expected<agents::ChatHistory, i18n::Text> read_chat(const model::ChatSummary& chat) const override;
  std::expected<std::optional<agents::ChatHistory>, i18n::Text> older_messages(
      const model::ChatSummary& chat, std::string_view message_id) const override;
  std::expected<std::vector<core::ImageArg>, i18n::Text> find_message(const model::ChatSummary& chat,
                                                                    std::string_view message_id) const override;
  std::string mode_name(int level) const override;
  std::optional<i18n::Text> mode_warning(std::string_view mode) const override;
  std::optional<i18n::Text> rename_blocker(const model::ChatSummary& chat) const override;
  // The models `agy models` lists, their efforts and the three modes.
  Async<std::expected<json::Value, core::PhoneError>> new_chat_options(Path folder) const override;
  // A session for a new or continued chat; forks are refused.
  Async<std::expected<std::shared_ptr<agents::TurnDriver>, i18n::Text>> start_turn(agents::StartMode mode,
                                                                                  Path folder) const override;
};

const agents::AgentHandle& antigravity_agent();

}  // namespace tovix::antigravity
