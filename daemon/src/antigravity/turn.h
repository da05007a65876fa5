#pragma once
// One phone turn of an Antigravity chat: one run of `agy` in stream-json mode in
// the chat's folder for its conversation. The runner writes the phone's message
// to the child's standard input (on a task of its own, so a message larger than
// the pipe's buffer can't stall the reading of its output), turns the output
// lines into turn events, answers the approval hook (antigravity/hook.h), and
// stops the turn on its own when `agy` works on another conversation, its hooks
// don't check in, a tool ran without the hook's allow, the chat is opened in a
// terminal, or the deadline passes.
//
// The child leads a process group of its own; every signal goes to the group.
// The runner is one task; it resumes on the caller's executor. The shared
// agents::ChildTurn is how the session's interrupt and close reach it.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/child_turn.h"
#include "agents/status.h"
#include "agents/turn_driver.h"
#include "antigravity/refusal.h"
#include "i18n/text.h"
#include "json/value.h"
#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/process.h"
#include "runtime/mpsc.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"

namespace tovix::antigravity {

inline constexpr i18n::TextEntry T_AGY_OTHER_CHAT{
    "Antigravity opened a different chat than this one, so Tovix stopped the turn.",
    "Antigravity 打开了另一个对话，而不是这个，因此 Tovix 停止了这一轮。",
    "Antigravity がこのチャットではなく別のチャットを開いたため、Tovix はこのターンを停止しました。",
    "Antigravity가 이 채팅이 아닌 다른 채팅을 열어서 Tovix가 이번 턴을 멈췄습니다."};
inline constexpr i18n::TextEntry T_AGY_NO_CHECK_IN{
    "Antigravity didn't check in with Tovix's approvals in time, so Tovix stopped the turn. Try again.",
    "Antigravity 没有及时向 Tovix 的审批报到，因此 Tovix 停止了这一轮。请再试一次。",
    "Antigravity が Tovix の承認に時間内に応答しなかったため、Tovix はこのターンを停止しました。もう一度お試しください。",
    "Antigravity가 제때 Tovix의 승인에 응답하지 않아 Tovix가 이번 턴을 멈췄습니다. 다시 시도하세요."};
inline constexpr i18n::TextEntry T_AGY_OPENED_IN_TERMINAL{
    "This chat was opened in a terminal during the phone turn, so Tovix stopped the turn: two writers would overwrite each other's steps. Quit it there to continue here.",
    "这个对话在手机这一轮进行时在终端中被打开，因此 Tovix 停止了这一轮：两个写入者会互相覆盖对方的步骤。在那里退出后即可在这里继续。",
    "このチャットはスマートフォンのターン中にターミナルで開かれたため、Tovix はこのターンを停止しました。2 つの書き込みが互いのステップを上書きしてしまうためです。そちらで終了すると、ここで続けられます。",
    "이 채팅이 휴대폰 턴 중에 터미널에서 열려 Tovix가 이번 턴을 멈췄습니다. 두 곳에서 쓰면 서로의 단계를 덮어쓰게 됩니다. 그곳에서 종료하면 여기서 이어갈 수 있습니다."};
inline constexpr i18n::TextEntry T_AGY_CANT_CHECK_TERMINAL{
    "Tovix couldn't check whether a terminal opened this chat during the phone turn, so it stopped the turn. Try again.",
    "Tovix 无法确认手机这一轮进行时是否有终端打开了这个对话，因此停止了这一轮。请再试一次。",
    "スマートフォンのターン中にターミナルがこのチャットを開いたかを Tovix が確認できなかったため、このターンを停止しました。もう一度お試しください。",
    "휴대폰 턴 중에 터미널이 이 채팅을 열었는지 Tovix가 확인하지 못해 이번 턴을 멈췄습니다. 다시 시도하세요."};

// The settings one turn runs with.
struct AntigravityTurnSettings {
  std::string mode;            // "ask", "edits" or "full"; empty: none was set
  std::string model_argument;  // the value of "--model"
  std::string model;           // the model id without the effort
  std::optional<std::string> effort;
};

enum class TurnRefusal { none, ran_unasked, hooks_not_loaded };

// What one turn that started left behind; the session and the self-test judge it.
struct AntigravityTurnOutcome {
  std::string stderr_text;                       // the child's whole standard error (empty past 1 s)
  std::vector<std::string> hook_tool_names;      // every "PreToolUse" request's tool name
  std::vector<std::string> failed_tools;         // tool names of steps that ended in a failure state
  std::optional<i18n::Text> stop;                // why the runner stopped the turn
  std::optional<std::chrono::steady_clock::time_point> prompt_seen_at;  // the first "user_input" step
  std::optional<json::Value> result;             // the last "result" event's "result" (null when missing)
  std::set<std::int64_t> emitted_steps;          // steps a tool event was sent for
  bool checked_in = false;                       // this conversation's "PreInvocation" arrived
  bool timed_out = false;
  TurnRefusal refusal = TurnRefusal::none;
};

// The process-wide refusal a turn refusal stands for.
agents::TurnsOff turns_off_of(TurnRefusal refusal);

// The time limits of the runner; tests shorten them.
struct TurnLimits {
  using Duration = std::chrono::steady_clock::duration;
  // After the prompt's step, for "PreInvocation"; TOVIX_ANTIGRAVITY_CHECK_IN_MS
  // (end-to-end tests) sets another.
  Duration check_in = std::chrono::seconds(3);
  Duration check_tick = std::chrono::milliseconds(250);
  Duration terminal_tick = std::chrono::seconds(3);
  Duration exit_wait = std::chrono::seconds(3);     // for the child after its output ended
  Duration stderr_wait = std::chrono::seconds(1);
};
// The limits the daemon runs with: the defaults above, check_in from
// TOVIX_ANTIGRAVITY_CHECK_IN_MS when that is a positive decimal. Reads the
// environment at each call.
TurnLimits configured_turn_limits();
// The limits in force: configured_turn_limits() at first use; tests replace them.
TurnLimits& turn_limits();

// The prepared `agy` command without arguments: in `folder`, three pipes, a
// process group of its own, killed with its handle, the variables agents must
// not see removed, then the install's environment, then
// AGY_CLI_DISABLE_AUTO_UPDATE=1.
platform::Command antigravity_command(const AntigravityInstall& install, const std::filesystem::path& folder);

// The arguments of a turn, the same for every mode.
std::vector<std::string> antigravity_turn_args(const std::string& model_argument, const std::string& conversation_id);

// The first "init" event's id when it is 36 characters of hex digits and "-";
// none at the end of the lines or for any other first "init". Reads no further
// than that event.
runtime::Task<std::optional<std::string>> read_init_conversation_id(runtime::Receiver<std::string>& lines);

// Whether another process opening the conversation stops the turn (logged).
std::optional<i18n::Text> terminal_opened_stop(const std::expected<bool, std::string>& check,
                                               std::string_view conversation_id);

// Runs one turn; the start error text when it couldn't start.
runtime::Task<std::expected<AntigravityTurnOutcome, std::string>> run_antigravity_turn(
    std::optional<std::chrono::steady_clock::time_point> deadline, AntigravityInstall install, std::string folder,
    std::string conversation_id, AntigravityTurnSettings settings, std::string message,
    agents::TurnEventSender events, bool self_test, std::shared_ptr<agents::ChildTurn> state);

}  // namespace tovix::antigravity
