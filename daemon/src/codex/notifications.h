#pragma once
// The app-server's notifications about a running turn, turned into the turn's
// events: text as it streams, tool calls and their ends, Codex's errors; and
// the bookkeeping that keeps a text or tool from being reported twice, the
// running turn's id, and the end of the turn ("turn/completed" completes the
// send's wait).
//
// Notifications of another thread are ignored; one without "threadId" counts.
// Malformed parameters never fail: missing texts read as empty, unknown items
// give no event, and an event with no turn to take it is dropped. Runs on the
// session's dispatcher task, one notification at a time; every field is taken
// under its own lock for one step.
#include <optional>
#include <string_view>

#include "agents/turn_driver.h"
#include "codex/session.h"
#include "i18n/text.h"
#include "json/value.h"

namespace tovix::codex {

inline constexpr i18n::TextEntry T_CODEX_ERROR{
    "Codex reported an error.",
    "Codex 报告了一个错误。",
    "Codex がエラーを報告しました。",
    "Codex가 오류를 알렸습니다."};

// Handles one notification: "error", "turn/started", "item/started",
// "item/agentMessage/delta", "item/completed", "turn/completed"; any other
// method is ignored.
void codex_handle_notification(CodexSession& session, std::string_view method, const json::Value& params);

// Puts the event into the running send's sink; false when no send runs or its
// receiver is gone (the event is dropped).
bool codex_emit_event(CodexSession& session, agents::TurnEvent event);

// The tool event of an item that converts to a tool message: its id, the
// tool's name and kind, and the message text without a trailing "  (failed)".
std::optional<agents::TurnEvent> codex_tool_started_event(const json::Value& item);

}  // namespace tovix::codex
