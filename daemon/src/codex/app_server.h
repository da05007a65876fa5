#pragma once
// Starting `codex app-server` (the Codex program with the single argument
// "app-server", JSON-RPC over its standard streams, one message a line): the
// "initialize" handshake, the one-shot runner that asks a few questions and
// stops the child, and the opening of a phone chat's session.
//
// Every child leads a process group of its own and is started with the
// agents' environment filter; whenever it is stopped, killed or waited for,
// its whole group goes with it (transport/jsonrpc.h). Runs on the caller's
// task; the version probe on the blocking pool.
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "agents/agent.h"
#include "codex/session.h"
#include "i18n/text.h"
#include "json/value.h"
#include "platform/process.h"
#include "runtime/runtime.h"
#include "transport/jsonrpc.h"

namespace tovix::codex {

inline constexpr i18n::TextEntry T_CODEX_NOT_INSTALLED{
    "Codex isn't installed on this Mac.",
    "这台 Mac 上没有安装 Codex。",
    "この Mac には Codex がインストールされていません。",
    "이 Mac에는 Codex가 설치되어 있지 않습니다."};
inline constexpr i18n::TextEntry T_FORKS_UNREADABLE{
    "Your Mac couldn't read its list of your phone's Codex forks, so the chat wasn't forked.",
    "你的 Mac 无法读取手机的 Codex 分支列表，所以没有复制这个对话。",
    "Mac が iPhone の Codex フォークの一覧を読めなかったため、チャットはフォークされませんでした。",
    "Mac이 휴대폰의 Codex 포크 목록을 읽지 못해 채팅을 포크하지 않았습니다."};
inline constexpr i18n::TextEntry T_NO_THREAD_ID{
    "Codex didn't return a chat id.",
    "Codex 没有返回对话 ID。",
    "Codex がチャット ID を返しませんでした。",
    "Codex가 채팅 ID를 돌려주지 않았습니다."};
// {name}: the fork's name.
inline constexpr i18n::TextEntry T_FORK_NOT_NOTED{
    "Codex made the fork \"{name}\", but your Mac couldn't save it as your phone's chat, so it may show with the "
    "Codex app's chats.",
    "Codex 已创建分支“{name}”，但你的 Mac 无法把它保存为手机的对话，所以它可能显示在 Codex App 的对话里。",
    "Codex はフォーク「{name}」を作成しましたが、Mac がそれを iPhone のチャットとして保存できなかったため、Codex "
    "アプリのチャットに表示される場合があります。",
    "Codex가 포크 \"{name}\"을(를) 만들었지만 Mac이 이를 휴대폰 채팅으로 저장하지 못해 Codex 앱의 채팅에 표시될 수 "
    "있습니다."};
inline constexpr i18n::TextEntry T_FOLDER_NOT_UTF8{
    "Codex can't work in a folder whose name isn't valid UTF-8.",
    "Codex 无法在名称不是有效 UTF-8 的文件夹中工作。",
    "名前が有効な UTF-8 ではないフォルダでは Codex は作業できません。",
    "이름이 올바른 UTF-8이 아닌 폴더에서는 Codex가 작업할 수 없습니다."};

// The grace a one-shot child gets to end after its input closes.
inline constexpr std::chrono::seconds kOneShotGrace{2};

// The notice of a fork that Codex made but the forks file couldn't record.
i18n::Text codex_fork_notice(const std::string& name);

// The child command: `{program} app-server` in `folder`, leading its own
// process group, with the agents' environment filter.
platform::Command codex_app_server_command(const std::filesystem::path& program, const std::filesystem::path& folder);

// "initialize" with the client identity (and "capabilities":
// {"experimentalApi": true} when asked), then the notification "initialized".
// Nothing, or the call's or the write's error.
boost::asio::awaitable<std::expected<void, std::string>> codex_initialize(
    std::shared_ptr<transport::JsonRpcClient> client, bool experimental_api);

// One request of a one-shot run.
struct AppServerRequest {
  std::string method;
  json::Value params;
};
using AppServerAnswer = std::expected<json::Value, std::string>;

// Starts the app-server in $HOME ("/" without HOME) under the log label,
// initialises it, sends each request in order (30 s each; a failure doesn't
// stop the rest) and shuts the child down. The answers in request order, or
// the spawn's or initialisation's error.
boost::asio::awaitable<std::expected<std::vector<AppServerAnswer>, std::string>> start_codex_app_server(
    std::filesystem::path program, std::string label, std::vector<AppServerRequest> requests);

// One request through start_codex_app_server: its answer, or "no answer".
boost::asio::awaitable<AppServerAnswer> codex_request(std::filesystem::path program, std::string label,
                                                      std::string method, json::Value params);

// The thread request of a start mode: "thread/start" {"cwd", "ephemeral":
// false}, "thread/resume" {"cwd", "excludeTurns": true, "threadId"} or
// "thread/fork" {"beforeTurnId" (only with a fork point), "cwd",
// "ephemeral": false, "excludeTurns": true, "threadId"}.
AppServerRequest codex_thread_request(const agents::StartMode& mode, const std::string& folder);

// Opens the phone's session of a new, resumed or forked chat in `folder`:
// starts the app-server there, runs the handshake, opens the thread (120 s),
// names and records a fork, and hands over the session with the thread's
// settings. Any failure after the start shuts the child down first.
boost::asio::awaitable<std::expected<CodexSessionHandle, i18n::Text>> open_codex_session(
    agents::StartMode mode, std::filesystem::path folder, CodexLimits limits = {});

}  // namespace tovix::codex
