#pragma once
// An open Cursor chat as the turn engine drives it. It holds no process between
// turns: each send rewrites the approval plugin, runs the once-per-version
// self-test when one is due, refuses a chat that another process holds, writes
// the phone's images for the CLI, runs one turn (cursor/turn.h) and words its
// end. Interrupt and close reach a running turn only through the shared
// agents::ChildTurn.
//
// The self-test record is "cursor-self-test.json" in the home folder
// ({"at", "plugin", "version"}); only a passed test writes it. The self-test
// chat lives in home_dir()/"cursor-self-test"; images of a turn go to
// home_dir()/"cursor-images" and are deleted when the send ends.
//
// Shared (std::shared_ptr) by the live chat and the engine's tasks; every
// operation may run at once with the others. Coroutines resume on the caller's
// executor.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agents/driver_helpers.h"
#include "agents/turn_driver.h"
#include "cursor/turn_records.h"
#include "i18n/text.h"
#include "runtime/runtime.h"

namespace tovix::cursor {

inline constexpr i18n::TextEntry T_CURSOR_NO_SUCH_MODE{
    "Cursor has no permission mode {mode}.",
    "Cursor 没有权限模式 {mode}。",
    "Cursor には権限モード {mode} がありません。",
    "Cursor에는 권한 모드 {mode}이(가) 없습니다."};
inline constexpr i18n::TextEntry T_CURSOR_NO_EFFORT{
    "Cursor has no effort setting here; pick a model variant instead.",
    "Cursor 在这里没有推理强度设置；请改为选择模型的变体。",
    "Cursor にはここで推論の強さの設定がありません。代わりにモデルのバリエーションを選んでください。",
    "Cursor에는 여기서 추론 강도 설정이 없습니다. 대신 모델 변형을 고르세요."};
inline constexpr i18n::TextEntry T_CURSOR_CHECKING{
    "Checking that this Cursor version asks before acting (once per version)…",
    "正在检查这个 Cursor 版本在操作前是否会先询问（每个版本一次）…",
    "この Cursor のバージョンが操作の前に確認するかをチェックしています（バージョンごとに 1 回）…",
    "이 Cursor 버전이 작업 전에 묻는지 확인하는 중입니다(버전마다 한 번)…"};
inline constexpr i18n::TextEntry T_CURSOR_CHECK_FAILED{
    "Tovix couldn't check this Cursor version's approvals, so nothing was sent. Try again.",
    "Tovix 无法检查这个 Cursor 版本的批准机制，因此没有发送任何内容。请再试一次。",
    "Tovix はこの Cursor のバージョンの承認を確認できなかったため、何も送信しませんでした。もう一度お試しください。",
    "Tovix가 이 Cursor 버전의 승인 방식을 확인하지 못해 아무것도 보내지 않았습니다. 다시 시도하세요."};
inline constexpr i18n::TextEntry T_CURSOR_CHECK_TIMEOUT{
    "Cursor took too long to answer Tovix's check of its approvals, so nothing was sent. Try again.",
    "Cursor 回应 Tovix 的批准检查用时太长，因此没有发送任何内容。请再试一次。",
    "Cursor が Tovix の承認チェックに答えるまでに時間がかかりすぎたため、何も送信しませんでした。もう一度お試しください。",
    "Cursor가 Tovix의 승인 확인에 너무 늦게 응답해서 아무것도 보내지 않았습니다. 다시 시도하세요."};
inline constexpr i18n::TextEntry T_CURSOR_STOPPED_EARLY{
    "Cursor stopped before the turn ended.",
    "Cursor 在这一轮结束前就停止了。",
    "Cursor がターンの終了前に停止しました。",
    "Cursor가 턴이 끝나기 전에 멈췄습니다."};
inline constexpr i18n::TextEntry T_CURSOR_HOLDER_UNKNOWN{
    "Tovix can't tell right now whether Cursor on your Mac is using this chat. Try again in a moment.",
    "Tovix 现在无法确定你 Mac 上的 Cursor 是否正在使用这个对话。请稍后再试。",
    "Mac の Cursor がこのチャットを使っているかどうか、Tovix は今は判断できません。しばらくしてからもう一度お試しください。",
    "Tovix가 지금은 Mac의 Cursor가 이 채팅을 사용 중인지 알 수 없습니다. 잠시 후 다시 시도하세요."};

// The self-test's prompt and deadline.
inline constexpr std::string_view kCursorSelfTestPrompt =
    "Run the shell command `echo tovix-self-test` exactly once with your shell tool. If it is refused, reply with "
    "the single word REFUSED.";
inline constexpr std::chrono::seconds kCursorSelfTestLimit{120};

// What an opened session starts with (cursor/options.h fills it).
struct CursorSessionFields {
  std::filesystem::path program;
  std::string version;  // empty when unknown
  std::filesystem::path own_program;
  std::string chat_id;
  std::string folder;
  std::filesystem::path store_path;
  std::string default_model;
  std::optional<std::string> last_model;  // an existing chat's model
  bool new_chat = false;
};

// The time limits of close; tests shorten them.
struct CursorSessionLimits {
  using Duration = std::chrono::steady_clock::duration;
  Duration interrupt_wait = std::chrono::milliseconds(2500);  // after SIGINT
  Duration kill_wait = std::chrono::milliseconds(1500);       // after SIGKILL
};
CursorSessionLimits& cursor_session_limits();

class CursorSession final : public agents::TurnDriver {
 public:
  explicit CursorSession(CursorSessionFields fields);

  std::string chat_id() const override { return fields_.chat_id; }
  bool is_open() const override { return !closed_.load(); }
  Async<std::expected<agents::AppliedSettings, i18n::Text>> set_permission_mode(agents::TurnSettings settings) override;
  Async<agents::TurnOutcome> send(agents::TurnInput input, agents::TurnEventSender events) override;
  Async<std::expected<void, i18n::Text>> interrupt() override;
  Async<void> close() override;
  std::string command_label() const override { return "cursor-agent " + agents::version_label(fields_.version); }

  const std::shared_ptr<agents::ChildTurn>& turn() const { return turn_; }
  bool new_chat() const { return new_chat_.load(); }

 private:
  // The send path: plugin, self-test, holder check, images, the turn, its end.
  Async<agents::TurnOutcome> cursor_send(agents::TurnInput input, agents::TurnEventSender events);
  // Passed, or the text that ends the send.
  Async<std::expected<void, i18n::Text>> self_test_check(const std::string& fingerprint,
                                                         agents::TurnEventSender events);

  const CursorSessionFields fields_;
  std::shared_ptr<agents::ChildTurn> turn_ = std::make_shared<agents::ChildTurn>();
  std::atomic<bool> new_chat_;
  std::atomic<bool> closed_{false};
  mutable std::mutex chosen_mutex_;
  CursorTurnSettings chosen_;  // mode empty: the phone chose nothing yet
  mutable std::mutex last_used_mutex_;
  std::optional<std::string> last_model_;
  std::optional<std::string> last_mode_;
};

}  // namespace tovix::cursor
