#pragma once
// A direct Claude Code session: one `claude` process in stream-json mode, and
// everything the daemon knows about it. The launch (claude/launch.h) creates
// it; the turn engine drives it as a TurnDriver; the output handler
// (claude/output.h) and the permission answers (claude/permission_ask.h)
// update it from Claude Code's output.
//
// Writing to Claude Code: every line is one compact JSON object and "\n",
// written whole under the session's stdin lock within 10 s (a stuck child is
// killed: "Claude Code stopped responding."). Control requests carry
// "tovix-{n}" ids from a per-session counter starting at 1; their waiter is
// registered before the line goes out, and an answer is awaited at most 30 s
// (then the child is killed: "Claude Code didn't answer in time.").
//
// Ownership and threads: the session is shared (std::shared_ptr) by the live
// chat, its standard-output task, one task per open permission question and
// any running operation; it lives as long as its last holder. Every member
// function may be called from any task at once. The coroutines resume on the
// caller's executor. Locks: `stdin_lock` and `child_lock` are async locks held
// across waits (one line's write; signalling, waiting for and reaping the
// child), never with another lock held; every other field sits behind a short
// plain lock held only to copy, replace or take a value; `tasks_mutex` (the
// background tasks and the monitor ids) is the only one the output handler
// holds around a multi-step update.
//
// Process ends: close() lets a line being written finish, closes Claude Code's
// standard input (it ends its session at end of input), waits up to 3 s for it
// to exit and kills it otherwise; then the process group it leads gets SIGTERM
// and, 1 s later if anything of it is left, SIGKILL. The group is always
// signalled while its leader is still unreaped, so its id can't have passed to
// another process; the leader is reaped last, under `child_lock`.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "agents/turn_driver.h"
#include "model/model.h"
#include "i18n/text.h"
#include "json/value.h"
#include "platform/process.h"
#include "runtime/mutex.h"
#include "runtime/oneshot.h"

namespace tovix::claude {

inline constexpr i18n::TextEntry T_CLAUDE_STOPPED{
    "Claude Code stopped.",
    "Claude Code 已停止。",
    "Claude Code が停止しました。",
    "Claude Code가 중지되었습니다."};
inline constexpr i18n::TextEntry T_CLAUDE_STOPPED_RESPONDING{
    "Claude Code stopped responding.",
    "Claude Code 没有响应了。",
    "Claude Code が応答しなくなりました。",
    "Claude Code가 응답하지 않습니다."};
inline constexpr i18n::TextEntry T_CLAUDE_NO_ANSWER{
    "Claude Code didn't answer in time.",
    "Claude Code 没有及时回应。",
    "Claude Code が時間内に応答しませんでした。",
    "Claude Code가 제때 응답하지 않았습니다."};
inline constexpr i18n::TextEntry T_CLAUDE_REFUSED{
    "Claude Code refused the request.",
    "Claude Code 拒绝了这个请求。",
    "Claude Code がリクエストを拒否しました。",
    "Claude Code가 요청을 거부했습니다."};
// {model}, {error}: the model asked for, and Claude Code's answer.
inline constexpr i18n::TextEntry T_MODEL_NOT_SET{
    "Couldn't set the model to {model}: {error}",
    "无法把模型设为 {model}：{error}",
    "モデルを {model} に設定できませんでした: {error}",
    "모델을 {model}(으)로 설정할 수 없습니다: {error}"};
inline constexpr i18n::TextEntry T_NO_EFFORT_SETTING{
    "This model has no effort setting.",
    "这个模型没有思考强度设置。",
    "このモデルには推論レベルの設定がありません。",
    "이 모델에는 노력 수준 설정이 없습니다."};
// {effort}, {error}.
inline constexpr i18n::TextEntry T_EFFORT_NOT_SET{
    "Couldn't set the effort to {effort}: {error}",
    "无法把思考强度设为 {effort}：{error}",
    "推論レベルを {effort} に設定できませんでした: {error}",
    "노력 수준을 {effort}(으)로 설정할 수 없습니다: {error}"};
// {mode}, {error}.
inline constexpr i18n::TextEntry T_MODE_NOT_SET{
    "Couldn't set the permission mode to {mode}: {error}",
    "无法把权限模式设为 {mode}：{error}",
    "権限モードを {mode} に設定できませんでした: {error}",
    "권한 모드를 {mode}(으)로 설정할 수 없습니다: {error}"};
// {mode}: the mode now in force; {original}: the one Claude Code reported.
inline constexpr i18n::TextEntry T_MODE_FROM_PHONE{
    "Mode {mode} from the phone (the chat had {original}).",
    "使用手机上的模式 {mode}（这个对话原来是 {original}）。",
    "スマートフォンのモード {mode} を使います（このチャットは {original} でした）。",
    "휴대폰의 모드 {mode}을(를) 사용합니다(이 채팅은 {original}이었습니다)."};

// Time limits of a direct session; the defaults are the product's, tests
// shorten them.
struct DirectLimits {
  using Duration = std::chrono::steady_clock::duration;
  Duration line_write = std::chrono::seconds(10);       // one line, lock wait included
  Duration control_answer = std::chrono::seconds(30);   // a control request's answer
  Duration close_stdin_wait = std::chrono::seconds(1);  // close(): a line being written
  Duration close_exit_wait = std::chrono::seconds(3);   // close(): exit after end of input
  Duration group_term_grace = std::chrono::seconds(1);  // SIGTERM to SIGKILL of the group
  Duration fork_rename = std::chrono::seconds(30);      // the launch's fork rename turn
};

// The phone turn in flight.
struct PendingTurn {
  std::string uuid;  // the "uuid" of the user message that started it
  runtime::OneshotSender<agents::TurnOutcome> outcome;
  bool acknowledged = false;  // Claude Code has taken the message up
};

// One of Claude Code's background tasks as the session's output reported it.
struct BackgroundTaskEntry {
  model::Task task;  // "command" always absent; "startedAt" when first seen
  std::chrono::steady_clock::time_point created;
  bool ambient = false;  // Claude Code's own work: left out of background_tasks()
};

// What the process runs with, as far as the daemon knows; none: unknown.
struct SessionSettings {
  std::optional<std::string> mode;
  std::optional<std::string> model;
  std::optional<std::string> effort;
};

// The answer to one control request: the "response" value, or the error text.
// (A record rather than an expected, which g++ 12 warns about falsely when a
// json value is moved through the one-shot channel.)
struct ControlAnswer {
  bool failed = false;
  json::Value value;
  i18n::Text error;
};

class DirectSession final : public agents::TurnDriver, public std::enable_shared_from_this<DirectSession> {
 public:
  using Descriptor = boost::asio::posix::stream_descriptor;

