#pragma once
// The turn engine's side of the phone's streams: the watch streams, and the
// headers of the turn streams (send_message in hub/send.h, new_session in
// hub/new_chats.h) and of the live-session housekeeping (hub/housekeeping.h).
//
// The watch streams still answer as an empty daemon does: the chat list stream
// only forwards the agent list and pings, and watch_session refuses a chat the
// index doesn't know.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/agent.h"
#include "hub/housekeeping.h"
#include "hub/live.h"
#include "hub/model.h"
#include "hub/new_chats.h"
#include "hub/refusals.h"
#include "hub/send.h"
#include "json/value.h"
#include "lib/request_checks.h"
#include "lib/requested.h"
#include "runtime/mpsc.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"

namespace tovix::hub {

// {agent}: the agent's name.
inline constexpr i18n::TextEntry T_AGENT_NOT_READY{
    "{agent} can't run chats on this Mac yet.",
    "{agent} 还不能在这台 Mac 上运行对话。",
    "{agent} はまだこの Mac でチャットを実行できません。",
    "{agent}은(는) 아직 이 Mac에서 채팅을 실행할 수 없습니다."};

// A stream with nothing to say sends {"type": "ping"} after this long.
inline constexpr std::chrono::seconds kPingEvery{15};

// watch_list: the agent list whenever it changes, and pings.
runtime::Task<void> stream_chat_list(bool include_archived, EventSender out);
// watch_session.
runtime::Task<void> stream_chat(std::string phone_id, std::string chat_id,
                                std::optional<std::string> after, EventSender out);

// The phone's agent list (a JSON array): stored as the current value; watchers
// wake only when it changed.
void publish_agents(json::Value entries);
runtime::WatchReceiver<json::Value> agents_receiver();

}  // namespace tovix::hub
