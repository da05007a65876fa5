#pragma once
// The turn engine's side of the phone's streams and live sessions.
//
// No agent of this build can run a turn yet, so no chat becomes live and every
// chat the phone names is unknown here: the streams answer as an empty daemon
// does (the chat list stream only forwards the agent list and pings; the chat
// streams refuse with their "unknown chat" or "unavailable" event). The live
// chats, states and permission requests they will use are in hub/live.h and
// hub/permissions.h.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/agent.h"
#include "hub/live.h"
#include "hub/model.h"
#include "json/value.h"
#include "lib/request_checks.h"
#include "lib/requested.h"
#include "runtime/mpsc.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"

namespace tovix::hub {

inline constexpr i18n::TextEntry T_CHAT_GONE{
    "This chat doesn't exist on the Mac anymore.",
    "这个对话在 Mac 上已不存在。",
    "このチャットはもう Mac にありません。",
    "이 채팅은 더 이상 Mac에 없습니다."};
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
// new_session, send_message, watch_session.
runtime::Task<void> create_session(agents::AgentHandle agent, std::string project_path,
                                   core::MessageInput message, core::RequestedSettings settings,
                                   std::optional<std::string> request_id, EventSender out);
runtime::Task<void> handle_send_message(std::string chat_id, core::MessageInput message,
                                        core::RequestedSettings settings,
                                        std::optional<std::string> request_id, EventSender out);
runtime::Task<void> stream_chat(std::string phone_id, std::string chat_id,
                                std::optional<std::string> after, EventSender out);

// The phone's agent list (a JSON array): stored as the current value; watchers
// wake only when it changed.
void publish_agents(json::Value entries);
runtime::WatchReceiver<json::Value> agents_receiver();

// Ends every live agent session; completes when they have closed.
runtime::Task<void> close_all_live_sessions();
// The turn engine's housekeeping for the life of the process: retiring idle
// sessions, and stopping phone turns of chats opened elsewhere on the Mac.
runtime::Task<void> sweep_live_sessions();
runtime::Task<void> watch_opened_elsewhere();

}  // namespace tovix::hub