  // `stdin_pipe` must be non-blocking. `executor` runs the session's own tasks
  // (permission answers). `process_group`: the group the child leads, if any.
  DirectSession(std::string session_id, std::string command_label, platform::Child child, Descriptor stdin_pipe,
                std::optional<pid_t> process_group, boost::asio::any_io_executor executor, DirectLimits limits);
  // A child still unreaped is killed with its group (no task holds the session
  // any more, so nothing else can reap it meanwhile).
  ~DirectSession() override;

  // ---- TurnDriver ----
  std::string chat_id() const override { return session_id; }
  bool is_open() const override { return open.load(); }
  // A turn runs in the process, whoever started it.
  bool is_busy() const override { return open.load() && busy.load(); }
  // A "result" came since the last call while no phone turn waited.
  bool take_store_written() override { return unclaimed_result.exchange(false); }
  std::optional<Instant> newest_task_started_at() const override;
  // Closed: an empty list. Open: the tasks that aren't ambient, by start, then id.
  std::optional<std::vector<model::Task>> background_tasks() const override;
  std::optional<Instant> last_activity_at() const override;
  std::optional<std::string> prompt_suggestion() const override;
  // Model, effort and mode in that order, each only when it changes; model and
  // effort failures become notes, a mode failure fails the whole call.
  Async<std::expected<agents::AppliedSettings, i18n::Text>> set_permission_mode(agents::TurnSettings settings) override;
  Async<agents::TurnOutcome> send(agents::TurnInput input, agents::TurnEventSender events) override;
  Async<std::expected<void, i18n::Text>> interrupt() override;
  Async<void> close() override;
  // SIGSTOPs Claude Code, kills every process its tools started, then kills it.
  Async<void> yield_chat() override;
  std::string command_label() const override { return label; }

