#pragma once
// The one-shot phone methods: the table of their names and the dispatcher that
// answers each with one JSON object or a refusal.
#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "i18n/text.h"
#include "json/value.h"
#include "lib/args.h"
#include "lib/phone_error.h"
#include "runtime/runtime.h"

namespace tovix::p2p {

using Outcome = std::expected<json::Value, core::PhoneError>;

// Every method answered by the dispatcher; "pair" and the streaming methods are
// served by the stream loop itself.
inline constexpr std::array<std::string_view, 23> kOneShotMethods{
    "hello",         "unpair",          "register_push",     "get_settings", "set_settings",
    "get_messages",  "get_images",      "get_diff",          "permission_reply", "cancel",
    "takeover",      "rename",          "archive",           "unarchive",    "archive_project",
    "unarchive_project", "open_in_app", "list_projects",     "list_folders", "create_folder",
    "get_options",   "get_usage",       "fork_session"};

// The methods that answer with a stream of events (p2p/stream_start.h).
inline constexpr std::array<std::string_view, 4> kStreamingMethods{"watch_list", "new_session",
                                                                   "send_message", "watch_session"};

// The version of the daemon that hello reports.
inline constexpr std::string_view kDaemonVersion = "0.1.0";

// {command}: the method name as sent.
inline constexpr i18n::TextEntry T_UNKNOWN_COMMAND{
    "This Mac doesn't know the command {command}. Update Tovix on your Mac.",
    "这台 Mac 不认识命令 {command}。请在 Mac 上更新 Tovix。",
    "この Mac はコマンド {command} を認識できません。Mac の Tovix をアップデートしてください。",
    "이 Mac은 명령 {command}을(를) 알지 못합니다. Mac에서 Tovix를 업데이트하세요."};
inline constexpr i18n::TextEntry T_NOT_PAIRED{
    "This iPhone isn't paired with this Mac.",
    "这台 iPhone 没有与这台 Mac 配对。",
    "この iPhone はこの Mac とペアリングされていません。",
    "이 iPhone은 이 Mac과 페어링되어 있지 않습니다."};

bool is_one_shot_method(std::string_view method);

// {"ok": true}: the answer of a method that has nothing else to say.
json::Value ok();

// Answers one verified request of the phone with key `phone_id`. Never fails
// otherwise: a failure of blocking work becomes a refusal with code "unknown".
runtime::Task<Outcome> dispatch_phone_request(std::string phone_id, std::string method,
                                              core::Args args);

}  // namespace tovix::p2p
