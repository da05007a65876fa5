#pragma once
// A Codex chat open for the phone: one `codex app-server` child (JSON-RPC, one
// message a line, through transport/jsonrpc.h) holding one Codex thread, as
// the turn engine drives it.
//
// A turn: send() takes the settings set_permission_mode() left for it, sends
// "turn/start" with the message and waits until Codex reports "turn/completed"
// (through `turn_done`), the child's output ends, or the watcher gives up (the
// child exited, or 30 minutes passed without a line from it while no approval
// waited). Meanwhile the session's dispatcher task (codex/approvals.h) hands
// every notification to codex_handle_notification (codex/notifications.h),
// which puts the turn's events into `event_sink`, and every approval request
// to the phone.
//
// Ownership and threads: the session is shared by the live chat and any
// operation in flight; the dispatcher holds it weakly and ends once it is
// gone (its child then goes too: the client kills it, with its process group,
// when the last reference is dropped). The approval reply tasks hold the
// client and the pending-approvals counter, not the session. Every member
// function may be called from any task at once; coroutines resume on the
// caller's executor. Each guarded field sits behind a mutex of its own, held
// only for one read, insert or swap, never across a wait, never two at once
// (`registered_thread` takes the registry's lock after its own, see
// codex/threads.h).
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "agents/turn_driver.h"
#include "codex/threads.h"
#include "i18n/text.h"
#include "json/value.h"
#include "runtime/oneshot.h"
#include "transport/jsonrpc.h"

namespace tovix::codex {

inline constexpr i18n::TextEntry T_CODEX_STOPPED{
    "Codex stopped before the turn ended.",
    "Codex 在这一轮结束前停止了。",
    "ターンが終わる前に Codex が停止しました。",
    "턴이 끝나기 전에 Codex가 멈췄습니다."};
// {minutes}: how long Codex was silent.
inline constexpr i18n::TextEntry T_CODEX_SILENT{
    "Codex sent nothing for {minutes} minutes, so the turn was stopped.",
    "Codex 已有 {minutes} 分钟没有任何输出，所以这一轮已停止。",
    "Codex から {minutes} 分間何も届かなかったため、ターンを停止しました。",
    "Codex가 {minutes}분 동안 아무것도 보내지 않아 턴을 중지했습니다."};
inline constexpr i18n::TextEntry T_TURN_FAILED{
    "The turn failed.",
    "这一轮失败了。",
    "ターンが失敗しました。",
    "턴이 실패했습니다."};
// {mode}: the mode asked for.
inline constexpr i18n::TextEntry T_NO_SUCH_MODE{
    "Codex has no permission mode {mode}.",
    "Codex 没有权限模式 {mode}。",
    "Codex には権限モード {mode} がありません。",
    "Codex에는 권한 모드 {mode}이(가) 없습니다."};
inline constexpr i18n::TextEntry T_TURN_NOT_STARTED{
    "Codex hasn't started the turn yet. Try again.",
    "Codex 还没有开始这一轮。请再试一次。",
    "Codex はまだターンを始めていません。もう一度お試しください。",
    "Codex가 아직 턴을 시작하지 않았습니다. 다시 시도하세요."};

// Time limits of a session; the defaults are the product's, tests shorten them.
struct CodexLimits {
  using Duration = std::chrono::steady_clock::duration;
  Duration watchdog_tick = std::chrono::seconds(30);   // the turn watcher's checks
  Duration silence = std::chrono::seconds(1800);       // no line from Codex while no approval waits
  Duration close_grace = std::chrono::seconds(2);      // exit after end of input, then the group is killed
  Duration turn_id_wait = std::chrono::seconds(5);     // running_turn_id and interrupt: a turn id to appear
  Duration turn_id_poll = std::chrono::milliseconds(50);
  Duration thread_request = std::chrono::seconds(120);  // "thread/start", "thread/resume", "thread/fork"
};

// Model, effort and phone mode; none: not known (applied) or not asked for (pending).
struct CodexSettings {
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> mode;
};

// What ended a turn's wait: Codex's turn object, the end of the dispatcher
// (the waiter dropped), or the watcher's reason.
struct TurnClosed {};
using TurnWait = std::variant<json::Value, TurnClosed, i18n::Text>;

class CodexSession final : public agents::TurnDriver, public std::enable_shared_from_this<CodexSession> {
 public:
  CodexSession(std::shared_ptr<transport::JsonRpcClient> client, std::string command_label, CodexLimits limits);

