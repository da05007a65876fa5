#pragma once
// The Cursor CLI as an agent: its constant answers, its install and sign-in
// state, and its status for the phone and the Mac status. The chat operations
// come with the Cursor chat modules.
#include "agents/builtin.h"

namespace tovix::cursor {

inline constexpr i18n::TextEntry T_CURSOR_FULL_WARNING{
    "Runs commands and edits or deletes files without asking.",
    "不询问，直接运行命令、修改或删除文件。",
    "確認せずにコマンドを実行し、ファイルを編集・削除します。",
    "묻지 않고 명령을 실행하고 파일을 편집하거나 삭제합니다."};

class CursorAgent final : public agents::BuiltinAgent {
 public:
  std::string id() const override { return "cursor"; }
  std::string name() const override { return "Cursor"; }
  i18n::Text app_text() const override { return i18n::Text::from("Cursor"); }
  std::string short_name() const override { return "Cursor"; }
  std::vector<std::string> capabilities() const override { return {"images"}; }
  std::optional<std::string> version() const override;
  // "cursor", "cursorSignedIn", "cursorProblem".
  json::Value sign_in_fields() const override;
  // None while the version is unknown.
  std::optional<json::Value> status_json() const override;
  agents::AgentStatus status() const override;
  std::string setup_url() const override;
  bool has_app_chats() const override { return false; }
  bool listed_when_missing() const override { return false; }
  std::chrono::seconds idle_timeout() const override { return std::chrono::seconds(60); }
  // The turn runner watches for itself.
  bool skip_elsewhere_watch() const override { return true; }
  std::optional<std::string> holder_app(std::string_view) const override { return std::string("Cursor"); }
  std::string mode_name(int level) const override;
  std::optional<i18n::Text> mode_warning(std::string_view mode) const override;
  std::optional<i18n::Text> rename_blocker(const model::ChatSummary& chat) const override;
};

const agents::AgentHandle& cursor_agent();

}  // namespace tovix::cursor
