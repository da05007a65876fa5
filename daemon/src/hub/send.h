#pragma once
// send_message: the phone sends one message into an existing chat and reads the
// chat's reaction on the same stream until the turn is over.
//
// One stream carries either exactly one refusal line ({"code", "message",
// "type": "error"}, no "chatId"), or the delivery events of a chat held by an
// app (hub/deliveries.h), or the turn's lines as the pump writes them, ending
// with "done" or the turn's "error". Then the stream ends.
//
// For one chat, the chat's lock serialises the choice of the session: looking at
// the live chat, closing a stale one, starting a new one and registering it. It
// is released before the turn is claimed, so that the busy checks, cancel and
// the retirement can take it while the turn runs. The claim is an atomic swap
// under the live-chat map's mutex, so at most one phone turn runs in a live
// chat. A closed phone stream never stops the turn or closes the session: the
// final event still reaches the bus.
#include <optional>
#include <string>

#include "agents/turn_driver.h"
#include "hub/live.h"
#include "lib/phone_error.h"
#include "lib/request_checks.h"
#include "lib/requested.h"
#include "model/model.h"
#include "runtime/runtime.h"

namespace tovix::hub {

// The task of one send_message request; drops `out` when it returns (the stream
// ends once the turn's copy in the live chat is gone too).
runtime::Task<void> handle_send_message(std::string chat_id, core::MessageInput message,
                                        core::RequestedSettings settings, std::optional<std::string> request_id,
                                        EventSender out);

// Delivers the message to the chat's agent: to the app that holds the chat, or
// as a turn in the daemon's own session, run to its end. A refusal is the
// caller's to write.
runtime::Task<std::optional<core::PhoneError>> send_to_agent(model::ChatSummary chat, agents::TurnInput message,
                                                            agents::TurnSettings settings, EventSender out,
                                                            std::optional<std::string> request_id);

// The live chat a turn of `chat` runs in, with the note that says how it was
// obtained: the open session reused, or a session started ("Session started
// (12 ms)"), or a stale one closed and a new one started with the restart's
// reason. Call it holding the chat's lock. A session that can't be started is
// refused ("unknown") and leaves no live chat behind.
struct ChosenSession {
  LiveChatHandle live;
  std::string note;
};
runtime::Task<std::expected<ChosenSession, core::PhoneError>> obtain_live_chat(const model::ChatSummary& chat,
                                                                               agents::AgentHandle agent);

}  // namespace tovix::hub
