#pragma once
// A custom agent as an agent: one object per stored `Settings` record (and one
// per Claude launch setting), answering the agent operations with the Claude
// agent's workers run with its own program, arguments, environment and config
// folder (its data folder).
//
// Lifetime: objects are shared and never dropped by the store; an edit makes a
// new object, a removal marks the old one, and whoever holds one (a chat
// session, a request) keeps using it. Every operation may run on any thread;
// the caches carry their own locks, none held across a wait.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "agents/agent.h"
#include "claude/launch_settings.h"
#include "custom/check.h"
#include "custom/settings.h"
#include "runtime/mutex.h"

namespace tovix::custom {

// {agent}: the agent's name.
inline constexpr i18n::TextEntry T_CUSTOM_REMOVED{
    "{agent} was removed from your Mac.",
    "{agent} 已从你的 Mac 上移除。",
    "{agent} は Mac から削除されました。",
    "{agent}이(가) Mac에서 제거되었습니다."};
inline constexpr i18n::TextEntry T_CUSTOM_COMMAND_GONE{
    "The command of {agent} isn't on your Mac anymore. Edit it in Tovix's menu bar app on your Mac.",
    "你的 Mac 上已经没有 {agent} 的命令了。请在 Mac 上 Tovix 的菜单栏 App 中编辑它。",
    "{agent} のコマンドが Mac にもうありません。Mac の Tovix メニューバーアプリで編集してください。",
    "{agent}의 명령이 더 이상 Mac에 없습니다. Mac의 Tovix 메뉴 막대 앱에서 편집하세요."};
// {agent}: the agent's name; {error}: why the start failed.
inline constexpr i18n::TextEntry T_CUSTOM_FAILED_TO_START{
    "{agent} on your Mac failed to start: {error}",
    "你 Mac 上的 {agent} 启动失败：{error}",
    "Mac の {agent} を起動できませんでした: {error}",
    "Mac의 {agent}을(를) 시작하지 못했습니다: {error}"};

// A failed start counts for this long in the status.
inline constexpr std::chrono::seconds kStartFailureMemory{120};

class CustomAgent final : public claude::EngineAgent {
 public:
  explicit CustomAgent(Settings settings);
  static std::shared_ptr<CustomAgent> make(Settings settings) { return std::make_shared<CustomAgent>(std::move(settings)); }

  const Settings& settings() const { return settings_; }
  const claude::ClaudeEngine& engine() const override { return *engine_; }
  const std::string& engine_command() const override { return settings_.command; }

  // Set once by a removal; turns are refused from then on.
  void mark_removed() const { removed_.store(true); }
  bool removed() const { return removed_.load(); }

  // The program file is an executable regular file.
  bool program_present() const override;
  // The version text: none without the program, else the cached probe
  // ("unknown" while none is known).
  std::optional<std::string> engine_version() const override;
  // The cached version as probed (may start a probe).
  std::optional<std::string> cached_version() const override;
  // The sign-in state under "custom-agent:{id}" (may start a probe).
  std::uint8_t engine_sign_in_state() const;
  // true / false / none (no program, or not known).
  std::optional<bool> engine_program_state() const override;
  // The last failed start's text while it is less than 120 s old.
  std::optional<i18n::Text> recent_start_failure() const override;
  agents::AgentStatus engine_status() const override;
  // Forgets the version probe's file time and failed mark, and the last failed start.
  void reset_caches() const;

