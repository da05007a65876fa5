#pragma once
// Messages to a chat that an agent's app holds open on the Mac: the daemon runs
// no turn, it asks the agent to pass the text to the app (`Agent::send_to_holder`)
// and tells the phone how far it got with "delivery" events: "sending" first,
// then "sent" per accepted note and "waiting" per held note.
//
// The deliveries registry remembers each request that carries a request id, for
// request_memory (600 s), under "{chat id}/{request id}" with the last delivery
// event written for it: a repeat is answered with that one event and never
// reaches the app again. A failed passing-on is forgotten at once, so the phone
// may try again. One process-wide map under its own mutex, held only for single
// map operations; any task.
#include <optional>
#include <string>

#include "agents/agent.h"
#include "agents/turn_driver.h"
#include "hub/live.h"
#include "lib/phone_error.h"
#include "model/model.h"
#include "runtime/runtime.h"

namespace tovix::hub {

// Passes the message to the app that holds the chat and writes the delivery
// events to `out`; a refusal ("not_sent") is the caller's to write. Runs in the
// caller's task; resumes on its executor.
runtime::Task<std::optional<core::PhoneError>> send_to_holder_app(agents::AgentHandle agent, model::ChatSummary chat,
                                                                 agents::TurnInput message, EventSender& out,
                                                                 std::optional<std::string> request_id);

// One progress note: its delivery event goes to `out`, and becomes the
// remembered event of `key` when the registry still holds it.
runtime::Task<void> report_delivery(const agents::RelayNote& note, const model::ChatSummary& chat,
                                    const std::optional<std::string>& key, EventSender& out);

}  // namespace tovix::hub
