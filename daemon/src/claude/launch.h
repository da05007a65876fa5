#pragma once
// Starting Claude Code for phone turns: a new chat, a resumed one or a fork, in
// stream-json mode with its permission questions on standard output, as one
// DirectSession (claude/direct.h) whose standard-output and standard-error
// tasks run on their own.
//
// The command: the engine's program and arguments (claude/engine.h), the
// twelve stream-json words, the start mode's words and, for chats that came
// from the desktop app, the phone system prompt; the chat's folder as working
// folder; CLAUDE_CODE_ENTRYPOINT "sdk-ts"; the agent-child variables removed;
// a process group of its own, so that closing the session also ends what its
// tools left running. Chat ids go on the command line only in the UUID form.
#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/agent.h"
#include "claude/direct.h"
#include "claude/engine.h"
#include "model/model.h"
#include "i18n/text.h"
#include "json/value.h"

namespace tovix::claude {

inline constexpr i18n::TextEntry T_CLAUDE_NOT_INSTALLED{
    "Claude Code isn't installed on this Mac.",
    "这台 Mac 上没有安装 Claude Code。",
    "この Mac には Claude Code がインストールされていません。",
    "이 Mac에는 Claude Code가 설치되어 있지 않습니다."};
// {error}: the system's error text.
inline constexpr i18n::TextEntry T_CLAUDE_NOT_STARTED{
    "Couldn't start claude: {error}",
    "无法启动 claude：{error}",
    "claude を起動できませんでした: {error}",
    "claude를 시작할 수 없습니다: {error}"};
inline constexpr i18n::TextEntry T_FORK_NOT_COPIED{
    "Claude Code didn't copy the chat in time.",
    "Claude Code 没有及时复制这个对话。",
    "Claude Code が時間内にチャットを複製しませんでした。",
    "Claude Code가 제때 채팅을 복제하지 않았습니다."};
inline constexpr i18n::TextEntry T_FORK_MOVED_ON{
    "The chat moved on while it was being forked. Try again.",
    "复制期间对话有了新进展。请再试一次。",
    "複製中にチャットが進みました。もう一度お試しください。",
    "복제하는 동안 채팅이 진행되었습니다. 다시 시도하세요."};
// A chat id that isn't a Claude Code session id never reaches its command line.
inline constexpr i18n::TextEntry T_NOT_A_SESSION_ID{
    "This chat's id isn't one Claude Code can open.",
    "Claude Code 无法打开这个对话 ID。",
    "このチャットの ID は Claude Code で開けません。",
    "이 채팅 ID는 Claude Code에서 열 수 없습니다."};

// After the engine's own arguments, in this order.
inline constexpr std::array<std::string_view, 12> kStreamJsonArguments{
    "--input-format",       "stream-json", "--output-format", "stream-json",
    "--verbose",            "--include-partial-messages",     "--replay-user-messages",
    "--permission-prompt-tool", "stdio",   "--disallowedTools", "AskUserQuestion",
    "--allow-dangerously-skip-permissions"};

// Appended for chats that came from the desktop app (264 characters).
inline constexpr std::string_view kPhoneSystemPrompt =
    "You're running from Tovix on the user's phone, not in the Claude desktop app: the app's own tools (other "
    "sessions, the browser, the simulator, computer use) aren't available. Don't stand in for them with detached "
    "`claude` processes; say what needs the Mac instead.";

// The start mode's words: "--session-id" and the new id; "--resume" and the
// chat's id; or "--resume", the source's id, "--fork-session", "--session-id",
// the new id and, with a fork point that has a parent, "--resume-session-at",
// the parent, "--resume-drops-turn", the point. Fails when an id that would go
// on the command line isn't in the UUID form.
std::expected<std::vector<std::string>, i18n::Text> mode_arguments(const agents::StartMode& mode,
                                                                   std::string_view new_id);

// The model value a resumed or forked chat runs with: the list entry whose
// "value" is `name`, else the entry (not "default") whose "resolvedModel" is
// `name`, else `name` itself.
std::string match_model(const std::vector<json::Value>& models, const std::string& name);

// "/rename {title} (fork)": the source's title trimmed ("Chat" when empty), its
// first line, at most 200 characters.
std::string fork_rename_text(std::string_view source_title);

// Starts the session. On success it is open and Claude Code has answered
// "initialize"; on failure nothing is left running and the text says why.
// `remember`: record a new or forked chat in the phone-chat list.
boost::asio::awaitable<std::expected<DirectSessionHandle, i18n::Text>> launch_claude_direct(
    agents::StartMode mode, ClaudeEngine engine, std::filesystem::path folder, bool remember,
    DirectLimits limits = {});

// The standard-error task: logs "[{tag}] {line}" for lines that mention
// "error" (every line with `debug`); true when a line said "unknown option".
boost::asio::awaitable<bool> claude_stderr_reader(DirectSession::Descriptor stream, std::string tag, bool debug);

// The standard-output task: each line that parses as JSON goes to
// handle_claude_line in order; at the end the session is closed, its tasks
// emptied, and every waiter and the pending turn fail with "Claude Code stopped.".
boost::asio::awaitable<void> claude_stdout_task(DirectSession::Descriptor stream, DirectSessionHandle session);

// Renames a chat through a short-lived resumed session.
boost::asio::awaitable<std::expected<void, i18n::Text>> rename_chat(ClaudeEngine engine, model::ChatSummary chat,
                                                                    std::string title);

}  // namespace tovix::claude
