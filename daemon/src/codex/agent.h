#pragma once
// Codex as an agent: its constant answers, its install and sign-in state, and
// its status for the phone and the Mac status. The chat operations come with
// the Codex chat modules.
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
  std::optional<std::string> holder_app(std::string_view chat_id) const override;
  std::string mode_name(int level) const override;
  std::optional<i18n::Text> mode_warning(std::string_view mode) const override;
  std::optional<i18n::Text> rename_blocker(const model::ChatSummary& chat) const override;
};

const agents::AgentHandle& codex_agent();

}  // namespace tovix::codex