  // ---- TurnDriver ----
  // The Codex thread id (empty until the opening knows it).
  std::string chat_id() const override;
  // The app-server child still runs and the session wasn't closed.
  bool is_open() const override;
  // The running turn's id, waited for up to 5 s while a send has no id yet.
  Async<std::optional<std::string>> running_turn_id() override;
  // Keeps the settings for the next turn; a mode outside the table fails.
  Async<std::expected<agents::AppliedSettings, i18n::Text>> set_permission_mode(agents::TurnSettings settings) override;
  Async<agents::TurnOutcome> send(agents::TurnInput input, agents::TurnEventSender events) override;
  // "turn/interrupt" of the running turn; nothing to do when no turn runs.
  // When Codex gives no turn id within 5 s, the app-server is shut down
  // (its process group killed) and the turn ends as cancelled.
  Async<std::expected<void, i18n::Text>> interrupt() override;
  // Shuts the app-server down (2 s for it to end, then its group is killed)
  // and releases the thread. Never fails.
  Async<void> close() override;
  std::string command_label() const override { return label; }

  // Sets the thread id (once the opening knows it) and registers it.
  void set_thread(const std::string& id);
  std::string thread() const;

  // ---- fixed ----
  const std::shared_ptr<transport::JsonRpcClient> client;
  const std::string label;  // "codex {version}"
  const CodexLimits limits;
  // Approval requests waiting for the phone; raised by the dispatcher, lowered
  // by each request's reply task.
  const std::shared_ptr<std::atomic<int>> pending_approvals = std::make_shared<std::atomic<int>>(0);

  RegisteredThread registered_thread;

  mutable std::mutex thread_mutex;
  std::string thread_id;  // empty until known
  std::mutex sink_mutex;
  std::optional<agents::TurnEventSender> event_sink;  // the running send's; none between turns
  std::mutex turn_id_mutex;
  std::optional<std::string> current_turn_id;
  std::mutex turn_done_mutex;
  std::optional<runtime::OneshotSender<json::Value>> turn_done;  // the running send's waiter
  std::mutex applied_mutex;
  CodexSettings applied;  // the thread's, then those of the last turn Codex ended
  std::mutex pending_mutex;
  CodexSettings pending;  // for the next "turn/start"
  std::mutex streamed_mutex;
  std::set<std::string> streamed_messages;  // agent-message item ids that came as deltas
  std::mutex started_mutex;
  std::set<std::string> started_tools;  // item ids whose tool event went out
  std::mutex file_changes_mutex;
  std::map<std::string, std::string> file_change_paths;  // file-change item id -> its paths joined by ", "

  std::atomic<bool> closed{false};
  // The interrupt gave up waiting for a turn id and ended the app-server: the
  // running send ends as "cancelled".
  std::atomic<bool> stopped_by_interrupt{false};
};

using CodexSessionHandle = std::shared_ptr<CodexSession>;

// The "turn/start" parameters: "threadId", "input" (image items, then the
// text item unless the text is empty and there are images), and the
// policies, "model" and "effort" of `settings` when given.
json::Value turn_start_params(const std::string& thread_id, const agents::TurnInput& input,
                              const CodexSettings& settings);

// Waits for the turn object through `done`, checking the child every tick
// (the first at once): an exited child gives T_CODEX_STOPPED, and a silence of
// the session's limit while no approval waits gives T_CODEX_SILENT.
boost::asio::awaitable<TurnWait> codex_turn_watcher(CodexSessionHandle session,
                                                    runtime::OneshotReceiver<json::Value> done);

}  // namespace tovix::codex
