#pragma once
// Before the phone acts on a chat: can the chat's agent work at all, is
// somebody working in the chat right now, and can an idle session the daemon
// still holds for it be closed first.
//
// Refusals are values: the callers answer them as `PhoneError`s (one-shot
// methods) or as error events (streams). Codes: "unknown" (the agent's status
// could not be read), "unavailable" (not installed, signed out or another
// problem), "busy" (a turn runs).
//
// The checks run in the caller's task and resume on its executor; the close of
// an idle session runs as a task of its own that holds the chat's lock until
// the session has ended, so a turn that wants to start a new session for the
// chat waits for the old one.
#include <expected>
#include <optional>
#include <string>

#include "agents/agent.h"
#include "lib/phone_error.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace tovix::hub {

// Whether the agent can take a phone turn: reads `Agent::status` on the
// blocking pool. A status with a problem text refuses ("unavailable") unless
// its state is ready, checking or unsure.
runtime::Task<std::optional<core::PhoneError>> agent_availability(agents::AgentHandle agent);

// Under the chat's lock: refuses ("busy") while a turn runs in the chat's live
// session; takes an idle live session out of the map and starts closing it,
// answering the close task's handle; answers no handle when the chat has no
// live session.
runtime::Task<std::expected<std::optional<runtime::JoinHandle<void>>, core::PhoneError>> check_chat_busy(
    std::string chat_id);

// `check_chat_busy`, then waits for the close it started. When it accepts, the
// daemon holds no live session for the chat and no close is still running.
runtime::Task<std::optional<core::PhoneError>> ensure_chat_free(std::string chat_id);

// Ends the daemon's own session of a chat that is now open in another process
// on the Mac (or held by an app), whatever it is doing. Takes the chat's lock.
runtime::Task<void> close_opened_elsewhere(std::string chat_id);

}  // namespace tovix::hub
