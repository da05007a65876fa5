#pragma once
// What the phone asks of Codex outside a chat session: its usage windows,
// renaming a chat, the options of a new chat (models, efforts, permission
// modes), and opening a chat in the Codex app. The first three ask a
// short-lived app-server (codex/app_server.h: started in $HOME, initialised,
// stopped again); the fourth runs `open` and then watches the thread's lock.
//
// The options are kept once built (one process-wide slot behind an async
// lock held for the whole build, so simultaneous callers start one child and
// then share its answer); nothing else is cached. Coroutines run on the
// caller's task; the lock checks on the blocking pool.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "agents/open_in_app.h"
#include "i18n/text.h"
#include "json/value.h"
#include "lib/phone_error.h"
#include "model/model.h"
#include "model/usage_limit.h"
#include "runtime/runtime.h"

namespace tovix::codex {

inline constexpr i18n::TextEntry T_NO_CODEX_MODELS{
    "Codex didn't list its models.",
    "Codex 没有列出它的模型。",
    "Codex がモデルの一覧を返しませんでした。",
    "Codex가 모델 목록을 알려 주지 않았습니다."};
inline constexpr i18n::TextEntry T_CODEX_NOT_OPENED{
    "Codex didn't open the chat. Is the Codex app installed?",
    "Codex 没有打开这个对话。Codex App 安装了吗？",
    "Codex がチャットを開きませんでした。Codex アプリはインストールされていますか？",
    "Codex가 채팅을 열지 않았습니다. Codex 앱이 설치되어 있나요?"};
inline constexpr std::string_view kNotOpened = "not_opened";

// The new-chat options of a "model/list" answer and the configuration of
// "config/read" (null when there is none): {"defaultEffort", "defaultModel",
// "models"}. The default model is the entry whose "model" equals the
// configuration's (a missing key equals a missing key), else the first with
// "isDefault" true; its effort is the configuration's when the model lists
// it, else its "defaultReasoningEffort". Hidden models are left out.
json::Value codex_parse_models(const json::Value& list, const json::Value& config);

// One rate-limit window: its label from an integer "windowDurationMins", a
// number "usedPercent", and "resetsAt" when it is an integer; none without
// the first two.
std::optional<model::UsageLimit> codex_parse_rate_limits(const json::Value& window);

// The Codex app's link to a thread.
std::string codex_thread_link(std::string_view thread_id);

// "account/rateLimits/read": the primary and then the secondary window, those
// that parse; or the error text ("Codex isn't installed on this Mac." when
// it isn't found).
boost::asio::awaitable<std::expected<std::vector<model::UsageLimit>, std::string>> read_codex_usage();

// "thread/name/set" in a child of its own (also while the chat has a live
// session). Errors: T_CODEX_NOT_INSTALLED or Codex's error text, "unknown".
boost::asio::awaitable<std::expected<void, core::PhoneError>> rename_codex_chat(model::ChatSummary chat,
                                                                                std::string name);

// "model/list" and "config/read" in one child; the four modes added. Errors:
// T_CODEX_NOT_INSTALLED, the run's or "model/list"'s error, T_NO_CODEX_MODELS;
// all "unknown". Only a success is kept.
boost::asio::awaitable<std::expected<json::Value, core::PhoneError>> codex_options();
// Forgets the kept options (tests).
void clear_codex_options();

// `open -g {link}`, then the thread's lock held by another process than the
// daemon's own sessions. Every failure: T_CODEX_NOT_OPENED, "not_opened".
boost::asio::awaitable<std::expected<void, core::PhoneError>> open_codex_chat_in_app(
    model::ChatSummary chat, agents::OpenInAppLimits limits = {});

}  // namespace tovix::codex