  // Writes a user-message turn with `content` (blocks, or a plain string) and
  // waits for its outcome; with `events` the turn's events go there. With a
  // `limit`, a turn that hasn't ended by then is dropped (none).
  Async<std::optional<agents::TurnOutcome>> run_user_turn(json::Value content,
                                                          std::optional<agents::TurnEventSender> events,
                                                          std::optional<std::chrono::steady_clock::duration> limit);

  // ---- fixed ----
  const std::string session_id;
  const std::string label;  // "claude {program label}"
  const std::optional<pid_t> process_group;
  const boost::asio::any_io_executor executor;
  const DirectLimits limits;

  // ---- async locks ----
  runtime::AsyncMutex stdin_lock;
  std::optional<Descriptor> stdin_pipe;  // guarded by stdin_lock; none once closed
  runtime::AsyncMutex child_lock;
  platform::Child child;      // signalled and reaped under child_lock
  bool child_reaped = false;  // guarded by child_lock

  // ---- plain locks ----
  mutable std::mutex requests_mutex;
  std::map<std::string, runtime::OneshotSender<ControlAnswer>> pending_requests;  // by request id
  mutable std::mutex turn_events_mutex;
  std::optional<agents::TurnEventSender> turn_events;  // the phone turn's events; none between turns
  mutable std::mutex pending_turn_mutex;
  std::optional<PendingTurn> pending_turn;
  mutable std::mutex tasks_mutex;
  std::map<std::string, BackgroundTaskEntry> tasks;  // by task id; guarded by tasks_mutex
  std::set<std::string> monitor_tool_uses;           // Monitor tool-use ids; tasks_mutex
  std::set<std::string> monitor_tasks;               // task ids of monitors; tasks_mutex
  mutable std::mutex state_mutex;                    // the five fields below
  std::optional<Instant> last_activity;              // last "result" or task change
  std::vector<json::Value> models;                   // "models" of the initialize answer
  SessionSettings settings;
  std::optional<std::string> permission_mode;  // as Claude Code last reported it; taken by set_permission_mode
  std::optional<std::string> suggestion;       // Claude Code's last prompt suggestion

  // ---- flags ----
  std::atomic<std::uint64_t> next_request{1};
  std::atomic<bool> open{true};
  std::atomic<bool> output_ended{false};      // the standard-output task has finished
  std::atomic<bool> lifecycle_seen{false};    // a "command_lifecycle" line was seen
  std::atomic<bool> busy{false};              // from system "init" to "result"
  std::atomic<bool> unclaimed_result{false};  // a "result" while no phone turn waited
  std::atomic<bool> interrupted{false};       // an interrupt was asked for the turn in flight
  std::atomic<bool> fork_point_lost{false};   // a "result" named "--resume-drops-turn"

 private:
  Async<void> end_process_group();
};

using DirectSessionHandle = std::shared_ptr<DirectSession>;

// Writes `value` as one compact line. Errors: "Claude Code stopped." (the pipe
// is closed or broken; the process is left alone), "Claude Code stopped
// responding." (not written within the line limit; the process was killed).
boost::asio::awaitable<std::expected<void, i18n::Text>> write_claude_line(DirectSessionHandle session,
                                                                         json::Value value);

// Sends {"request", "request_id": "tovix-{n}", "type": "control_request"} and
// waits for the answer's "response". Errors: the writer's, Claude Code's own
// error text or "Claude Code refused the request.", "Claude Code stopped." (the
// output ended), and after the session's answer limit "Claude Code didn't
// answer in time." (the process was killed). With `limit` the wait is that
// long instead and running out of it only fails the request.
boost::asio::awaitable<std::expected<json::Value, i18n::Text>> send_control_request(
    DirectSessionHandle session, json::Value request,
    std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);

// Our answer to one of Claude Code's own requests: {"response": {"request_id",
// "subtype": "success" with "response": payload, or "error" with "error":
// payload}, "type": "control_response"}.
json::Value control_response_line(json::Value request_id, bool success, json::Value payload);

// Logs "[claude {id}] killed: {reason}", marks the session closed and SIGKILLs
// the child and its group (unless it has been reaped already).
boost::asio::awaitable<void> kill_claude(DirectSessionHandle session, std::string_view reason);

// The content of a phone message: its image blocks, then the text block (left
// out when the text is empty and there is an image).
json::Value user_message_content(const agents::TurnInput& input);

// Completes every waiting control request with "Claude Code stopped.".
void fail_pending_requests(DirectSession& session);

}  // namespace tovix::claude
