#pragma once
// An open Antigravity chat as the turn engine drives it. It holds no process
// between turns: each send installs the hook file, runs the self-test when one
// is due, checks that no terminal holds the chat, runs one `agy` turn
// (antigravity/turn.h) and judges its outcome. Interrupt and close reach a
// running turn only through the shared agents::ChildTurn.
//
// Shared (std::shared_ptr) by the live chat and the engine's tasks; every
// operation may run at once with the others. Each settings field has its own
// mutex, held only to copy or replace it. Coroutines resume on the caller's
// executor.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agents/driver_helpers.h"
#include "agents/turn_driver.h"
#include "antigravity/refusal.h"
#include "antigravity/turn.h"

namespace tovix::antigravity {

inline constexpr i18n::TextEntry T_AGY_NO_PHOTOS{
    "Antigravity can't take photos from the phone yet. Send the message without them.",
    "Antigravity 暂时还不能接收来自手机的照片。请不带照片发送这条消息。",
    "Antigravity はまだスマートフォンからの写真を受け取れません。写真なしでメッセージを送信してください。",
    "Antigravity는 아직 휴대폰의 사진을 받을 수 없습니다. 사진 없이 메시지를 보내세요."};
inline constexpr i18n::TextEntry T_AGY_HOOKS_NOT_WRITTEN{
    "Tovix couldn't write its Antigravity hooks: {error}",
    "Tovix 无法写入它的 Antigravity 钩子：{error}",
    "Tovix は Antigravity のフックを書き込めませんでした: {error}",
    "Tovix가 Antigravity 훅을 쓰지 못했습니다: {error}"};
inline constexpr i18n::TextEntry T_AGY_HOLDER_UNKNOWN{
    "Tovix can't tell right now whether Antigravity on your Mac is using this chat. Try again in a moment.",
    "Tovix 现在无法确定你 Mac 上的 Antigravity 是否正在使用这个对话。请稍后再试。",
    "Mac の Antigravity がこのチャットを使っているかどうか、Tovix は今は判断できません。しばらくしてからもう一度お試しください。",
    "Tovix가 지금은 Mac의 Antigravity가 이 채팅을 사용 중인지 알 수 없습니다. 잠시 후 다시 시도하세요."};
inline constexpr i18n::TextEntry T_AGY_NO_SUCH_MODE{
    "Antigravity has no permission mode {mode}.",
    "Antigravity 没有权限模式 {mode}。",
    "Antigravity には権限モード {mode} がありません。",
    "Antigravity에는 권한 모드 {mode}이(가) 없습니다."};

// What an opened session starts with.
struct AntigravitySessionFields {
  AntigravityInstall install;
  std::string conversation_id;
  std::string folder;
  std::string default_model;  // empty when the options named none
  std::optional<std::string> default_effort;
  std::map<std::string, std::vector<std::string>> model_efforts;  // model id → its effort words
  std::optional<std::string> last_model;  // an existing chat's model
};

// The time limits of close; tests shorten them.
struct SessionLimits {
  using Duration = std::chrono::steady_clock::duration;
  Duration interrupt_wait = std::chrono::milliseconds(2500);  // after SIGINT
  Duration kill_wait = std::chrono::milliseconds(1500);       // after SIGKILL
};
SessionLimits& session_limits();

class AntigravitySession final : public agents::TurnDriver {
 public:
  explicit AntigravitySession(AntigravitySessionFields fields);

  std::string chat_id() const override { return fields_.conversation_id; }
  bool is_open() const override { return !closed_.load(); }
  bool is_busy() const override { return false; }
  Async<std::expected<agents::AppliedSettings, i18n::Text>> set_permission_mode(agents::TurnSettings settings) override;
  Async<agents::TurnOutcome> send(agents::TurnInput input, agents::TurnEventSender events) override;
  Async<std::expected<void, i18n::Text>> interrupt() override;
  Async<void> close() override;
  std::string command_label() const override { return "agy " + agents::version_label(fields_.install.version); }

  const std::shared_ptr<agents::ChildTurn>& turn_state() const { return state_; }
  // The settings the next turn runs with.
  AntigravityTurnSettings next_turn_settings() const;

 private:
  Async<agents::TurnOutcome> run_send(agents::TurnInput input, agents::TurnEventSender events);

  const AntigravitySessionFields fields_;
  const std::string model_argument_;  // of the defaults
  std::shared_ptr<agents::ChildTurn> state_ = std::make_shared<agents::ChildTurn>();
  std::atomic<bool> closed_{false};
  mutable std::mutex pending_mutex_;
  AntigravityTurnSettings pending_;  // mode empty: none was set
  mutable std::mutex last_model_mutex_;
  std::optional<std::string> last_model_;
  mutable std::mutex last_effort_mutex_;
  std::optional<std::string> last_effort_;
};

}  // namespace tovix::antigravity