  std::string id() const override { return *id_; }
  std::string name() const override { return *name_; }
  std::optional<std::string> base() const override { return "claude"; }
  i18n::Text app_text() const override { return i18n::Text::from(*name_); }
  std::string short_name() const override { return *name_; }
  // "images", "usage", "fork", ["forkRunning",] "sendToHolder".
  std::vector<std::string> capabilities() const override;
  std::optional<std::string> version() const override { return engine_version(); }
  json::Value sign_in_fields() const override { return json::Value::object(); }
  std::optional<json::Value> status_json() const override;
  agents::AgentStatus status() const override { return engine_status(); }
  std::string setup_url() const override { return ""; }
  bool has_app_chats() const override { return false; }
  bool listed_when_missing() const override { return true; }
  std::chrono::seconds idle_timeout() const override { return std::chrono::seconds(600); }
  bool skip_elsewhere_watch() const override { return false; }
  bool live_state(const model::ChatSummary& chat) const override;
  bool is_live(const model::ChatSummary& chat) const override;
  // Read within 0.5 s; none while an earlier read of the folder is stuck.
  agents::ChatIdSet live_sessions() const override;
  std::optional<std::string> holder_app(std::string_view chat_id) const override;
  // The relay run into the desktop app's chat, with this agent's program.
  Async<std::expected<void, i18n::Text>> send_to_holder(const model::ChatSummary& chat, std::string text,
                                                        std::vector<core::ImageArg> images,
                                                        agents::RelayNoteSender notes) const override;
  std::optional<std::int64_t> live_started_at(const model::ChatSummary& chat) const override;
  // Read within 10 s, else the last list read.
  std::vector<model::ChatSummary> list_chats() const override;
  std::optional<agents::OpenChats> open_chats(const std::vector<model::ChatSummary>& chats,
                                      agents::ProcessSnapshot& processes) const override;
  std::uint8_t holder_state(const model::ChatSummary& chat) const override;
  std::optional<bool> is_running(const model::ChatSummary& chat) const override;
  std::expected<agents::ChatHistory, i18n::Text> read_chat(const model::ChatSummary& chat) const override;
  std::expected<std::optional<agents::ChatHistory>, i18n::Text> older_messages(const model::ChatSummary& chat,
                                                                     std::string_view message_id) const override;
  std::expected<std::vector<core::ImageArg>, i18n::Text> find_message(const model::ChatSummary& chat,
                                                                    std::string_view message_id) const override;
  std::optional<Path> chat_folder(const model::ChatSummary& chat) const override;
  std::expected<agents::ForkPoint, agents::ForkPointError> running_turn_fork_point(
      const model::ChatSummary& chat, const std::optional<std::string>& conversation_id) const override;
  std::optional<Path> project_folder(const model::ChatSummary& chat) const override;
  std::optional<agents::Worktree> worktree(const model::ChatSummary& chat) const override;
  std::optional<std::string> chat_mode(const model::ChatSummary& chat) const override;
  std::string mode_name(int level) const override;
  std::optional<i18n::Text> mode_warning(std::string_view mode) const override;
  // A short usage run with this agent's program.
  Async<std::expected<std::vector<model::UsageLimit>, std::string>> usage() const override;
  // Read once per object, with "default" as default model and effort.
  Async<std::expected<json::Value, core::PhoneError>> new_chat_options(Path folder) const override;
  Async<std::expected<std::shared_ptr<agents::TurnDriver>, i18n::Text>> start_turn(agents::StartMode mode,
                                                                          Path folder) const override;
  std::optional<i18n::Text> rename_blocker(const model::ChatSummary&) const override { return std::nullopt; }
  Async<std::expected<void, core::PhoneError>> rename(const model::ChatSummary& chat, std::string title) const override;

 private:
  std::filesystem::path data_folder() const { return settings_.data_folder; }

  Settings settings_;
  std::shared_ptr<const claude::ClaudeEngine> engine_;
  const std::string* id_;
  const std::string* name_;
  std::shared_ptr<VersionCache> version_cache_;
  mutable std::atomic<bool> removed_{false};
  mutable std::mutex start_failure_mutex_;
  mutable std::optional<std::pair<std::chrono::steady_clock::time_point, i18n::Text>> start_failure_;
  mutable std::mutex chat_cache_mutex_;
  mutable std::shared_ptr<const std::vector<model::ChatSummary>> chat_cache_;
  mutable runtime::Mutex<std::optional<json::Value>> options_cache_;
};

// The sign-in cache key of a custom agent or the launch agent.
std::string custom_sign_in_key(std::string_view id);

}  // namespace tovix::custom
