#pragma once
// The Cursor CLI as an agent: its constant answers, its install and sign-in
// state, its status for the phone and the Mac status, and its chats, read from
// the CLI's own folders (cursor/index.h) and stores (cursor/store.h,
// cursor/messages.h), with the chats open on the Mac from `ps` and `lsof`
// (cursor/live.h).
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
  // Empty when the Cursor CLI isn't found.
  std::vector<model::ChatSummary> list_chats() const override;
  std::optional<agents::OpenChats> open_chats(const std::vector<model::ChatSummary>& chats,
                                              agents::ProcessSnapshot& processes) const override;
  // From a fresh process listing.
  std::uint8_t holder_state(const model::ChatSummary& chat) const override;
  // The chat's store ("store_path") is read afresh by each of these.
  std::optional<bool> is_running(const model::ChatSummary& chat) const override;
  std::expected<agents::ChatHistory, i18n::Text> read_chat(const model::ChatSummary& chat) const override;
  std::expected<std::optional<agents::ChatHistory>, i18n::Text> older_messages(
      const model::ChatSummary& chat, std::string_view message_id) const override;
  std::expected<std::vector<core::ImageArg>, i18n::Text> find_message(const model::ChatSummary& chat,
                                                                    std::string_view message_id) const override;
  // "full" when the store's meta says "isRunEverything": true, else "ask";
  // none when the meta can't be read.
  std::optional<std::string> chat_mode(const model::ChatSummary& chat) const override;
  std::string mode_name(int level) const override;
  std::optional<i18n::Text> mode_warning(std::string_view mode) const override;
  std::optional<i18n::Text> rename_blocker(const model::ChatSummary& chat) const override;
  // The models `cursor-agent models` lists and the three modes (cursor/options.h).
  Async<std::expected<json::Value, core::PhoneError>> new_chat_options(Path folder) const override;
  // A CursorSession (cursor/session.h); forks are refused.
  Async<std::expected<std::shared_ptr<agents::TurnDriver>, i18n::Text>> start_turn(agents::StartMode mode,
                                                                                  Path folder) const override;
};

const agents::AgentHandle& cursor_agent();

}  // namespace tovix::cursor
